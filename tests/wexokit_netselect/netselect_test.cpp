/*
 * Runs the default network selection on real kernel interfaces and routes, set up inside network
 * namespaces. The fixture links a host namespace to a peer; a test then changes the routes of the
 * host, enters it and looks at the interface and gateway that come out. Two tests hand a ranking
 * of their own to selectFrom through select, while the last one starts the probe program in the
 * namespace, so the library's own ranking and resolver lookup take part too. Routes outlast a
 * case, so the loops over cases flush them before adding new ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "tarnwick/net/RoutingTable.h"
#include "tarnwick/wexo/kit/DefaultNetworkSelection.h"
#include "tls_test_support.h"

using tarnwick::net::InetAddress;
using tarnwick::net::NetworkInterface;
using tarnwick::net::NetworkSelector;
using tarnwick::net::RouteEntry;
using tarnwick::wexo::kit::DefaultNetworkSelection;

namespace {

// A host namespace with four links to a peer: eth-a 10.1.0.2/24, eth-b
// 10.2.0.2/24, eth-c 10.3.0.2/24 and eth-d without an IPv4 address. The peer
// holds the .1 of each network.
class NetSelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVR_REQUIRE_NETNS();
    host = std::make_unique<kvrtest::NetNs>("nsel");
    peer = std::make_unique<kvrtest::NetNs>("nselp");
    kvrtest::vethPair(*host, "eth-a", "10.1.0.2/24", *peer, "pa", "10.1.0.1/24");
    kvrtest::vethPair(*host, "eth-b", "10.2.0.2/24", *peer, "pb", "10.2.0.1/24");
    kvrtest::vethPair(*host, "eth-c", "10.3.0.2/24", *peer, "pc", "10.3.0.1/24");
    kvrtest::vethPair(*host, "eth-d", "", *peer, "pd", "");
  }
  void TearDown() override {
    // Resetting an empty unique_ptr does nothing, so this also works when SetUp ended before it
    // made the namespaces.
    peer.reset();
    host.reset();
  }

  // The selection over the given ranking, on the host's real routing table.
  std::string select(const std::vector<std::string>& order, DefaultNetworkSelection::HardwareAddressSet* local = nullptr) {
    // inNs stays in scope until the return, so the interface lookups and the route listing both
    // see the host namespace and not the machine's own network.
    kvrtest::InNamespace inNs(host->name());
    std::vector<NetworkSelector::RankedNetwork> ranked;
    for (const auto& name : order) {
      NetworkSelector::RankedNetwork r;
      if (name != "-") {
        r.interface = NetworkInterface::getByName(name);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void;
        // the same holds for the lambda below.
        EXPECT_TRUE(r.interface) << name;
      }
      ranked.push_back(r);
    }
    // Stands in when the caller does not want the addresses, as the selection needs a set to write
    // to in either case.
    DefaultNetworkSelection::HardwareAddressSet own;
    DefaultNetworkSelection selection(local ? *local : own);
    auto chosen = selection.selectFrom(ranked, [] {
      std::vector<RouteEntry> routes;
      EXPECT_TRUE(tarnwick::net::RoutingTable::getInstance()->listEntries(routes));
      return routes;
    });
    return chosen ? chosen->getName() : "none";
  }

  std::string gateway() {
    kvrtest::InNamespace inNs(host->name());
    auto gw = DefaultNetworkSelection::findDefaultGateway();
    return gw ? gw->toString() : "none";
  }

  std::unique_ptr<kvrtest::NetNs> host, peer;
};

}  // namespace

TEST_F(NetSelectTest, ChoiceFollowsTheDefaultRoute) {
  struct Case {
    const char* name;
    const char* routes;
    std::vector<std::string> order;
    const char* chosen;
    const char* gateway;
  } cases[] = {
      {"default route on a lower-ranked interface", "ip route add default via 10.2.0.1 dev eth-b",
       {"eth-a", "eth-b", "eth-c"}, "eth-b", "10.2.0.1"},
      {"no default route: the last listed", "", {"eth-a", "eth-b"}, "eth-b", "none"},
      {"no default route: the last listed, other order", "", {"eth-b", "eth-a"}, "eth-a", "none"},
      {"last listed without IPv4", "", {"eth-a", "eth-d"}, "none", "none"},
      {"last listed without IPv4, default elsewhere", "ip route add default via 10.3.0.1 dev eth-c",
       {"eth-a", "eth-d"}, "none", "10.3.0.1"},
      {"gateway outside the interface's network", "ip route add default via 10.9.9.1 dev eth-b onlink",
       {"eth-b", "eth-a"}, "eth-a", "10.9.9.1"},
      {"two default routes: the later gateway",
       "ip route add default via 10.1.0.1 dev eth-a metric 100 && ip route add default via 10.2.0.1 dev eth-b metric 200",
       {"eth-c", "eth-b", "eth-a"}, "eth-b", "10.2.0.1"},
      {"a ranked element without an interface at the end", "", {"eth-a", "-"}, "none", "none"},
      {"loopback is never the fallback", "", {"eth-a", "lo"}, "none", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes added by a plain "ip route add" are marked proto boot, so this drops those of the
    // previous case and leaves the connected routes that the kernel made for the links.
    host->must("ip route flush table main proto boot");
    if (*c.routes) host->must(c.routes);
    EXPECT_EQ(select(c.order), c.chosen);
    EXPECT_EQ(gateway(), c.gateway);
  }
}

TEST_F(NetSelectTest, LocalHardwareAddressesAreCollectedOnce) {
  DefaultNetworkSelection::HardwareAddressSet local;
  // The chosen name is ignored here; the call is made for the addresses it puts into local.
  select({"eth-a", "eth-d", "lo", "eth-a", "-"}, &local);
  std::string out;
  host->exec("cat /sys/class/net/eth-a/address /sys/class/net/eth-d/address", &out);
  std::vector<std::string> expected;
  // One address per line. If the last line has no newline, nl is npos, substr takes the rest of
  // the text and pos moves to the end, which stops the loop.
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    std::string mac = out.substr(pos, nl - pos);
    // sysfs prints lower-case hex while toString gives upper case. The cast matters because
    // toupper is undefined for negative char values.
    for (auto& ch : mac) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (!mac.empty()) expected.push_back(mac);
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  // The set is walked in address order, so the expected texts must be sorted. For upper-case hex
  // of equal length, text order and byte order agree.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  for (const auto& hw : local) got.push_back(hw->toString());
  EXPECT_EQ(got, expected);  // loopback has none; eth-a listed twice is kept once
}

// The whole path on the library's own ranking, routing table and resolver
// configuration, run inside the namespace.
TEST_F(NetSelectTest, EndToEndInsideTheNamespace) {
  // expected is a fragment to be found in the probe's output. The second case starts at the
  // gateway line, because without a default route the interface depends on the library's ranking;
  // all that is asked of it is not to be lo. In the first case the first nameserver listed is the
  // one reported, although the second lies in the network of eth-b.
  struct Case {
    const char* routes;
    const char* resolv;
    const char* expected;
  } cases[] = {
      {"ip route add default via 10.2.0.1 dev eth-b", "nameserver 10.1.0.53\nnameserver 10.2.0.53\n",
       "interface=eth-b\ngateway=10.2.0.1\ndns=10.1.0.53\n"},
      {"", "search example\n", "gateway=none\ndns=none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes);
    // The closing true gives the command a zero status whatever the flush returns, so having no
    // default route to remove does not count as a failure.
    host->must("ip -4 route flush default 2>/dev/null; true");
    if (*c.routes) host->must(c.routes);
    host->writeEtcFile("resolv.conf", c.resolv);
    std::string out;
    ASSERT_EQ(host->exec(NETSELECT_PROBE, &out), 0) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("interface=lo"), std::string::npos) << out;
  }
}
