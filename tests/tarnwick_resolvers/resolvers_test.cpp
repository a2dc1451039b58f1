// The resolvers against real peers. Each test joins two namespaces it makes by
// a veth pair: the daemon runs in "peer" (10.78.0.1), the resolver in a child
// process inside "probe" (10.78.0.2). Nothing leaves the two namespaces; the
// name server a scanner asks is always given, never the machine's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "netns.h"
#include "hostpair_test.h"
#include "peers.h"
#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/exchange.h"
#include "tarnwick/discovery/wire/http.h"

using namespace tarnwick::discovery;
using namespace std::chrono_literals;
using tarnwick::base::TimeStamp;
using tarnwick::net::HardwareAddress;
using tarnwick::net::InetAddress;
using tarnwick::net::InetAddressPtr;
using tarnwick::net::InetNetwork;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPeer = "10.78.0.1";
constexpr const char* kProbe = "10.78.0.2";
constexpr const char* kSilent = "10.78.0.99";  // no host: queries to it go unanswered
constexpr const char* kNet = "10.78.0.0/24";

// Polls cond every 20 ms until it holds or `total` has passed.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds total) {
  const auto end = Clock::now() + total;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Asks fresh resolvers one after another until one's result satisfies `good` or
// `total` has passed: daemons need a moment before they answer fully.
template <class R, class Good>
auto askUntil(const std::function<std::unique_ptr<R>()>& make, const InetAddressPtr& a, Good good,
              std::chrono::milliseconds total) {
  const auto end = Clock::now() + total;
  decltype(make()->getResult(a)) last{};
  do {
    auto r = make();
    r->resolve(a);
    waitFor([&] { return good(r->getResult(a)); }, 1500ms);
    last = r->getResult(a);
  } while (!good(last) && Clock::now() < end);
  return last;
}

// A command run in the background by the calling process; ended with it.
class Background {
 public:
  explicit Background(const std::string& cmd) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

struct Findings : BonjourResolver::Listener,
                  UpnpResolver::Listener,
                  DhcpResolver::Listener,
                  HttpUserAgentSniffer::Listener {
  std::atomic<int> bonjour{0}, upnp{0}, v4{0}, v6{0}, agents{0};
  void bonjourInfoReceived(BonjourResolver&, const BonjourInfoPtr&) override { ++bonjour; }
  void upnpInfoReceived(UpnpResolver&, const UpnpInfoPtr&) override { ++upnp; }
  void dhcpInfoReceived(DhcpResolver&, const DhcpInfoPtr&) override { ++v4; }
  void dhcp6InfoReceived(DhcpResolver&, const Dhcp6InfoPtr&) override { ++v6; }
  void httpUserAgentReceived(HttpUserAgentSniffer&, const HttpUserAgentInfoPtr&) override { ++agents; }
};

class ResolverPeers : public kvrtest::HostPairTest {
 protected:
  ResolverPeers() : HostPairTest(std::string(kPeer) + "/24", std::string(kProbe) + "/24") {}

  // Runs fn in a child inside the probe namespace; its failed expectations
  // are printed there and fail the test here.
  void inProbe(const std::function<void()>& fn) {
    const int rc = probe_->run([&] {
      fn();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "expectations failed in the probe namespace (see above)";
  }
};

const InetAddressPtr peerAddress() { return InetAddress::parse(kPeer); }

TEST_F(ResolverPeers, SnmpResolverReadsTheSystemGroupOnlyWithTheRightCommunity) {
  kvrtest::startSnmpd(*peer_, dir_, kPeer, "kvr-secret", kNet);
  inProbe([&] {
    auto info = askUntil<SnmpResolver>([] { return std::make_unique<SnmpResolver>("kvr-secret"); }, peerAddress(),
                                       [](const SnmpInfoPtr& i) { return bool(i); }, 10s);
    ASSERT_TRUE(info) << log("snmpd.log");
    EXPECT_TRUE(info->address->equals(*peerAddress()));
    EXPECT_EQ(info->name, "peer-snmp");
    EXPECT_EQ(info->location, "lab rack 3");
    EXPECT_EQ(info->contact, "ops@kvr.test");
    EXPECT_EQ(info->services, 72u);
    EXPECT_EQ(info->description.rfind("Linux", 0), 0u) << info->description;
    EXPECT_EQ(info->sysOid.rfind("1.3.6.1.4.1.8072.", 0), 0u) << info->sysOid;
    EXPECT_FALSE(info->time.isZero());

    // The agent is up; with another community it says nothing.
    SnmpResolver wrong("public");
    wrong.resolve(peerAddress());
    EXPECT_FALSE(waitFor([&] { return bool(wrong.getResult(peerAddress())); }, 1500ms));
    wrong.shutdown();
    EXPECT_TRUE(wrong.awaitTermination(TimeStamp::fromMilliSeconds(500)));
    EXPECT_FALSE(wrong.getResult(peerAddress()));
  });
}

TEST_F(ResolverPeers, NetbiosResolverReadsNmbdsNameTable) {
  kvrtest::startNmbd(*peer_, dir_, std::string(kPeer) + "/24");
  inProbe([&] {
    // nmbd answers before it has registered every name; wait for the server name.
    auto info = askUntil<NetbiosResolver>([] { return std::make_unique<NetbiosResolver>(); }, peerAddress(),
                                          [](const NetbiosInfoPtr& i) { return i && i->fileServer; }, 20s);
    ASSERT_TRUE(info) << log("nmbd.out") << log("nmbd.log");
    EXPECT_EQ(info->name, "KVRPEER");
    EXPECT_EQ(info->domain, "KVRGROUP");
    EXPECT_EQ(info->user, "");
    EXPECT_TRUE(info->fileServer);
    EXPECT_FALSE(info->domainController);
    EXPECT_FALSE(info->hardwareAddress);  // samba sends an all-zero adapter address
  });
}

// What nmbd can't play: a domain controller with a user logged on.
TEST_F(ResolverPeers, NetbiosResolverReadsADomainControllerWithAUser) {
  peer_->spawn(std::string(KVR_WIRE_RESPONDER) + " netbios " + kPeer + " 30", dir_ + "/responder.out");
  inProbe([&] {
    auto info = askUntil<NetbiosResolver>([] { return std::make_unique<NetbiosResolver>(); }, peerAddress(),
                                          [](const NetbiosInfoPtr& i) { return bool(i); }, 5s);
    ASSERT_TRUE(info) << log("responder.out");
    EXPECT_EQ(info->name, "KVRDC");
    EXPECT_EQ(info->domain, "CORP");
    EXPECT_EQ(info->user, "BOB");
    EXPECT_TRUE(info->fileServer);
    EXPECT_TRUE(info->domainController);
    ASSERT_TRUE(info->hardwareAddress);
    EXPECT_EQ(info->hardwareAddress->toString(), "02:00:5E:10:20:30");
  });
}

TEST_F(ResolverPeers, ReverseDnsScannerNamesAddressesThroughItsServer) {
  kvrtest::startDnsmasqDns(
      *peer_, dir_, kPeer,
      "--host-record=printer.kvr.test,10.78.0.9 --ptr-record=2.0.78.10.in-addr.arpa,probe.kvr.test");
  inProbe([&] {
    auto make = [] {
      return std::make_unique<ReverseDnsScanner>(InetNetwork::parse(kNet), std::vector{peerAddress()});
    };
    const auto printer = InetAddress::parse("10.78.0.9");
    EXPECT_EQ(askUntil<ReverseDnsScanner>(
                  make, printer, [](const std::string& n) { return !n.empty(); }, 8s),
              "printer.kvr.test")
        << log("dnsmasq.out");
    // One scanner for several addresses, the unknown one among them.
    auto scanner = make();
    const auto probe = InetAddress::parse(kProbe), unknown = InetAddress::parse("10.78.0.77");
    for (const auto& a : {printer, probe, unknown}) scanner->resolve(a);
    EXPECT_TRUE(
        waitFor([&] { return !scanner->getResult(probe).empty() && !scanner->getResult(printer).empty(); }, 3s));
    EXPECT_EQ(scanner->getResult(probe), "probe.kvr.test");
    EXPECT_EQ(scanner->getResult(printer), "printer.kvr.test");
    EXPECT_EQ(scanner->getResult(unknown), "");
    EXPECT_EQ(scanner->getServers().size(), 1u);
  });
}

// A datagram that carries the query's id but is no answer is dropped, and the
// query still takes the real answer that follows it.
TEST_F(ResolverPeers, ReverseDnsScannerTakesTheRealAnswerAfterAForgedOne) {
  kvrtest::startDnsmasqDns(*peer_, dir_, kPeer, "--port=1053 --host-record=printer.kvr.test,10.78.0.9");
  peer_->spawn(std::string(KVR_RESOLVERS_PEER) + " echo-relay " + kPeer + " 53 1053 30", path("relay.out"));
  inProbe([&] {
    auto make = [] {
      return std::make_unique<ReverseDnsScanner>(InetNetwork::parse(kNet), std::vector{peerAddress()});
    };
    EXPECT_EQ(askUntil<ReverseDnsScanner>(
                  make, InetAddress::parse("10.78.0.9"), [](const std::string& n) { return !n.empty(); }, 8s),
              "printer.kvr.test")
        << log("dnsmasq.out") << log("relay.out");
  });
}

// The servers are asked in their order: one that does not answer at all hands
// the address on to the next, and any answer ends the lookup, also one that
// says there is no such name. The first dnsmasq names .22 only; the second
// gives .21 to .23 a name of its own. Both log what they are asked.
TEST_F(ResolverPeers, ReverseDnsScannerAsksTheNextServerOnlyWhenOneIsSilent) {
  constexpr const char* kSecond = "10.78.0.3";
  peer_->must(std::string("ip addr add ") + kSecond + "/24 dev veth0");
  const std::string common = "--log-queries --log-facility=- --ptr-record=2.0.78.10.in-addr.arpa,probe.kvr.test";
  kvrtest::startDnsmasqDns(*peer_, dir_, kPeer, common + " --ptr-record=22.0.78.10.in-addr.arpa,first.kvr.test",
                           "first");
  std::string second = common;
  for (const char* last : {"21", "22", "23"})
    second += std::string(" --ptr-record=") + last + ".0.78.10.in-addr.arpa,second.kvr.test";
  kvrtest::startDnsmasqDns(*peer_, dir_, kSecond, second, "second");

  struct Case {
    const char* what;
    const char* first;  // the server asked first; the second is kSecond
    const char* host;   // of 10.78.0.x
    const char* name;  // what the lookup ends with
    bool secondAsked;
  };
  const Case cases[] = {
      {"first silent", kSilent, "21", "second.kvr.test", true},
      {"first names it", kPeer, "22", "first.kvr.test", false},
      {"first has no such name", kPeer, "23", "", false},
  };
  inProbe([&] {
    const auto net = InetNetwork::parse(kNet);
    auto named = [](const std::string& n) { return !n.empty(); };
    for (const char* server : {kPeer, kSecond}) {  // both answer before the cases begin
      auto make = [&] { return std::make_unique<ReverseDnsScanner>(net, std::vector{InetAddress::parse(server)}); };
      ASSERT_EQ(askUntil<ReverseDnsScanner>(make, InetAddress::parse(kProbe), named, 10s), "probe.kvr.test")
          << server << log("first.out") << log("second.out");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ReverseDnsScanner dns(net, {InetAddress::parse(c.first), InetAddress::parse(kSecond)});
      const std::string address = std::string("10.78.0.") + c.host;
      const std::string question = std::string(c.host) + ".0.78.10.in-addr.arpa";
      const auto a = InetAddress::parse(address);
      dns.resolve(a);
      if (named(c.name)) {
        EXPECT_TRUE(waitFor([&] { return named(dns.getResult(a)); }, 30s)) << log("second.out");
      } else {
        // The first server has answered; a lookup that went on to the second
        // would have its name well within the wait that follows.
        EXPECT_TRUE(
            waitFor([&] { return log("first.out").find("config " + address + " is NXDOMAIN") != std::string::npos; },
                    30s))
            << log("first.out");
        EXPECT_FALSE(waitFor([&] { return named(dns.getResult(a)); }, 5s));
      }
      dns.shutdown();
      EXPECT_TRUE(dns.awaitTermination(TimeStamp::fromSeconds(30)));
      EXPECT_EQ(dns.getResult(a), c.name);
      EXPECT_EQ(log("second.out").find("query[PTR] " + question) != std::string::npos, c.secondAsked)
          << log("second.out");
    }
  });
}

TEST_F(ResolverPeers, BonjourResolverReadsAvahisNameAndServices) {
  kvrtest::startAvahi(*peer_, dir_);
  inProbe([&] {
    Findings owner;
    std::unique_ptr<BonjourResolver> kept;
    // The daemon answers SRV and TXT only once it has probed for them.
    auto info = askUntil<BonjourResolver>(
        [&] {
          kept.reset();
          return std::make_unique<BonjourResolver>(InetNetwork::parse(kNet), &owner);
        },
        peerAddress(),
        [](const BonjourInfoPtr& i) {
          return i && !i->services.empty() && i->services.begin()->second.port != 0 &&
                 !i->services.begin()->second.txt.empty();
        },
        15s);
    ASSERT_TRUE(info) << log("avahi.out");
    EXPECT_EQ(info->name, "kvrpeer.local");
    ASSERT_EQ(info->services.size(), 1u);
    const BonjourService& s = info->services.begin()->second;
    EXPECT_EQ(s.name, "Kvr Test Box._kvrtest._tcp.local");
    EXPECT_EQ(info->services.begin()->first, s.name);
    EXPECT_EQ(s.host, "kvrpeer.local");
    EXPECT_EQ(s.port, 8123);
    std::string txt;
    for (const auto& [k, v] : s.txt) txt += k + ":" + v + ";";
    EXPECT_EQ(txt, "flag:;model:KV-1;path:/x;");  // in key order
    EXPECT_GE(owner.bonjour.load(), 1);
  });
}

TEST_F(ResolverPeers, UpnpResolverFetchesOnlyTheDevicesOwnDescription) {
  // The device answers each search twice: with its own location, and with one
  // on another host, which must not be fetched.
  peer_->spawn(std::string(KVR_WIRE_RESPONDER) + " upnp " + kPeer + " 8089 30 http://10.78.0.77:8089/desc.xml",
               dir_ + "/responder.out");
  inProbe([&] {
    Findings owner;
    UpnpResolver upnp(false, InetNetwork::parse(kNet), &owner);
    ASSERT_TRUE(waitFor([&] { return bool(upnp.getResult(peerAddress())); }, 8s)) << log("responder.out");
    const auto info = upnp.getResult(peerAddress());
    EXPECT_EQ(info->name, "Kvr Media & Files");
    EXPECT_EQ(info->make, "Kvr Labs");
    EXPECT_EQ(info->model, "KM-2");
    EXPECT_EQ(info->location, "http://10.78.0.1:8089/desc.xml");
    EXPECT_EQ(info->deviceTypes, (std::set<std::string>{"urn:schemas-upnp-org:device:Basic:1",
                                                        "urn:schemas-upnp-org:device:MediaServer:1"}));
    EXPECT_EQ(info->serviceTypes.size(), 3u);
    EXPECT_FALSE(upnp.getResult(InetAddress::parse("10.78.0.77")));
    EXPECT_EQ(owner.upnp.load(), 1);  // further answers of the same device fetch nothing more
    upnp.shutdown();
    EXPECT_TRUE(upnp.awaitTermination(TimeStamp::fromSeconds(2)));
  });
}

// Listening only: the device's announcement alone leads to its description,
// also when the device serves it only a while after it began to announce.
TEST_F(ResolverPeers, PassiveUpnpResolverFollowsAnnouncements) {
  peer_->spawn(std::string(KVR_RESOLVERS_PEER) + " announce " + kPeer + " http://10.78.0.1:8089/desc.xml 20",
               path("announcer.out"));
  peer_->spawn("sleep 1.2 && exec " + std::string(KVR_WIRE_RESPONDER) + " upnp " + kPeer + " 8089 30 none",
               path("responder.out"));
  inProbe([&] {
    UpnpResolver upnp(true, InetNetwork::parse(kNet));
    EXPECT_TRUE(upnp.isPassiveOnly());
    EXPECT_TRUE(waitFor([&] { return bool(upnp.getResult(peerAddress())); }, 10s))
        << log("announcer.out") << log("responder.out");
    if (auto info = upnp.getResult(peerAddress())) {
      EXPECT_EQ(info->name, "Kvr Media & Files");
    }
  });
}

TEST_F(ResolverPeers, DhcpResolverCapturesWhatDhcpClientsSayAboutThemselves) {
  kvrtest::startDnsmasqDhcp(*peer_, dir_, "10.78.0.50,10.78.0.60");
  const auto mac = HardwareAddress::parse(kvrtest::vethMac(*probe_));
  ASSERT_TRUE(mac);
  const std::string dhclient = kvrtest::dhclient6Command(dir_);
  inProbe([&] {
    Findings listener;
    DhcpResolver dhcp(InetNetwork::parse(kNet), TimeStamp::fromSeconds(172800), &listener);
    const TimeStamp started = TimeStamp::now();
    {
      Background client(kvrtest::udhcpcCommand());
      EXPECT_TRUE(waitFor(
          [&] {
            auto i = dhcp.getResult(mac);
            return i && i->hostname == "kvrclient";
          },
          15s))
          << log("dhcp.out");
    }
    {
      Background client6(dhclient);
      EXPECT_TRUE(waitFor([&] { return bool(dhcp.getDhcpv6Result(mac)); }, 15s)) << log("dhclient6.out");
    }
    if (auto v4 = dhcp.getResult(mac)) {
      EXPECT_EQ(v4->vendor, "kvr-vendor-1");
      EXPECT_EQ(v4->params.rfind("1,3,6", 0), 0u) << v4->params;
      EXPECT_TRUE(v4->hardwareAddress->equals(*mac));
    }
    if (auto v6 = dhcp.getDhcpv6Result(mac)) {
      EXPECT_EQ(v6->hostname, "client6.kvr.test");
      EXPECT_EQ(v6->vendor, "kvr-six");
      EXPECT_EQ(v6->enterpriseNumber, 4242u);
      EXPECT_NE(v6->options.find("16"), std::string::npos) << v6->options;
      EXPECT_NE(v6->optionRequest.find("23"), std::string::npos) << v6->optionRequest;
      ASSERT_TRUE(v6->address);
      EXPECT_TRUE(v6->address->isLinkLocalAddress()) << v6->address->toString();
    }
    const auto byTime = dhcp.getResultsByTime(started);
    ASSERT_EQ(byTime.size(), 1u);
    EXPECT_TRUE(byTime[0]->hardwareAddress->equals(*mac));
    EXPECT_GE(listener.v4.load(), 1);
    EXPECT_GE(listener.v6.load(), 1);
    // The server's answers are no client's words: the peer's own address never shows up.
    EXPECT_FALSE(dhcp.getResult(HardwareAddress::parse("00:00:00:00:00:00")));
  });
}

TEST_F(ResolverPeers, HttpUserAgentSnifferSeesRequestsAndCapsTheirText) {
  peer_->spawn(std::string(KVR_WIRE_RESPONDER) + " upnp " + kPeer + " 8089 30 none", dir_ + "/responder.out");
  const auto mac = HardwareAddress::parse(kvrtest::vethMac(*probe_));
  ASSERT_TRUE(mac);
  const std::string longAgent = "Long/1.0 " + std::string(900, 'x');
  inProbe([&] {
    Findings listener;
    HttpUserAgentSniffer sniffer("veth0", &listener, 60);
    // The sniffer listens from the moment it exists: one request each is
    // enough (curl tries again only while the device's server is not up yet).
    const std::string curl =
        "for i in 1 2 3 4 5 6 7 8 9 10; do curl -s -m 2 -o /dev/null -A \"$UA\" "
        "http://10.78.0.1:8089/desc.xml && break; sleep 0.3; done";
    std::shared_ptr<HttpUserAgentSniffer::InfoList> seen;
    auto sendAndSee = [&](const std::string& agent, size_t count) {
      kvrtest::sh("export UA='" + agent + "'; " + curl);
      return waitFor(
          [&] {
            seen = sniffer.getResultsByMacIp(mac, InetAddress::parse(kProbe));
            return seen->size() >= count;
          },
          20s);
    };
    EXPECT_TRUE(sendAndSee("KvrAgent/2.0 (test; x)", 1)) << log("responder.out");
    EXPECT_TRUE(sendAndSee(longAgent, 2)) << log("responder.out");
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[0]->userAgent, "KvrAgent/2.0 (test; x)");
    EXPECT_EQ((*seen)[1]->userAgent, longAgent.substr(0, wire::kHttpUserAgentCap));
    EXPECT_TRUE((*seen)[0]->address->equals(*InetAddress::parse(kProbe)));
    EXPECT_EQ(sniffer.getCacheSize(), 2ul);
    EXPECT_GE(listener.agents.load(), 2);
  });
}

// Shutting down while peers stay silent: every resolver ends within its bound.
TEST_F(ResolverPeers, ShutdownEndsPromptlyWhilePeersAreSilent) {
  inProbe([&] {
    const auto net = InetNetwork::parse(kNet);
    const auto silent = InetAddress::parse(kSilent);
    NetbiosResolver netbios;
    SnmpResolver snmp("public");
    ReverseDnsScanner dns(net, {silent, InetAddress::parse("10.78.0.98")});  // with a silent server to turn to
    BonjourResolver bonjour(net);
    UpnpResolver upnp(false, net);
    DhcpResolver dhcp(net, TimeStamp::fromSeconds(60), nullptr);
    HttpUserAgentSniffer sniffer("veth0", nullptr, 60);
    for (int i = 1; i <= 50; ++i) {  // queries in flight to a host that is not there
      const auto a = InetAddress::parse("10.78.0." + std::to_string(100 + i));
      netbios.resolve(a);
      snmp.resolve(a);
      dns.resolve(a);
      bonjour.resolve(a);
    }
    std::this_thread::sleep_for(300ms);
    std::vector<ResolverBase*> all{&netbios, &snmp, &dns, &bonjour, &upnp, &dhcp, &sniffer};
    for (auto* r : all) r->shutdown();
    // Each worker looks at the stop at least every 50 ms, and the capture loops
    // are broken at once; the bound here only keeps a hang from passing.
    for (auto* r : all) EXPECT_TRUE(r->awaitTermination(TimeStamp::fromSeconds(2)));
    EXPECT_EQ(netbios.getResult(silent), NetbiosInfoPtr{});
    EXPECT_EQ(dns.getResult(InetAddress::parse("10.78.0.101")), "");
  });
}

}  // namespace
