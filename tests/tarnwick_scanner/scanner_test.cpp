// The real scanner against real kernels, only inside namespaces made here: a
// bridge in the scanner's namespace and peers wired into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <map>
#include <set>

#include "scanlab.h"
#include "tarnwick/base/Exception.h"
#include "tarnwick/net/InetNetwork.h"

using scanlab::Lab;
using scanlab::Recorder;
using tarnwick::base::TimeStamp;
using tarnwick::discovery::InetNetworkDiscoverer;
using tarnwick::discovery::InetNode;
using tarnwick::net::InetNetwork;

namespace {

std::shared_ptr<InetNetworkDiscoverer> startIn(const kvrtest::NetNs& ns, const std::string& cidr,
                                               Recorder& rec, int lowestLayer = 0,
                                               const std::map<std::string, std::string>& extra = {}) {
  std::shared_ptr<InetNetworkDiscoverer> d;
  EXPECT_TRUE(scanlab::inNamespace(ns, [&] {
    d = InetNetworkDiscoverer::create(InetNetwork::parse(cidr), lowestLayer);
    tarnwick::system::Properties p;
    const std::string prefix = InetNetworkDiscoverer::profilePrefix(d->getLayer());
    scanlab::labProfile(p, prefix);
    for (const auto& [k, v] : extra) p.setProperty(prefix + k, v);
    d->loadProfile(p, prefix);
    d->start(&rec);
  }));
  return d;
}

// address text -> hardware address text ("" without one) of the "up" calls.
std::map<std::string, std::string> nodesUp(const std::vector<Recorder::Call>& calls) {
  std::map<std::string, std::string> out;
  for (const auto& c : calls)
    if (c.kind == "up" && c.node.hasAddress())
      out[c.node.getAddress()->toString()] =
          c.node.hasHardwareAddress() ? c.node.getHardwareAddress()->toString() : "";
  return out;
}

struct ScannerLab : ::testing::Test {
  void SetUp() override {
    KVR_REQUIRE_NETNS();
    lab = std::make_unique<Lab>("10.77.0.1/24");
    for (int i = 1; i <= 3; ++i) lab->addPeer("10.77.0." + std::to_string(10 + i) + "/24");
  }
  std::unique_ptr<Lab> lab;
};

TEST_F(ScannerLab, DataLinkRoundFindsEveryPeerWithItsHardwareAddress) {
  Recorder rec;
  auto d = startIn(lab->scan, "10.77.0.0/24", rec);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getLayer(), InetNetworkDiscoverer::DATA_LINK_LAYER) << d->getLayerReason();
  EXPECT_EQ(d->getInterfaceName(), "br0");
  ASSERT_TRUE(rec.waitFor("completed"));
  ASSERT_TRUE(rec.waitFor("watching"));
  d->stop();
  EXPECT_TRUE(d->awaitTermination(TimeStamp::fromSeconds(5)));

  const auto calls = rec.calls();
  const std::map<std::string, std::string> expected{{"10.77.0.1", scanlab::macOf(1)},
                                                    {"10.77.0.11", scanlab::macOf(2)},
                                                    {"10.77.0.12", scanlab::macOf(3)},
                                                    {"10.77.0.13", scanlab::macOf(4)}};
  EXPECT_EQ(nodesUp(calls), expected);

  // Order: started, round, progress 0..100 by tens around the node reports,
  // then completed with the count and watching.
  std::vector<std::string> kinds;
  std::vector<unsigned> progress;
  for (const auto& c : calls) {
    if (c.kind != "up" && c.kind != "progress") kinds.push_back(c.kind);
    if (c.kind == "progress") progress.push_back(c.value);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "round", "completed", "watching"}));
  EXPECT_EQ(progress, (std::vector<unsigned>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  auto completed = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "completed"; });
  EXPECT_EQ(completed->value, 4u);
  const auto round = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "round"; });
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (it->kind == "up") {
      EXPECT_LT(round, it);
      EXPECT_LT(it, completed);
    }
  }
}

TEST_F(ScannerLab, KeepsWatchingAfterTheRound) {
  Recorder rec;
  auto d = startIn(lab->scan, "10.77.0.0/24", rec, 0, {{"watch.rate", "1000"}, {"watch.misses", "2"}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(rec.waitFor("watching"));
  const std::size_t before = rec.size();

  // A fourth peer comes up after the round: a late "up" with its address.
  lab->addPeer("10.77.0.14/24");
  ASSERT_TRUE(rec.waitUntil([](const std::vector<Recorder::Call>& calls) {
    return nodesUp(calls).count("10.77.0.14") > 0;
  }));
  EXPECT_EQ(nodesUp(rec.calls())["10.77.0.14"], scanlab::macOf(5));

  // A peer that stops answering is reported down.
  lab->peers[1]->must("ip link set eth0 down");
  ASSERT_TRUE(rec.waitFor("down"));
  const auto calls = rec.calls();
  auto down = std::find_if(calls.begin() + long(before), calls.end(), [](auto& c) { return c.kind == "down"; });
  ASSERT_NE(down, calls.end());
  EXPECT_EQ(down->node.toString(), "10.77.0.12 (" + scanlab::macOf(3) + ")");
  EXPECT_EQ(rec.count("round"), 1u);  // watching is not a new round
  d->stop();
  EXPECT_TRUE(d->awaitTermination(TimeStamp::fromSeconds(5)));
}

TEST_F(ScannerLab, KnownNodeWithAnotherHardwareAddressIsReportedChanged) {
  Recorder rec;
  std::shared_ptr<InetNetworkDiscoverer> d;
  ASSERT_TRUE(scanlab::inNamespace(lab->scan, [&] {
    d = InetNetworkDiscoverer::create(InetNetwork::parse("10.77.0.0/24"));
    tarnwick::system::Properties p;
    scanlab::labProfile(p, "x.");
    d->loadProfile(p, "x.");
    d->addKnownNode(InetNode(tarnwick::net::InetAddress::parse("10.77.0.12"),
                             tarnwick::net::HardwareAddress::parse("02:00:00:00:99:99")));
    d->addKnownNode(InetNode(tarnwick::net::InetAddress::parse("192.0.2.1"), {}));  // outside: ignored
    d->start(&rec);
  }));
  ASSERT_TRUE(rec.waitFor("completed"));
  d->stop();
  const auto calls = rec.calls();
  auto changed = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "changed"; });
  ASSERT_NE(changed, calls.end());
  EXPECT_EQ(changed->node.toString(), "10.77.0.12 (" + scanlab::macOf(3) + ")");
  EXPECT_EQ(changed->previous.toString(), "10.77.0.12 (02:00:00:00:99:99)");
  EXPECT_EQ(nodesUp(calls).size(), 3u);  // own node and the two other peers
  EXPECT_EQ(std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "completed"; })->value, 4u);
}

// The upper layers against the same peers: nodes without hardware addresses.
TEST_F(ScannerLab, UpperLayersFindThePeersWithoutHardwareAddresses) {
  for (int layer : {InetNetworkDiscoverer::NETWORK_LAYER, InetNetworkDiscoverer::TRANSPORT_LAYER}) {
    SCOPED_TRACE(InetNetworkDiscoverer::layerName(layer));
    Recorder rec;
    auto d = startIn(lab->scan, "10.77.0.0/24", rec, layer, {{"ports", "7,80"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getLayer(), layer);
    ASSERT_TRUE(rec.waitFor("completed", 1, 30));
    d->stop();
    EXPECT_TRUE(d->awaitTermination(TimeStamp::fromSeconds(5)));
    const std::map<std::string, std::string> expected{{"10.77.0.1", scanlab::macOf(1)},
                                                      {"10.77.0.11", ""},
                                                      {"10.77.0.12", ""},
                                                      {"10.77.0.13", ""}};
    EXPECT_EQ(nodesUp(rec.calls()), expected);
  }
}

TEST_F(ScannerLab, StopInsideACallbackEndsAllCalls) {
  Recorder rec;
  std::atomic<bool> stopped{false};
  std::atomic<int> awaitedInside{-1};
  rec.hook = [&](InetNetworkDiscoverer& s, const Recorder::Call& c) {
    if (c.kind == "up" && !stopped.exchange(true)) {
      s.stop();
      awaitedInside = s.awaitTermination(TimeStamp::fromSeconds(1)) ? 1 : 0;
    }
  };
  auto d = startIn(lab->scan, "10.77.0.0/24", rec);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->awaitTermination(TimeStamp::fromSeconds(10)));
  EXPECT_EQ(awaitedInside.load(), 0);  // the delivery thread cannot wait for itself
  const auto calls = rec.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, "up");  // the call that stopped it was the last
  EXPECT_EQ(rec.count("up"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec.size(), calls.size());
  EXPECT_THROW(d->start(&rec), tarnwick::base::IllegalStateException);
}

// Like the engine: stop() and the release of the scanner happen while holding a
// lock that the listener waits for. Neither may wait for the listener, and at
// most the call already under way completes afterwards.
TEST_F(ScannerLab, StopAndReleaseUnderTheListenersLockNeverWaitForIt) {
  Recorder rec;
  std::mutex engineLock;
  std::atomic<bool> afterStop{false};
  std::atomic<int> callsAfterStop{0};
  std::promise<void> blocked;
  std::atomic<bool> first{true};
  rec.hook = [&](InetNetworkDiscoverer&, const Recorder::Call& c) {
    if (first && c.kind != "up") return;  // only from the first node report on
    if (first.exchange(false)) blocked.set_value();
    std::lock_guard<std::mutex> g(engineLock);
    if (afterStop) ++callsAfterStop;
  };
  std::unique_lock<std::mutex> held(engineLock);
  auto d = startIn(lab->scan, "10.77.0.0/24", rec);
  ASSERT_TRUE(d);
  auto blockedFuture = blocked.get_future();
  ASSERT_EQ(blockedFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The delivery thread now waits for engineLock inside a call.
  std::weak_ptr<InetNetworkDiscoverer> scanner = d;
  auto released = std::async(std::launch::async, [&] {
    d->stop();
    afterStop = true;
    d.reset();  // not the last holder while the call runs: returns at once
  });
  ASSERT_EQ(released.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  held.unlock();
  // The call under way ends and lets go of the scanner, the last holder; only
  // then may the recorder go. Its lock orders the call's last record before
  // the recorder's end.
  for (int i = 0; i < 400 && !scanner.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(scanner.expired());
  (void)rec.size();
  EXPECT_LE(callsAfterStop.load(), 1);
}

// Address arithmetic at the edges: hosts far into a /22 and its last host, and
// a /31 whose two addresses are both hosts.
TEST(ScannerEdges, PeersAtTheEdgesOfTheNetworkAreFound) {
  KVR_REQUIRE_NETNS();
  struct Case {
    const char* bridge;
    const char* network;
    std::vector<std::string> peers;
  };
  for (const Case& c : {Case{"10.77.0.1/22", "10.77.0.0/22", {"10.77.1.0/22", "10.77.2.200/22", "10.77.3.254/22"}},
                        Case{"10.77.0.0/31", "10.77.0.0/31", {"10.77.0.1/31"}}}) {
    SCOPED_TRACE(c.network);
    Lab lab(c.bridge);
    std::map<std::string, std::string> expected{{std::string(c.bridge).substr(0, std::string(c.bridge).find('/')),
                                                 scanlab::macOf(1)}};
    for (const auto& p : c.peers) {
      lab.addPeer(p);
      expected[p.substr(0, p.find('/'))] = scanlab::macOf(int(lab.peers.size()) + 1);
    }
    Recorder rec;
    auto d = startIn(lab.scan, c.network, rec);
    ASSERT_TRUE(d);
    ASSERT_TRUE(rec.waitFor("completed"));
    d->stop();
    EXPECT_TRUE(d->awaitTermination(TimeStamp::fromSeconds(5)));
    EXPECT_EQ(nodesUp(rec.calls()), expected);
  }
}

// Without the right to open raw sockets the scanner falls back to a ping socket
// and still finds the peers. Runs in a child that gives up CAP_NET_RAW.
TEST_F(ScannerLab, WithoutRawSocketsPingSocketsStillFindThePeers) {
  lab->scan.must("sysctl -q -w net.ipv4.ping_group_range='0 0'");
  const int rc = lab->scan.run([] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return 90;
    const unsigned word = CAP_NET_RAW / 32, bit = 1u << (CAP_NET_RAW % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    if (syscall(SYS_capset, &head, data) != 0) return 91;
    auto d = InetNetworkDiscoverer::create(InetNetwork::parse("10.77.0.0/24"));
    if (d->getLayer() != InetNetworkDiscoverer::NETWORK_LAYER) return 92;
    if (d->getLayerReason() != "no packet socket: Operation not permitted") return 93;
    tarnwick::system::Properties p;
    scanlab::labProfile(p, "p.");
    d->loadProfile(p, "p.");
    Recorder rec;
    d->start(&rec);
    if (!rec.waitFor("completed", 1, 20)) return 94;
    d->stop();
    if (!d->awaitTermination(TimeStamp::fromSeconds(5))) return 95;
    const auto found = nodesUp(rec.calls());
    return int(found.size()) == 4 && found.count("10.77.0.13") && found.at("10.77.0.13").empty() ? 0 : 96;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ScannerRefusal, NetworksLargerThanASixteenAreRefused) {
  struct Case { const char* net; bool scannable; };
  for (const Case& c : {Case{"10.0.0.0/16", true}, Case{"10.0.0.0/15", false}, Case{"10.0.0.0/8", false},
                        Case{"10.1.2.3/32", true}, Case{"fd00::/120", false}}) {
    std::string why;
    EXPECT_EQ(InetNetworkDiscoverer::isScannable(*InetNetwork::parse(c.net), &why), c.scannable) << c.net;
    EXPECT_EQ(why.empty(), c.scannable) << c.net << ": " << why;
  }
}

TEST(ScannerRefusal, StartedOnALargeNetworkTheRoundFailsWithTheReason) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs ns("big");
  ns.must("ip link add d0 type dummy 2>/dev/null || ip link add d0 type ifb");
  ns.must("ip addr add 10.0.0.1/15 dev d0 && ip link set d0 up");
  Recorder rec;
  std::shared_ptr<InetNetworkDiscoverer> d;
  ASSERT_TRUE(scanlab::inNamespace(ns, [&] {
    d = InetNetworkDiscoverer::create(InetNetwork::parse("10.0.0.0/15"));
    d->start(&rec);
  }));
  ASSERT_TRUE(rec.waitFor("failed", 1, 5));
  d->stop();
  EXPECT_TRUE(d->awaitTermination(TimeStamp::fromSeconds(5)));
  const auto calls = rec.calls();
  EXPECT_EQ(rec.count("round"), 0u);
  EXPECT_EQ(rec.count("up"), 0u);
  auto failed = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == "failed"; });
  EXPECT_EQ(failed->error,
            "Network 10.0.0.0/15 is too large to scan: it has 131072 addresses, at most a /16 (65536 addresses) is scanned");
}

// A tun link has no Ethernet under it: the scanner can only ping ("network layer
// only"), which the engine treats as a network it cannot discover.
TEST(ScannerTun, TunNetworkGivesTheNetworkLayerOnly) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs ns("tun");
  std::string out;
  if (ns.exec("ip tuntap add dev tun0 mode tun", &out) != 0) GTEST_SKIP() << "no tun device: " << out;
  ns.must("ip addr add 10.78.0.1/24 dev tun0 && ip link set tun0 up");
  Recorder rec;
  auto d = startIn(ns, "10.78.0.0/24", rec);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getLayer(), InetNetworkDiscoverer::NETWORK_LAYER);
  EXPECT_STREQ(InetNetworkDiscoverer::layerName(d->getLayer()), "network layer");
  EXPECT_EQ(d->getLayerReason(), "interface tun0 is not an Ethernet link");
  EXPECT_EQ(d->getInterfaceName(), "tun0");
  ASSERT_TRUE(rec.waitFor("completed"));
  d->stop();
  EXPECT_TRUE(d->awaitTermination(TimeStamp::fromSeconds(5)));
  // Only the scanner's own address, without a hardware address: nobody is
  // behind the tun device.
  EXPECT_EQ(nodesUp(rec.calls()), (std::map<std::string, std::string>{{"10.78.0.1", ""}}));
}

TEST(ScannerApi, CreateAndStartCheckTheirArguments) {
  EXPECT_THROW(InetNetworkDiscoverer::create({}), tarnwick::base::IllegalArgumentException);
  EXPECT_STREQ(InetNetworkDiscoverer::layerName(7), "unknown");
  EXPECT_STREQ(InetNetworkDiscoverer::profilePrefix(0), "networkdiscovery.profile.data-link.");
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs ns("api");
  std::shared_ptr<InetNetworkDiscoverer> d;
  ASSERT_TRUE(scanlab::inNamespace(ns, [&] { d = InetNetworkDiscoverer::create(InetNetwork::parse("10.79.0.0/24")); }));
  EXPECT_NE(d->getLayer(), InetNetworkDiscoverer::DATA_LINK_LAYER);  // no interface carries it
  EXPECT_EQ(d->getInterfaceName(), "");
  EXPECT_THROW(d->start(nullptr), tarnwick::base::NullPointerException);
  EXPECT_FALSE(d->awaitTermination(TimeStamp::fromMilliSeconds(10)));  // neither started nor stopped
  d->stop();
  EXPECT_TRUE(d->awaitTermination(TimeStamp::fromMilliSeconds(10)));
}

}  // namespace
