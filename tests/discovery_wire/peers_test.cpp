// The codecs against real peers: each test builds two namespaces joined by a
// veth pair, runs a daemon in "peer" (10.77.0.1) and our side in "probe"
// (10.77.0.2). Nothing leaves the two namespaces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "capture.h"
#include "netns.h"
#include "hostpair_test.h"
#include "peers.h"
#include "tarnwick/discovery/wire/dhcp.h"
#include "tarnwick/discovery/wire/dns.h"
#include "tarnwick/discovery/wire/exchange.h"
#include "tarnwick/discovery/wire/http.h"
#include "tarnwick/discovery/wire/netbios.h"
#include "tarnwick/discovery/wire/snmp.h"
#include "tarnwick/discovery/wire/ssdp.h"

using namespace tarnwick::discovery::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Facts = std::map<std::string, std::string>;

namespace {

constexpr const char* kPeer = "10.77.0.1";
constexpr const char* kProbe = "10.77.0.2";

// Writes one key=value line for each fact, which parseFacts() reads back. A value must not contain
// a line break, nor a key an equals sign.
std::string facts(const Facts& f) {
  std::string s;
  for (const auto& [k, v] : f) s += k + "=" + v + "\n";
  return s;
}

Facts parseFacts(const std::string& s) {
  Facts f;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first equals sign, so a value may contain more of them: "a=b=c" gives key "a"
    // and value "b=c". Lines without one are dropped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return f;
}

// Retries fn until it gives a value or `total` has passed (daemons need a
// moment before they answer).
template <typename F>
auto retry(std::chrono::milliseconds total, F fn) -> decltype(fn()) {
  const auto end = Clock::now() + total;
  while (true) {
    auto r = fn();
    // fn runs at least once, and the last result is returned even if it is empty. The time is
    // checked only between attempts, so the call may overrun `total` by the length of one attempt.
    if (r || Clock::now() >= end) return r;
    std::this_thread::sleep_for(100ms);
  }
}

// Checks run in two halves: the code inside a namespace only collects facts as text, and the test
// body compares them afterwards in the parent. Expectations therefore belong outside the function
// given to runIn().
class WirePeers : public kvrtest::HostPairTest {
 protected:
  WirePeers() : HostPairTest(std::string(kPeer) + "/24", std::string(kProbe) + "/24") {}

  // Runs fn in a child inside ns; returns the facts it reported.
  Facts runIn(const kvrtest::NetNs& ns, const std::function<Facts()>& fn) {
    // The counter gives each run its own file, so a second run in a test can't read the facts of
    // the first.
    const std::string out = path("facts-" + std::to_string(++runs_));
    // Variables changed by fn in the child stay unchanged in the parent, so the facts travel
    // through the file.
    const int rc = ns.run([&] {
      // The temporary stream is destroyed at the end of this statement, which flushes the file
      // before the child ends.
      std::ofstream(out) << facts(fn());
      return 0;
    });
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    Facts f = parseFacts(ss.str());
    // Shows up as an extra fact. Facts that were never reported read as empty strings in the test,
    // because operator[] creates them.
    if (rc != 0) f["child"] = "failed " + std::to_string(rc);
    return f;
  }

  int runs_ = 0;
};

// ---- SNMP ----

std::optional<SnmpSystemInfo> askSnmp(const std::string& community, int32_t id, std::chrono::milliseconds wait) {
  UdpExchangeOptions o;
  o.timeout = wait;
  // Datagrams from another sender, or with another community or request id, don't end the wait.
  // The lambda holds references to the arguments, which is fine as the exchange blocks until it is
  // done.
  o.accept = [&](const Datagram& d) {
    return d.fromAddress == kPeer && parseSystemResponse(d.data.data(), d.data.size(), community, id).has_value();
  };
  auto r = udpExchange(kPeer, kSnmpPort, encodeSystemQuery(community, id), o);
  if (r.answers.empty()) return std::nullopt;
  // Parses the accepted bytes a second time, since the filter only says yes or no.
  return parseSystemResponse(r.answers[0].data.data(), r.answers[0].data.size(), community, id);
}

TEST_F(WirePeers, SnmpdAnswersTheSystemGroupOnlyForItsCommunity) {
  kvrtest::startSnmpd(*peer_, dir_, kPeer, "kvr-secret", "10.77.0.0/24");
  Facts f = runIn(*probe_, [] {
    Facts f;
    int32_t id = 1000;
    // Each attempt has a new id, so a late answer to an earlier request isn't taken for the
    // current one. A silent round costs 300 ms of waiting and 100 ms of pause, which gives about
    // 20 attempts in 8 s.
    auto info = retry(8000ms, [&] { return askSnmp("kvr-secret", ++id, 300ms); });
    if (info) {
      f["oid"] = info->sysObjectId;
      f["name"] = info->name;
      f["location"] = info->location;
      f["contact"] = info->contact;
      // Only the start is kept, because the rest of the description depends on the machine running
      // the test.
      f["descr"] = info->description.substr(0, 5);
      f["services"] = info->services ? std::to_string(*info->services) : "none";
    }
    // Asked after the right community has been answered, so silence here means a refusal and not a
    // daemon that is still starting. The wait is five times that of a normal attempt.
    f["wrong"] = askSnmp("public", 77, 1500ms) ? "answered" : "silent";
    return f;
  });
  EXPECT_EQ(f["name"], "peer-snmp") << log("snmpd.log");
  EXPECT_EQ(f["location"], "lab rack 3");
  EXPECT_EQ(f["contact"], "ops@kvr.test");
  EXPECT_EQ(f["services"], "72");
  EXPECT_EQ(f["descr"], "Linux");
  EXPECT_EQ(f["oid"].rfind("1.3.6.1.4.1.8072.", 0), 0u) << f["oid"];
  EXPECT_EQ(f["wrong"], "silent");
}

// ---- NetBIOS ----

// Asks the peer for its name table until an answer satisfies `complete`.
Facts nodeStatusFacts(std::chrono::milliseconds total, const std::function<bool(const NetbiosStatus&)>& complete) {
  Facts f;
  uint16_t id = 0x300;
  auto s = retry(total, [&]() -> std::optional<NetbiosStatus> {
    UdpExchangeOptions o;
    o.timeout = 300ms;
    // There is no accept filter here: the first datagram is taken and the parser checks it against
    // this id. A late answer to an earlier query only costs one round.
    const uint16_t want = ++id;
    auto r = udpExchange(kPeer, kNetbiosNamePort, encodeNodeStatusQuery(want), o);
    if (r.answers.empty()) return std::nullopt;
    auto st = parseNodeStatusResponse(r.answers[0].data.data(), r.answers[0].data.size(), want);
    // An incomplete table counts as no answer, so retry() asks again until `total` has passed. In
    // that case no facts are reported at all.
    if (!st || !complete(*st)) return std::nullopt;
    return st;
  });
  if (s) {
    f["name"] = s->name;
    f["domain"] = s->domain;
    f["user"] = s->user;
    // Two parts, each a dash when the role is missing: "fs-" is a file server that is no domain
    // controller, "fsdc" is both.
    f["flags"] = std::string(s->fileServer ? "fs" : "-") + (s->domainController ? "dc" : "-");
    f["mac"] = s->mac ? macText(*s->mac) : "none";
  }
  return f;
}

TEST_F(WirePeers, NmbdReportsItsNameTable) {
  kvrtest::startNmbd(*peer_, dir_, "10.77.0.1/24");
  Facts f = runIn(*probe_, [] {
    // nmbd answers before it has registered every name; wait for the server name.
    return nodeStatusFacts(15000ms, [](const NetbiosStatus& s) { return s.fileServer; });
  });
  EXPECT_EQ(f["name"], "KVRPEER") << log("nmbd.out") << log("nmbd.log");
  EXPECT_EQ(f["domain"], "KVRGROUP");
  EXPECT_EQ(f["user"], "");
  EXPECT_EQ(f["flags"], "fs-");
  EXPECT_EQ(f["mac"], "none");  // samba sends an all-zero adapter address
}

// What nmbd can't play: a domain controller with a user logged on.
TEST_F(WirePeers, NodeStatusOfADomainControllerWithAUser) {
  peer_->spawn(std::string(KVR_WIRE_RESPONDER) + " netbios 10.77.0.1 30", path("responder.out"));
  // spawn() doesn't say when the responder is ready, so the query is repeated for up to 5 s. Any
  // table that parses is accepted, as this peer has just the one.
  Facts f = runIn(*probe_, [] { return nodeStatusFacts(5000ms, [](const NetbiosStatus&) { return true; }); });
  EXPECT_EQ(f["name"], "KVRDC") << log("responder.out");
  EXPECT_EQ(f["domain"], "CORP");
  EXPECT_EQ(f["user"], "BOB");
  EXPECT_EQ(f["flags"], "fsdc");
  EXPECT_EQ(f["mac"], "02:00:5e:10:20:30");
}

// ---- DNS: dnsmasq with reverse records ----

std::optional<DnsMessage> askDns(const std::string& server, uint16_t port, const DnsQuestion& q, uint16_t id,
                                 bool rd) {
  UdpExchangeOptions o;
  o.timeout = 400ms;
  // The id ties the answer to this query, and isResponse() rules out queries that happen to carry
  // the same id. A response with an error code is accepted too.
  o.accept = [&](const Datagram& d) {
    auto m = parseDnsMessage(d.data);
    return m && m->id == id && m->isResponse();
  };
  auto r = udpExchange(server, port, encodeDnsQuery(id, {q}, rd), o);
  if (r.answers.empty()) return std::nullopt;
  return parseDnsMessage(r.answers[0].data);
}

std::string ptrOf(const DnsMessage& m) {
  // The first PTR record wins. Without one the response code is returned as text, so a failed
  // comparison shows the reason, and a test can expect "rcode 3" for an unknown name.
  for (const auto& a : m.answers)
    if (a.type == dnstype::PTR) return a.target;
  return "rcode " + std::to_string(m.rcode());
}

TEST_F(WirePeers, DnsmasqAnswersReverseLookups) {
  kvrtest::startDnsmasqDns(*peer_, dir_, kPeer,
                           "--host-record=printer.kvr.test,10.77.0.9 --host-record=six.kvr.test,fd00:77::9"
                           " --ptr-record=2.0.77.10.in-addr.arpa,probe.kvr.test");
  Facts f = runIn(*probe_, [] {
    Facts f;
    const uint8_t v4[4] = {10, 77, 0, 9}, probe[4] = {10, 77, 0, 2}, none[4] = {10, 77, 0, 99};
    // The remaining bytes are zero; with the last one set to 9 this is fd00:77::9, the address of
    // the six.kvr.test record.
    uint8_t v6[16] = {0xfd, 0x00, 0x00, 0x77};
    v6[15] = 9;
    uint16_t id = 1;
    auto ask = [&](const uint8_t* a, size_t n) {
      auto m = retry(5000ms, [&] { return askDns(kPeer, 53, {reverseDnsName(a, n), dnstype::PTR, kDnsClassIn}, ++id, true); });
      return m ? ptrOf(*m) : std::string("no answer");
    };
    f["v4"] = ask(v4, 4);
    f["probe"] = ask(probe, 4);
    f["v6"] = ask(v6, 16);
    f["none"] = ask(none, 4);
    return f;
  });
  EXPECT_EQ(f["v4"], "printer.kvr.test") << log("dnsmasq.out");
  EXPECT_EQ(f["probe"], "probe.kvr.test");
  EXPECT_EQ(f["v6"], "six.kvr.test");
  EXPECT_EQ(f["none"], "rcode 3");
}

// ---- mDNS: avahi-daemon without D-Bus ----

TEST_F(WirePeers, AvahiAnswersServiceAndNameQueries) {
  kvrtest::startAvahi(*peer_, dir_);
  Facts f = runIn(*probe_, [] {
    Facts f;
    uint16_t id = 0x500;
    auto ptr = retry(10000ms, [&]() -> std::optional<DnsMessage> {
      auto m = askDns(kPeer, 5353, {"_kvrtest._tcp.local", dnstype::PTR, kDnsClassIn}, ++id, false);
      // An empty answer means that the service isn't announced yet, so it is asked for again; no
      // answer at all is passed on as it is and retried as well.
      if (m && m->answers.empty()) return std::nullopt;
      return m;
    });
    if (!ptr) return f;
    const std::string instance = ptrOf(*ptr);
    // The instance name is the first label, which may contain blanks: "Kvr Test Box" stands before
    // the service type and the domain.
    f["instance"] = dnsLabels(instance).empty() ? "" : dnsLabels(instance).front();
    // SRV and TXT of the instance, asked for one by one. They are unique records,
    // answered only once the daemon has probed for them, shortly after the PTR.
    f["ptr-records"] = std::to_string(ptr->allRecords().size());
    auto srvm = retry(3000ms, [&] { return askDns(kPeer, 5353, {instance, dnstype::SRV, kDnsClassIn}, ++id, false); });
    // Together with the record count above, this is only printed if the SRV expectation fails, to
    // tell a missing answer from one without the record.
    f["srv-answer"] = srvm ? std::to_string(srvm->allRecords().size()) + " records, rcode " + std::to_string(srvm->rcode()) : "none";
    if (auto m = srvm)
      for (const auto* r : m->allRecords())
        if (r->type == dnstype::SRV) f["srv"] = r->target + ":" + std::to_string(r->port);
    // Looks through the records of all sections, not just the answers. Pairs are written as
    // key:value; so a key without a value, such as flag, gives "flag:;".
    if (auto m = retry(3000ms, [&] { return askDns(kPeer, 5353, {instance, dnstype::TXT, kDnsClassIn}, ++id, false); }))
      for (const auto* r : m->allRecords())
        if (r->type == dnstype::TXT)
          for (const auto& [k, v] : txtKeyValues(r->txt)) f["txt"] += k + ":" + v + ";";
    // Service enumeration as a one-shot multicast query from an ephemeral port:
    // the daemon answers the querier directly.
    {
      UdpExchangeOptions o;
      o.timeout = 1000ms;
      // Names the interface by its address, so the query leaves through the probe's end of the
      // veth pair.
      o.multicastInterface = kProbe;
      o.multicastTtl = 255;
      const uint16_t want = ++id;
      // A response without answers must not end the wait, as the type list is read from the answer
      // section.
      o.accept = [&](const Datagram& d) {
        auto m = parseDnsMessage(d.data);
        return m && m->id == want && !m->answers.empty();
      };
      auto r = udpExchange("224.0.0.251", 5353,
                           encodeDnsQuery(want, {{"_services._dns-sd._udp.local", dnstype::PTR, kDnsClassIn}}, false), o);
      if (!r.answers.empty()) {
        f["enum-from"] = r.answers[0].fromAddress;
        // Can be dereferenced below without a check, because the filter has already parsed the
        // same bytes.
        const auto m = parseDnsMessage(r.answers[0].data);
        for (const auto& a : m->answers) f["types"] += a.target + ";";
      }
    }
    const uint8_t own[4] = {10, 77, 0, 1};
    // This query and the next are sent once, without a retry; they rely on the steps above having
    // waited for the daemon.
    if (auto m = askDns(kPeer, 5353, {reverseDnsName(own, 4), dnstype::PTR, kDnsClassIn}, ++id, false))
      f["reverse"] = ptrOf(*m);
    if (auto m = askDns(kPeer, 5353, {"kvrpeer.local", dnstype::A, kDnsClassIn}, ++id, false))
      for (const auto& a : m->answers)
        if (a.type == dnstype::A) f["a"] = std::to_string(a.address[0]) + "." + std::to_string(a.address[3]);
    return f;
  });
  EXPECT_EQ(f["instance"], "Kvr Test Box") << log("avahi.out");
  EXPECT_EQ(f["srv"], "kvrpeer.local:8123") << f["ptr-records"] << " / " << f["srv-answer"];
  EXPECT_EQ(f["txt"], "flag:;model:KV-1;path:/x;");
  EXPECT_EQ(f["reverse"], "kvrpeer.local");
  EXPECT_EQ(f["types"], "_kvrtest._tcp.local;");
  EXPECT_EQ(f["enum-from"], kPeer);
  EXPECT_EQ(f["a"], "10.1");
}

// ---- DHCP: dnsmasq serving, busybox udhcpc asking, libpcap watching ----

// In the calling (probe) namespace: starts `client`, captures what it sends
// until `done` accepts a frame or 15 s pass.
Facts captureWhile(const std::string& filter, const std::string& client,
                   const std::function<bool(const std::vector<uint8_t>&, Facts&)>& done) {
  Facts f;
  wirepeer::Capture cap;
  std::string err;
  // The capture is opened before the client is started; the other way round its first frames could
  // be missed. On failure no client is started, and the "error" fact tells why.
  if (!cap.open("veth0", filter, err)) {
    f["error"] = err;
    return f;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", client.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl() fails. _exit() ends the child without running the exit handlers or
    // flushing the buffers it inherited from the test.
    _exit(127);
  }
  // One deadline for the whole capture: frames that `done` turns down don't extend it.
  const auto end = Clock::now() + 15s;
  // `done` both records facts and decides about stopping, so facts from frames it turned down are
  // kept as well.
  while (auto frame = cap.next(end))
    if (done(*frame, f)) break;
  kill(pid, SIGTERM);
  bool reaped = false;
  // Gives the client 100 rounds of 20 ms, about 2 s, to end after SIGTERM. Then SIGKILL makes sure
  // that the blocking waitpid() returns and no process is left behind.
  for (int i = 0; i < 100 && !(reaped = waitpid(pid, nullptr, WNOHANG) == pid); ++i) std::this_thread::sleep_for(20ms);
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return f;
}

TEST_F(WirePeers, Dhcp4ClientFactsFromCapturedFrames) {
  kvrtest::startDnsmasqDhcp(*peer_, dir_, "10.77.0.50,10.77.0.60");
  const std::string mac = kvrtest::vethMac(*probe_);
  Facts f = runIn(*probe_, [&] {
    return captureWhile("udp and (port 67 or port 68)", kvrtest::udhcpcCommand(),
                        [](const std::vector<uint8_t>& frame, Facts& f) {
                          auto c = parseDhcpFrame(frame.data(), frame.size());
                          if (!c || !c->v4) return false;
                          // The filter lets both directions through. Server answers have op 2;
                          // they are only noted, so that their fields don't overwrite the
                          // client's.
                          if (c->v4->op == 2) {
                            f["offered"] = "yes";  // the server's answers parse too
                            return false;
                          }
                          f["mac"] = macText(c->v4->clientMac);
                          f["framemac"] = macText(c->frame.srcMac);
                          f["host"] = c->v4->hostname;
                          f["vendor"] = c->v4->vendorClass;
                          f["params"] = c->v4->parameterText();
                          // Each client frame overwrites the facts above but adds its own type
                          // key, so DISCOVER leaves "type1" and REQUEST "type3", while the other
                          // values come from the last frame.
                          f["type" + std::to_string(c->v4->messageType)] = "seen";
                          // Stops at DISCOVER, OFFER, REQUEST in that order. count() is used
                          // because operator[] would create the key it asks about.
                          return c->v4->messageType == 3 && f.count("offered");  // REQUEST after an OFFER
                        });
  });
  EXPECT_EQ(f["error"], "");
  EXPECT_EQ(f["mac"], mac);
  EXPECT_EQ(f["framemac"], mac);
  EXPECT_EQ(f["host"], "kvrclient");
  EXPECT_EQ(f["vendor"], "kvr-vendor-1");
  // Only the start of the requested list is fixed; the client may ask for more.
  EXPECT_EQ(f["params"].rfind("1,3,6", 0), 0u) << f["params"];
  EXPECT_EQ(f["type1"], "seen");
  EXPECT_EQ(f["type3"], "seen");
  EXPECT_EQ(f["offered"], "yes") << log("dhcp.out");
}

TEST_F(WirePeers, Dhcp6ClientFactsFromCapturedFrames) {
  const std::string mac = kvrtest::vethMac(*probe_);
  const std::string client = kvrtest::dhclient6Command(dir_);
  Facts f = runIn(*probe_, [&] {
    // No DHCPv6 server is started: the client's first message, the Solicit sent to port 547, holds
    // all that is checked.
    return captureWhile("udp and port 547", client, [](const std::vector<uint8_t>& frame, Facts& f) {
      auto c = parseDhcpFrame(frame.data(), frame.size());
      if (!c || !c->v6 || c->v6->messageType != 1) return false;  // a Solicit
      f["framemac"] = macText(c->frame.srcMac);
      // The address inside the client's identifier is reported apart from the frame's source
      // address; both must be the veth address.
      f["duidmac"] = c->v6->duidMac ? macText(*c->v6->duidMac) : "none";
      f["host"] = c->v6->hostname;
      f["vendor"] = c->v6->vendorClass;
      f["enterprise"] = std::to_string(c->v6->enterpriseNumber);
      f["options"] = c->v6->optionText();
      f["oro"] = c->v6->optionRequestText();
      return true;
    });
  });
  EXPECT_EQ(f["error"], "");
  EXPECT_EQ(f["framemac"], mac) << log("dhclient6.out");
  EXPECT_EQ(f["duidmac"], mac);
  EXPECT_EQ(f["host"], "client6.kvr.test");
  EXPECT_EQ(f["vendor"], "kvr-six");
  EXPECT_EQ(f["enterprise"], "4242");
  EXPECT_NE(f["options"].find("16"), std::string::npos) << f["options"];
  EXPECT_NE(f["oro"].find("23"), std::string::npos) << f["oro"];  // name servers
}

// ---- SSDP and UPnP description: the test's own device ----

TEST_F(WirePeers, UpnpSearchFetchesOnlyTheDevicesOwnDescription) {
  peer_->spawn(std::string(KVR_WIRE_RESPONDER) + " upnp 10.77.0.1 8089 30 http://10.77.0.77:8089/desc.xml",
               path("responder.out"));
  Facts f = runIn(*probe_, [] {
    Facts f;
    const Ipv4Network net{*parseIpv4("10.77.0.0"), 24};
    const std::string search = ssdpSearchRequest("ssdp:all", 1);
    auto answers = retry(8000ms, [&]() -> std::optional<std::vector<Datagram>> {
      UdpExchangeOptions o;
      o.timeout = 700ms;
      o.maxAnswers = 2;
      o.multicastInterface = kProbe;
      auto r = udpExchange(kSsdpMulticastV4, kSsdpPort, Bytes(search.begin(), search.end()), o);
      // The device gives two answers and both are needed for the counts below, so a round with
      // fewer is repeated. The limit of two ends a complete round before its timeout.
      if (r.answers.size() < 2) return std::nullopt;
      return r.answers;
    });
    if (!answers) return f;
    int fetched = 0, refused = 0;
    for (const auto& d : *answers) {
      auto s = parseSsdpMessage(std::string_view(reinterpret_cast<const char*>(d.data.data()), d.data.size()));
      if (!s) continue;
      // Recorded before the location is judged, so these come from whichever answer was parsed
      // last.
      f["server"] = s->server;
      f["st"] = s->st;
      // The location is checked against the sender's own address and the network before any
      // connection is made.
      auto url = fetchableLocation(s->location, *parseIpv4(d.fromAddress), net);
      if (!url) {
        ++refused;
        continue;
      }
      auto resp = httpGet(*url, 2s, kUpnpMaxDocument);
      // A failed fetch or an unreadable description raises neither counter, so it shows as
      // "fetched" being 0.
      if (!resp || resp->status != 200) continue;
      auto desc = parseUpnpDescription(resp->body);
      if (!desc) continue;
      ++fetched;
      f["name"] = desc->friendlyName;
      f["make"] = desc->manufacturer;
      f["model"] = desc->modelName + " " + desc->modelNumber;
      // Joined in the order of the list; the test expects the Basic device first and the
      // MediaServer after it.
      for (const auto& t : desc->deviceTypes) f["types"] += t + ";";
      f["services"] = std::to_string(desc->serviceTypes.size());
    }
    f["fetched"] = std::to_string(fetched);
    f["refused"] = std::to_string(refused);
    return f;
  });
  EXPECT_EQ(f["fetched"], "1") << log("responder.out");
  EXPECT_EQ(f["refused"], "1");
  EXPECT_EQ(f["name"], "Kvr Media & Files");
  EXPECT_EQ(f["make"], "Kvr Labs");
  EXPECT_EQ(f["model"], "KM-2 2.1");
  EXPECT_EQ(f["types"], "urn:schemas-upnp-org:device:Basic:1;urn:schemas-upnp-org:device:MediaServer:1;");
  EXPECT_EQ(f["services"], "3");
  EXPECT_EQ(f["st"], "upnp:rootdevice");
  EXPECT_EQ(f["server"], "Linux/6.1 UPnP/1.0 kvr-test/1.0");
}

// ---- HTTP user agents: curl towards the test's server, libpcap watching ----

TEST_F(WirePeers, HttpUserAgentFromCapturedRequest) {
  peer_->spawn(std::string(KVR_WIRE_RESPONDER) + " upnp 10.77.0.1 8089 30 none", path("responder.out"));
  const std::string mac = kvrtest::vethMac(*probe_);
  Facts f = runIn(*probe_, [] {
    // Filtering on the destination port leaves out the server's replies. The loop repeats the
    // request because the server may not be listening yet, and stops at the first one that
    // succeeds.
    return captureWhile("tcp and dst port 8089",
                        "for i in 1 2 3 4 5 6 7 8 9 10; do curl -s -m 2 -o /dev/null -A 'KvrAgent/2.0 (test; x)' "
                        "http://10.77.0.1:8089/desc.xml && break; sleep 0.3; done",
                        [](const std::vector<uint8_t>& frame, Facts& f) {
                          auto p = parseEthernetFrame(frame.data(), frame.size());
                          // The segments that open and acknowledge the connection carry no payload
                          // and are skipped.
                          if (!p || p->protocol != kIpProtoTcp || p->payloadSize == 0) return false;
                          // The head is parsed from one frame alone, without joining segments; a
                          // request as short as this one fits.
                          auto h = parseHttpRequestHead(
                              std::string_view(reinterpret_cast<const char*>(p->payload), p->payloadSize));
                          if (!h) return false;
                          f["ua"] = h->userAgent;
                          f["host"] = h->host;
                          f["target"] = h->target;
                          f["mac"] = macText(p->srcMac);
                          return true;
                        });
  });
  EXPECT_EQ(f["ua"], "KvrAgent/2.0 (test; x)") << log("responder.out");
  EXPECT_EQ(f["host"], "10.77.0.1:8089");
  EXPECT_EQ(f["target"], "/desc.xml");
  EXPECT_EQ(f["mac"], mac);
}

}  // namespace
