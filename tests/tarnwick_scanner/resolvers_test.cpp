// The resolvers' interfaces and stores: the active ones queue each address
// once and shut down at once; the passive ones keep what they saw for their
// lifetime and tell their listeners. The resolvers send queries and capture
// frames as soon as they run, so every case runs in a network namespace of
// its own, where nothing answers.
#include "tarnwick/discovery/Resolvers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "netns.h"
#include "tarnwick/base/Clock.h"
#include "tarnwick/base/Exception.h"
#include "tarnwick/net/InetNetwork.h"

using namespace tarnwick::discovery;
using tarnwick::base::ManualClock;
using tarnwick::base::ScopedClock;
using tarnwick::base::TimeStamp;
using tarnwick::net::HardwareAddress;
using tarnwick::net::InetAddress;
using tarnwick::net::InetNetwork;

namespace {

// Runs the case in a child inside a fresh namespace; its failures fail the test.
void inOwnNamespace(const std::function<void()>& body) {
  kvrtest::NetNs ns("resolvers");
  ns.must("ip link add veth0 type veth peer name veth1 && ip addr add 10.0.0.1/24 dev veth0 && ip link set veth0 up");
  const int rc = ns.run([&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "expectations failed in the namespace (see above)";
}

template <class R>
void checkActive(R& r) {
  const auto a = InetAddress::parse("10.0.0.7");
  r.resolve(a);
  r.resolve(InetAddress::parse("10.0.0.7"));  // the same address again
  r.resolve(InetAddress::parse("10.0.0.8"));
  r.resolve(nullptr);
  EXPECT_LE(r.getPendingCount(), 2u);                                // the worker may have taken them already
  EXPECT_EQ(r.getResult(a), decltype(r.getResult(a)){});             // finds nothing (yet)
  EXPECT_FALSE(r.awaitTermination(TimeStamp::fromMilliSeconds(1)));  // not shut down
  r.shutdown();
  EXPECT_EQ(r.getPendingCount(), 0u);
  r.resolve(InetAddress::parse("10.0.0.9"));
  EXPECT_EQ(r.getPendingCount(), 0u);
  EXPECT_TRUE(r.awaitTermination(TimeStamp::m_TIME_MAX));
}

TEST(ActiveResolvers, QueueEachAddressOnceAndShutDownAtOnce) {
  KVR_REQUIRE_NETNS();
  inOwnNamespace([] {
    const auto net = InetNetwork::parse("10.0.0.0/24");
    NetbiosResolver netbios;
    SnmpResolver snmp("public");
    ReverseDnsScanner dns(net, {InetAddress::parse("10.0.0.2")});  // a server of the namespace that is not there
    BonjourResolver bonjour(net);
    {
      SCOPED_TRACE("netbios");
      checkActive(netbios);
    }
    {
      SCOPED_TRACE("snmp");
      checkActive(snmp);
    }
    {
      SCOPED_TRACE("dns");
      checkActive(dns);
    }
    {
      SCOPED_TRACE("bonjour");
      checkActive(bonjour);
    }
    EXPECT_EQ(dns.getResult(InetAddress::parse("10.0.0.7")), "");
    EXPECT_EQ(snmp.getCommunity(), "public");
    UpnpResolver upnp(false, net);
    EXPECT_FALSE(upnp.getResult(InetAddress::parse("10.0.0.7")));
    upnp.shutdown();
    EXPECT_TRUE(upnp.awaitTermination(TimeStamp::m_TIME_MAX));
  });
}

// Passive resolvers with their capture replaced by direct records.
struct FedDhcp : DhcpResolver {
  using DhcpResolver::DhcpResolver;
  using DhcpResolver::record;
};
struct FedSniffer : HttpUserAgentSniffer {
  using HttpUserAgentSniffer::HttpUserAgentSniffer;
  using HttpUserAgentSniffer::record;
};

struct CountingListener : DhcpResolver::Listener, HttpUserAgentSniffer::Listener {
  int v4 = 0, v6 = 0, agents = 0;
  void dhcpInfoReceived(DhcpResolver&, const DhcpInfoPtr&) override { ++v4; }
  void dhcp6InfoReceived(DhcpResolver&, const Dhcp6InfoPtr&) override { ++v6; }
  void httpUserAgentReceived(HttpUserAgentSniffer&, const HttpUserAgentInfoPtr&) override { ++agents; }
};

DhcpInfoPtr dhcp(const char* mac, const char* host) {
  DhcpInfoPtr i(new DhcpInfo);
  i->hardwareAddress = HardwareAddress::parse(mac);
  i->hostname = host;
  i->time = TimeStamp::now();
  return i;
}

TEST(DhcpStore, KeepsTheLatestRecordPerDeviceForItsLifetime) {
  KVR_REQUIRE_NETNS();
  inOwnNamespace([] {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    CountingListener l;
    FedDhcp r(InetNetwork::parse("10.0.0.0/24"), TimeStamp::fromSeconds(100), &l);
    const auto a = HardwareAddress::parse("02:00:00:00:00:0A");
    r.record(dhcp("02:00:00:00:00:0A", "old"));
    clock->advance(TimeStamp::fromSeconds(10));
    const TimeStamp later = TimeStamp::now();
    r.record(dhcp("02:00:00:00:00:0A", "new"));
    r.record(dhcp("02:00:00:00:00:0B", "b"));
    r.record(DhcpInfoPtr(new DhcpInfo));  // no hardware address: dropped
    Dhcp6InfoPtr six(new Dhcp6Info);
    six->hardwareAddress = a;
    six->time = TimeStamp::now();
    r.record(six);
    EXPECT_EQ(l.v4, 3);
    EXPECT_EQ(l.v6, 1);
    EXPECT_EQ(r.getResult(a)->hostname, "new");
    EXPECT_EQ(r.getDhcpv6Result(a), six);
    EXPECT_FALSE(r.getResult(HardwareAddress::parse("02:00:00:00:00:0C")));
    EXPECT_EQ(r.getResultsByTime(later).size(), 2u);
    EXPECT_EQ(r.getResultsByTime(later + TimeStamp::fromSeconds(1)).size(), 0u);
    clock->advance(TimeStamp::fromSeconds(101));  // past every lifetime
    EXPECT_FALSE(r.getResult(a));
    EXPECT_FALSE(r.getDhcpv6Result(a));
    EXPECT_TRUE(r.getResultsByTime(TimeStamp()).empty());
    r.shutdown();
    r.record(dhcp("02:00:00:00:00:0D", "late"));  // after shutdown: not kept, not told
    EXPECT_EQ(l.v4, 3);
    EXPECT_TRUE(r.awaitTermination(TimeStamp::fromSeconds(2)));  // its capture thread ends too
  });
}

HttpUserAgentInfoPtr agent(const char* mac, const char* ip, const char* text) {
  HttpUserAgentInfoPtr i(new HttpUserAgentInfo);
  if (mac) i->hardwareAddress = HardwareAddress::parse(mac);
  if (ip) i->address = InetAddress::parse(ip);
  i->userAgent = text;
  i->time = TimeStamp::now();
  return i;
}

TEST(UserAgentCache, MatchesByDeviceAndForgetsAfterItsLifetime) {
  KVR_REQUIRE_NETNS();
  inOwnNamespace([] {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    CountingListener l;
    FedSniffer s("eth0", &l, 60);
    s.record(agent("02:00:00:00:00:0A", "10.0.0.7", "curl/8"));
    s.record(agent("02:00:00:00:00:0A", "10.0.0.7", "curl/8"));  // a repeat: one entry
    s.record(agent("02:00:00:00:00:0A", "10.0.0.9", "Mozilla/5.0"));
    s.record(agent(nullptr, "10.0.0.8", "wget"));  // seen without a hardware address
    s.record(agent(nullptr, nullptr, "nobody"));   // no device: dropped
    EXPECT_EQ(l.agents, 4);
    EXPECT_EQ(s.getCacheSize(), 3ul);
    const auto mine = s.getResultsByMacIp(HardwareAddress::parse("02:00:00:00:00:0A"), InetAddress::parse("10.0.0.7"));
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0]->userAgent, "curl/8");
    EXPECT_EQ((*mine)[1]->userAgent, "Mozilla/5.0");
    EXPECT_EQ(s.getResultsByMacIp(HardwareAddress::parse("02:00:00:00:00:0B"), InetAddress::parse("10.0.0.8"))->size(),
              1u);
    EXPECT_TRUE(s.getResultsByMacIp(nullptr, nullptr)->empty());
    clock->advance(TimeStamp::fromSeconds(61));
    EXPECT_TRUE(s.getResultsByMacIp(HardwareAddress::parse("02:00:00:00:00:0A"), nullptr)->empty());
    s.record(agent("02:00:00:00:00:0C", nullptr, "fresh"));  // recording prunes the expired ones
    EXPECT_EQ(s.getCacheSize(), 1ul);
  });
}

// Hardware addresses 02:00:00:xx:xx:xx by number.
tarnwick::net::HardwareAddressPtr macNumber(unsigned n) {
  const uint8_t b[6] = {2, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return new HardwareAddress(b, 6);
}

TEST(PassiveStores, StayWithinTheirCaps) {
  KVR_REQUIRE_NETNS();
  inOwnNamespace([] {
    FedDhcp dhcp(InetNetwork::parse("192.0.2.0/24"), TimeStamp::fromSeconds(3600), nullptr);
    for (unsigned i = 0; i <= DhcpResolver::MAX_RECORDS; ++i) {
      DhcpInfoPtr info(new DhcpInfo);
      info->hardwareAddress = macNumber(i);
      info->time = TimeStamp::now() + TimeStamp::fromMilliSeconds(i);  // strictly in order of arrival
      dhcp.record(info);
    }
    EXPECT_FALSE(dhcp.getResult(macNumber(0)));  // the oldest made room
    EXPECT_TRUE(dhcp.getResult(macNumber(1)));
    EXPECT_TRUE(dhcp.getResult(macNumber(DhcpResolver::MAX_RECORDS)));
    EXPECT_EQ(dhcp.getResultsByTime(TimeStamp()).size(), DhcpResolver::MAX_RECORDS);

    FedSniffer sniffer("none0", nullptr, 3600);  // no such interface: nothing captured
    for (unsigned i = 0; i <= HttpUserAgentSniffer::MAX_ENTRIES; ++i) {
      HttpUserAgentInfoPtr info(new HttpUserAgentInfo);
      info->hardwareAddress = macNumber(i);
      info->userAgent = "agent/" + std::to_string(i);
      info->time = TimeStamp::now();
      sniffer.record(info);
    }
    EXPECT_EQ(sniffer.getCacheSize(), HttpUserAgentSniffer::MAX_ENTRIES);
    EXPECT_TRUE(sniffer.getResultsByMacIp(macNumber(0), nullptr)->empty());
    EXPECT_EQ(sniffer.getResultsByMacIp(macNumber(1), nullptr)->size(), 1u);
    sniffer.shutdown();
    EXPECT_TRUE(sniffer.awaitTermination(TimeStamp::fromSeconds(2)));
  });
}

// A worker that meets one of the library's own exceptions (which are no
// standard exceptions) or anything else thrown ends; the host's process goes on.
struct ThrowingWorker : ResolverBase {
  explicit ThrowingWorker(std::function<void()> body) { spawnWorker(thread, std::move(body)); }
  ~ThrowingWorker() override { joinWorker(thread); }
  std::thread thread;
};

TEST(ResolverWorkers, AnyExceptionEndsOnlyTheWorker) {
  const std::function<void()> bodies[] = {
      [] { TARNWICK_THROW(tarnwick::base::IllegalStateException, "the worker failed"); },
      [] { throw std::runtime_error("the worker failed"); },
      [] { throw 7; },
  };
  for (const auto& body : bodies) {
    ThrowingWorker w(body);
    w.shutdown();
    EXPECT_TRUE(w.awaitTermination(TimeStamp::fromSeconds(30)));
  }
}

}  // namespace
