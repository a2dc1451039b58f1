#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "tarnwick/net/DnsConfig.h"

using tarnwick::net::DnsConfig;
using tarnwick::net::InetAddressPtr;

namespace {
std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  return (std::string("\n") + text).find("\n" + line + "\n") != std::string::npos;
}

// Index of the first line starting with prefix, or -1.
int indexOf(const std::vector<std::string>& v, const std::string& prefix) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

std::string probe(const kvrtest::NetNs& ns) {
  std::string out;
  EXPECT_EQ(ns.exec(TARNWICK_NET_PROBE, &out), 0) << out;
  return out;
}

// Adds a standalone virtual Ethernet link: a dummy link where the kernel has
// the dummy driver, else an ifb link (same shape: no peer, always up). Returns
// the kind the kernel reports for it.
std::string addStandaloneLink(const kvrtest::NetNs& ns, const std::string& name) {
  if (ns.exec("ip link add " + name + " type dummy") == 0) return "dummy";
  ns.must("ip link add " + name + " type ifb");
  return "ifb";
}

// A link whose only address is 127.0.0.2: no IPv6 link-local address is made.
void addLoopbackOnlyLink(const kvrtest::NetNs& ns, const std::string& name) {
  addStandaloneLink(ns, name);
  ns.must("ip link set " + name + " addrgenmode none && ip addr add 127.0.0.2/8 dev " + name +
          " && ip link set " + name + " up");
}

// One host with a veth link to a peer, a dummy link with an alias, a dummy
// with only loopback addresses, a default route, a more specific route and an
// unreachable route.
struct Lab {
  kvrtest::NetNs host{"host"}, peer{"peer"};
  std::string dummyKind;
  Lab() {
    kvrtest::vethPair(host, "veth0", "10.9.0.1/24", peer, "veth0", "10.9.0.2/24");
    dummyKind = addStandaloneLink(host, "dum0");
    host.must("ip addr add 10.20.0.1/16 dev dum0 && ip link set dum0 alias 'Uplink to lab' && "
              "ip link set dum0 up");
    addLoopbackOnlyLink(host, "dumlo");
    host.must("ip route add default via 10.9.0.254 dev veth0");
    host.must("ip route add 10.30.0.0/16 via 10.9.0.2 dev veth0");
    host.must("ip route add unreachable 10.99.0.0/16");
    host.writeEtcFile("resolv.conf",
                      "# written by the test\r\nnameserver 10.9.0.53\nnameserver   fd00::53  # v6\n"
                      "nameserver bogus\n; comment\nsearch lab.example corp.example\n");
  }
};
}  // namespace

TEST(NetworkInterface, SeesLinksAddressesAliasAndTypesOfTheNamespace) {
  KVR_REQUIRE_NETNS();
  Lab lab;
  std::string out = probe(lab.host);
  auto ifs = lines(out, "if ");
  ASSERT_EQ(ifs.size(), 4u) << out;  // lo, veth0, dum0, dumlo
  EXPECT_EQ(indexOf(ifs, "if lo dlt=1 hw=- up=1 loop=1 v4=127.0.0.1 kind=- desc="), 0) << out;
  EXPECT_NE(indexOf(ifs, "if veth0 dlt=2 hw="), -1) << out;
  EXPECT_NE(out.find(" v4=10.9.0.1 kind=veth desc=\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" v4=10.20.0.1 kind=" + lab.dummyKind + " desc=Uplink to lab\n"),
            std::string::npos) << out;
  EXPECT_TRUE(hasLine(out, "addr veth0 10.9.0.1 10.9.0.0/24")) << out;
  EXPECT_TRUE(hasLine(out, "addr dum0 10.20.0.1 10.20.0.0/16")) << out;
  EXPECT_TRUE(hasLine(out, "addr dumlo 127.0.0.2 127.0.0.0/8")) << out;
  EXPECT_TRUE(hasLine(out, "addr lo ::1 ::1/128")) << out;
  EXPECT_TRUE(hasLine(out, "byname-missing=1")) << out;
  // Virtual links are type 8, loopback 3; all carry permanent (static) addresses.
  EXPECT_TRUE(hasLine(out, "details veth0 type=8 active=1 inactive=0 mode=1")) << out;
  EXPECT_TRUE(hasLine(out, "details dum0 type=8 active=1 inactive=0 mode=1")) << out;
  EXPECT_TRUE(hasLine(out, "details lo type=3 active=1 inactive=0 mode=1")) << out;

  // A link taken down is reported inactive and is no longer ranked.
  lab.host.must("ip link set dum0 down");
  out = probe(lab.host);
  EXPECT_TRUE(hasLine(out, "details dum0 type=8 active=0 inactive=1 mode=1")) << out;
  EXPECT_TRUE(lines(out, "ranked dum0").empty()) << out;
}

TEST(RoutingTable, ListsRoutesInLookupOrderWithAndWithoutGateways) {
  KVR_REQUIRE_NETNS();
  Lab lab;
  std::string out = probe(lab.host);
  ASSERT_TRUE(hasLine(out, "routes-ok=1")) << out;
  auto v4 = lines(out, "route 2 ");
  int specific = indexOf(v4, "route 2 10.30.0.0/16 gw=10.9.0.2 if=veth0 metric=0 default=0");
  int connected = indexOf(v4, "route 2 10.9.0.0/24 gw=- if=veth0 metric=0 default=0");
  int dummy = indexOf(v4, "route 2 10.20.0.0/16 gw=- if=dum0 metric=0 default=0");
  int unreachable = indexOf(v4, "route 2 10.99.0.0/16 gw=- if=- ");
  int def = indexOf(v4, "route 2 0.0.0.0/0 gw=10.9.0.254 if=veth0 metric=0 default=1");
  ASSERT_NE(specific, -1) << out;
  ASSERT_NE(connected, -1) << out;
  ASSERT_NE(dummy, -1) << out;
  ASSERT_NE(unreachable, -1) << out;
  ASSERT_NE(def, -1) << out;
  // Longer prefixes first; the default route comes last.
  EXPECT_LT(connected, specific);
  EXPECT_EQ(def, static_cast<int>(v4.size()) - 1) << out;
  // IPv6 entries follow the IPv4 ones.
  auto all = lines(out, "route ");
  for (size_t i = 0; i < v4.size(); ++i) EXPECT_EQ(all[i], v4[i]);

  // Two default routes: lower metric first, the higher one later.
  lab.host.must("ip route add default via 10.9.0.253 dev veth0 metric 50");
  out = probe(lab.host);
  v4 = lines(out, "route 2 0.0.0.0/0 ");
  ASSERT_EQ(v4.size(), 2u) << out;
  EXPECT_NE(v4[0].find("gw=10.9.0.254"), std::string::npos);
  EXPECT_NE(v4[1].find("gw=10.9.0.253 if=veth0 metric=50"), std::string::npos);
}

TEST(NetworkSelector, RanksTheDefaultRouteFirstAndNeverLoopback) {
  KVR_REQUIRE_NETNS();
  Lab lab;
  std::string out = probe(lab.host);
  ASSERT_TRUE(hasLine(out, "ranked-ok=1")) << out;
  auto ranked = lines(out, "ranked ");
  ASSERT_FALSE(ranked.empty()) << out;
  EXPECT_EQ(ranked[0].rfind("ranked veth0 10.9.0.1 10.9.0.0/24 rank=", 0), 0u) << out;
  EXPECT_NE(indexOf(ranked, "ranked dum0 10.20.0.1 10.20.0.0/16 "), -1) << out;
  EXPECT_EQ(indexOf(ranked, "ranked lo "), -1) << out;
  EXPECT_EQ(indexOf(ranked, "ranked dumlo "), -1) << out;

  // Without a default route the ranking still lists both, now by their own merits.
  lab.host.must("ip route del default");
  out = probe(lab.host);
  EXPECT_EQ(lines(out, "ranked ").size(), ranked.size()) << out;
}

TEST(NetworkSelector, InterfaceWithOnlyLoopbackAddressesIsNotRanked) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs ns("loop");
  addLoopbackOnlyLink(ns, "dumlo");
  std::string out = probe(ns);
  EXPECT_EQ(lines(out, "addr dumlo "), (std::vector<std::string>{"addr dumlo 127.0.0.2 127.0.0.0/8"})) << out;
  EXPECT_TRUE(hasLine(out, "ranked-ok=1")) << out;
  EXPECT_TRUE(lines(out, "ranked ").empty()) << out;
  // No routes with a gateway at all: only on-link entries.
  for (const auto& r : lines(out, "route ")) EXPECT_NE(r.find(" gw=- "), std::string::npos) << r;
}

TEST(DnsConfig, ReadsTheNamespacesResolvConf) {
  KVR_REQUIRE_NETNS();
  Lab lab;
  std::string out = probe(lab.host);
  EXPECT_TRUE(hasLine(out, "dns-ok=1")) << out;
  EXPECT_EQ(lines(out, "dns "), (std::vector<std::string>{"dns 10.9.0.53", "dns fd00::53"})) << out;
  EXPECT_EQ(lines(out, "search "),
            (std::vector<std::string>{"search lab.example", "search corp.example"})) << out;
}

TEST(DnsConfig, ParseTable) {
  struct Case {
    const char* text;
    std::vector<std::string> servers;
  } cases[] = {
      {"", {}},
      {"nameserver 192.0.2.1\n", {"192.0.2.1"}},
      {"nameserver 192.0.2.1\r\nnameserver 192.0.2.2\r\n", {"192.0.2.1", "192.0.2.2"}},
      {"\tnameserver\t2001:db8::1\n", {"2001:db8::1"}},
      {"nameserver fe80::1%1\n", {"fe80::1"}},
      {"#nameserver 192.0.2.9\n;nameserver 192.0.2.8\n", {}},
      {"nameserver\nnameserver 300.1.1.1\nnameserver 192.0.2.7 extra words\n", {"192.0.2.7"}},
      {"nameservers 192.0.2.1\noptions ndots:2\n", {}},
      {"nameserver 192.0.2.1\nnameserver 192.0.2.1\n", {"192.0.2.1", "192.0.2.1"}},
  };
  for (const auto& c : cases) {
    std::vector<InetAddressPtr> servers;
    DnsConfig::parse(c.text, servers);
    std::vector<std::string> got;
    for (const auto& s : servers) got.push_back(s->toString());
    EXPECT_EQ(got, c.servers) << c.text;
  }
  std::vector<InetAddressPtr> servers;
  std::vector<std::string> search;
  DnsConfig::parse("domain a.example\nsearch b.example c.example\n", servers, &search);
  EXPECT_EQ(search, (std::vector<std::string>{"b.example", "c.example"}));
  EXPECT_FALSE(DnsConfig::readFile("/nonexistent/resolv.conf", servers));
  EXPECT_TRUE(servers.empty());
}
