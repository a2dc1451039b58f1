// A whole discovery round the way a user runs it: wexokit-host, given a
// configuration file, runs inside a namespace whose bridge br0 joins one peer
// namespace per kind of device, each with a real daemon. The host's printed
// replies are read back by python3's json module, and every device must show
// up in the round's page with what its resolver learnt about it. Nothing here
// leaves the namespaces the test makes; all of them go away at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNet = "10.79.0.0/24";
constexpr const char* kCommunity = "kvr-round";
constexpr const char* kUserAgent = "KvrRound/1.0 (full round; x)";

std::string addressOf(int host) { return "10.79.0." + std::to_string(host); }

std::string macOf(int host) {
  char b[32];
  std::snprintf(b, sizeof b, "02:79:00:00:00:%02X", host);
  return b;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds total) {
  const auto end = Clock::now() + total;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The scanning namespace with its bridge (host 1) and the peers wired into it,
// each peer with a directory of its own for its daemons' files.
class Lab {
 public:
  Lab() : dir_(makeDir()) {
    try {
      scan_ = std::make_unique<kvrtest::NetNs>("scan");
      scan_->must("ip link add br0 type bridge && ip link set br0 address " + macOf(1) + " && ip addr add " +
                  addressOf(1) + "/24 dev br0 && ip link set br0 up && ip route add 224.0.0.0/4 dev br0");
      // Names are asked of host 15 only, never of the machine's own name server.
      scan_->writeEtcFile("resolv.conf", "nameserver " + addressOf(15) + "\n");
    } catch (...) {
      removeAll();
      throw;
    }
  }
  ~Lab() { removeAll(); }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  kvrtest::NetNs& scan() { return *scan_; }
  const std::string& dir() const { return dir_; }

  // A peer namespace as host `host` of the network on its veth0; without
  // `addressed` the host has its hardware address but no IPv4 address.
  kvrtest::NetNs& addPeer(const std::string& tag, int host, bool addressed = true) {
    auto peer = std::make_unique<kvrtest::NetNs>(tag);
    peer->must("sysctl -qw net.ipv6.conf.default.accept_dad=0");
    const std::string port = "vp" + std::to_string(host);
    kvrtest::bridgePeer(*scan_, "br0", port, *peer, "veth0", macOf(host));
    peer->must((addressed ? "ip addr add " + addressOf(host) + "/24 dev veth0 && " : std::string()) +
               "ip route add 224.0.0.0/4 dev veth0");
    kvrtest::sh("mkdir -p " + peerDir(tag));
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }
  std::string peerDir(const std::string& tag) const { return dir_ + "/" + tag; }

 private:
  static std::string makeDir() {
    char tmpl[] = "/tmp/kvr-fullround-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  // Every process of the namespaces ends before their files go.
  void removeAll() {
    peers_.clear();
    scan_.reset();
    kvrtest::sh("rm -rf " + dir_);
  }

  std::string dir_;
  std::unique_ptr<kvrtest::NetNs> scan_;
  std::vector<std::unique_ptr<kvrtest::NetNs>> peers_;
};

bool listening(const kvrtest::NetNs& ns, const std::string& proto, int port) {
  return ns.exec("ss -Hln" + proto + " \"sport = :" + std::to_string(port) + "\" | grep -q .") == 0;
}

// wexokit-host inside a namespace, fed its commands on standard input; what it
// prints is collected as it comes.
class HostRun {
 public:
  HostRun(const kvrtest::NetNs& ns, const std::string& errorFile) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      execlp("ip", "ip", "netns", "exec", ns.name().c_str(), WEXOKIT_HOST, "--lib", WEXOKIT_LIBRARY,
             static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~HostRun() {
    closeInput();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != ssize_t(text.size()))
      ADD_FAILURE() << "the host no longer takes commands: " << line;
  }
  // Collects output until it holds `needle` (true) or the deadline or the end
  // of the output comes first (false).
  bool readUntil(const std::string& needle, Clock::time_point deadline) {
    while (output_.find(needle) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // Quits the host and waits for it to end; its exit status, -1 when it had
  // to be killed.
  int finish(Clock::time_point deadline) {
    send("quit");
    closeInput();
    while (readSome(deadline)) {
    }
    while (Clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  // False at the end of the output or at the deadline.
  bool readSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (out_ < 0 || left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) return false;
    char buf[8192];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, size_t(n));
    return true;
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
};

// What read_pages.py found: every reply's type and state in order, and the
// leaves of the page headers and of the nodes, by page or node address.
struct Findings {
  std::vector<std::string> replies;  // "type/state"
  std::map<std::string, std::map<std::string, std::string>> leaves;

  std::optional<std::string> get(const std::string& where, const std::string& path) const {
    auto w = leaves.find(where);
    if (w == leaves.end()) return std::nullopt;
    auto p = w->second.find(path);
    if (p == w->second.end()) return std::nullopt;
    return p->second;
  }
};

Findings readPages(const std::string& outputFile, std::string* error) {
  std::string text;
  const int rc = kvrtest::sh(std::string("python3 ") + FULLROUND_READ_PAGES + " " + outputFile, &text);
  Findings f;
  if (rc != 0) {
    *error = text;
    return f;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cols;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, '\t');) cols.push_back(c);
    cols.resize(std::max<size_t>(cols.size(), 4));  // a last empty column is not split off
    if (cols[0] == "reply") f.replies.push_back(cols[2] + "/" + cols[3]);
    else f.leaves[cols[0]][cols[1]] = cols[2];
  }
  return f;
}

enum class Is { Equal, Prefix, Absent };
struct Expect {
  int host;  // 0: the device seen only in DHCP traffic
  std::string path;
  Is is;
  std::string value;
};

std::string nodeKey(int host) { return host == 0 ? "0.0.0.0" : addressOf(host); }

void expectLeaves(const Findings& found, const std::vector<Expect>& expected) {
  for (const auto& e : expected) {
    const auto got = found.get(nodeKey(e.host), e.path);
    SCOPED_TRACE(nodeKey(e.host) + " " + e.path);
    switch (e.is) {
      case Is::Equal: EXPECT_EQ(got, e.value); break;
      case Is::Prefix:
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rfind(e.value, 0), 0u) << *got;
        break;
      case Is::Absent: EXPECT_FALSE(got) << *got; break;
    }
  }
}

std::vector<std::string> nodesOf(const Findings& found) {
  std::vector<std::string> nodes;
  for (const auto& [where, leaves] : found.leaves)
    if (where.rfind("page", 0) != 0) nodes.push_back(where);
  return nodes;
}

// The kit's configuration: the bridge, every protocol's details, a quick
// sweep, and the members given.
std::string kitConfig(const std::string& members) {
  return "{\"networkinterface\": \"br0\", \"fullprotocolinfo\": \"true\", " + members +
         ",\n \"wexokit\": {\"networkdiscovery\": {\"profile\": {\"data-link\":\n"
         "   {\"rate\": \"2000\", \"retries\": \"1\", \"timeout\": \"300\"}}}}}\n";
}

class FullRound : public ::testing::Test {
 protected:
  void SetUp() override {
    KVR_REQUIRE_NETNS();
    signal(SIGPIPE, SIG_IGN);  // a host that died must fail the test, not end it
    lab_ = std::make_unique<Lab>();
  }
  void TearDown() override {
    if (HasFailure() && lab_) {
      std::string logs;
      kvrtest::sh("cd " + lab_->dir() + " && for f in $(find . -type f -name '*.out' -o -type f -name '*.log'); do "
                  "echo \"== $f\"; tail -n 30 \"$f\"; done",
                  &logs);
      std::fprintf(stderr, "daemon logs:\n%s\n", logs.c_str());
    }
    lab_.reset();
  }
  std::string file(const std::string& name) const { return lab_->dir() + "/" + name; }

  // The network's DHCP server as host 15, handing out addresses the test's
  // hosts do not use.
  kvrtest::NetNs& addDhcpServer() {
    kvrtest::NetNs& dns = lab_->addPeer("dns", 15);
    kvrtest::startDnsmasqDhcp(dns, lab_->peerDir("dns"), addressOf(100) + "," + addressOf(120));
    return dns;
  }

  // Runs wexokit-host in the scanning namespace with `config` until its engine
  // has ended. `roundStarted` runs once the first round has begun; with
  // `stopAfterPage` the host stops the engine when the first page is there.
  // What it printed, read back by python3's json module, goes into *found.
  void runHost(const std::string& config, const std::function<void()>& roundStarted, bool stopAfterPage,
               Findings* found) {
    std::ofstream(file("kit.json")) << config;
    const auto deadline = Clock::now() + 45s;
    HostRun host(lab_->scan(), file("host.err"));
    host.send("configure " + file("kit.json"));
    host.send("start");
    ASSERT_TRUE(host.readUntil("\"state\":\"started\",\"progress\":0", deadline)) << host.output();
    roundStarted();
    if (stopAfterPage) {
      ASSERT_TRUE(host.readUntil("\"state\":\"completed\"", deadline)) << host.output();
      host.send("stop");
    }
    const bool ended = host.readUntil("\"state\":\"terminated\"", deadline);
    EXPECT_EQ(host.finish(deadline + 5s), 0) << kvrtest::readFile(file("host.err"));
    ASSERT_TRUE(ended) << host.output();
    std::ofstream(file("host.out")) << host.output();
    std::string error;
    *found = readPages(file("host.out"), &error);
    ASSERT_TRUE(error.empty()) << error << "\n" << host.output();
    ASSERT_GE(found->replies.size(), 4u) << host.output();
    // Configured, started, the round's events with exactly one page, the end.
    EXPECT_EQ(found->replies.front(), "configure/");
    EXPECT_EQ(found->replies[1], "engine/started");
    EXPECT_EQ(found->replies.back(), "engine/terminated");
    EXPECT_EQ(std::count(found->replies.begin(), found->replies.end(), "discovery/completed"), 1) << host.output();
    EXPECT_EQ(std::count(found->replies.begin(), found->replies.end(), "discovery/failed"), 0) << host.output();
  }

  std::unique_ptr<Lab> lab_;
};

TEST_F(FullRound, EveryPeerIsReportedWithItsResolversFindings) {
  Lab& lab = *lab_;
  kvrtest::NetNs& scan = lab.scan();

  // The devices, one namespace each.
  kvrtest::NetNs& snmp = lab.addPeer("snmp", 11);
  kvrtest::startSnmpd(snmp, lab.peerDir("snmp"), addressOf(11), kCommunity, kNet);
  kvrtest::NetNs& quiet = lab.addPeer("quiet", 12);  // an agent of another community
  kvrtest::startSnmpd(quiet, lab.peerDir("quiet"), addressOf(12), "not-ours", kNet);
  kvrtest::NetNs& netbios = lab.addPeer("netbios", 13);
  kvrtest::startNmbd(netbios, lab.peerDir("netbios"), addressOf(13) + "/24");
  kvrtest::NetNs& bonjour = lab.addPeer("bonjour", 14);
  kvrtest::startAvahi(bonjour, lab.peerDir("bonjour"));
  // The network's DHCP server and name server (names for all but the DHCP client).
  kvrtest::NetNs& dns = addDhcpServer();
  std::string records;
  for (const auto& [host, name] : std::vector<std::pair<int, std::string>>{
           {1, "scanner"}, {11, "snmp"}, {12, "quiet"}, {13, "netbios"}, {14, "bonjour"}, {15, "dns"}, {17, "upnp"}})
    records += " --ptr-record=" + std::to_string(host) + ".0.79.10.in-addr.arpa," + name + ".kvr.test";
  kvrtest::startDnsmasqDns(dns, lab.peerDir("dns"), addressOf(15), records);
  kvrtest::NetNs& client = lab.addPeer("client", 16);
  kvrtest::NetNs& upnp = lab.addPeer("upnp", 17);
  upnp.spawn(std::string(KVR_WIRE_RESPONDER) + " upnp " + addressOf(17) + " 8089 60 none",
             lab.peerDir("upnp") + "/responder.out");
  // A web server on the scanning machine for the client to talk to.
  scan.spawn("exec python3 -m http.server 8080 --bind " + addressOf(1) + " --directory " + lab.dir(),
             file("http.out"));

  // Everything answers before the round begins: the resolvers ask once.
  const std::string nmblookup =
      "nmblookup -s " + lab.peerDir("netbios") + "/smb.conf -A " + addressOf(13) + " | grep -q '<20>'";
  const std::vector<std::pair<std::string, std::function<bool()>>> ready{
      {"snmpd", [&] { return listening(snmp, "u", 161) && listening(quiet, "u", 161); }},
      {"nmbd", [&] { return netbios.exec(nmblookup) == 0; }},
      {"avahi-daemon",
       [&] { return kvrtest::readFile(lab.peerDir("bonjour") + "/avahi.out").find("successfully established") !=
                    std::string::npos; }},
      {"dnsmasq", [&] { return listening(dns, "u", 53) && listening(dns, "u", 67); }},
      {"upnp device", [&] { return listening(upnp, "t", 8089); }},
      {"web server", [&] { return listening(scan, "t", 8080); }},
  };
  for (const auto& [what, isReady] : ready) ASSERT_TRUE(waitUntil(isReady, 15s)) << what << " did not come up";

  // One round, the agents' community, the user-agent listener on. The
  // passive listeners are up with the round: then the client asks for an
  // address (v4 and v6) and fetches a page.
  Findings found;
  ASSERT_NO_FATAL_FAILURE(runHost(
      kitConfig(std::string("\"discoveryround\": \"1\", \"discoveryhttpuseragent\": \"true\", "
                            "\"SNMP.community\": \"") +
                kCommunity + "\""),
      [&] {
        client.spawn("for i in 1 2; do (" + kvrtest::udhcpcCommand() + "); sleep 1; done");
        client.spawn(kvrtest::dhclient6Command(lab.peerDir("client")));
        client.spawn(std::string("for i in 1 2 3 4 5; do curl -s -m 1 -o /dev/null -A '") + kUserAgent +
                         "' http://" + addressOf(1) + ":8080/; sleep 0.5; done",
                     lab.peerDir("client") + "/curl.out");
      },
      false, &found));

  // The page's header, and exactly the network's hosts as its nodes.
  const std::vector<std::pair<std::string, std::string>> header{
      {"result_state", "discovery"},    {"nodes_count", "8"},        {"nodes_up_count", "8"},
      {"network.address_type", "IPv4"}, {"network.name", "br0"},     {"network.address", kNet},
      {"network.mask_prefix_length", "24"}, {"network.dns_address", addressOf(15)},
      {"page_current", "1"},            {"page_total", "1"},         {"page_is_first", "true"},
      {"page_is_last", "true"}};
  for (const auto& [path, value] : header) EXPECT_EQ(found.get("page1", path), value) << path;
  EXPECT_FALSE(found.get("page1", "network.gateway_ip_address"));
  std::vector<std::string> hosts;
  for (int h : {1, 11, 12, 13, 14, 15, 16, 17}) hosts.push_back(addressOf(h));
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(nodesOf(found), hosts);

  const std::string service = "bonjour.serviceinfo_list.0.";
  const std::vector<Expect> expected{
      // The scanning machine by its own name.
      {1, "host_name", Is::Equal, "scanner.kvr.test"},
      // SNMP with the configured community; the agent of another stays silent.
      {11, "snmp.name", Is::Equal, "peer-snmp"},
      {11, "snmp.location", Is::Equal, "lab rack 3"},
      {11, "snmp.contact", Is::Equal, "ops@kvr.test"},
      {11, "snmp.services", Is::Equal, "72"},
      {11, "snmp.sysoid", Is::Prefix, "1.3.6.1.4.1.8072."},
      {11, "snmp.description", Is::Prefix, "Linux"},
      {11, "best_name", Is::Equal, "peer-snmp"},
      {11, "host_name", Is::Equal, "snmp.kvr.test"},
      {12, "snmp.sysoid", Is::Absent, ""},
      {12, "best_name", Is::Equal, "quiet.kvr.test"},
      // NetBIOS name table of nmbd.
      {13, "netbios.name", Is::Equal, "KVRPEER"},
      {13, "netbios.domain", Is::Equal, "KVRGROUP"},
      {13, "netbios.is_file_server", Is::Equal, "1"},
      {13, "netbios.is_domain_controller", Is::Absent, ""},
      {13, "best_name", Is::Equal, "KVRPEER"},
      {13, "host_name", Is::Equal, "netbios.kvr.test"},
      // avahi's name, its one service and the service's TXT entries.
      {14, "bonjour.name", Is::Equal, "kvrpeer.local"},
      {14, service + "name", Is::Equal, "Kvr Test Box._kvrtest._tcp.local"},
      {14, service + "addinfos.flag", Is::Equal, ""},
      {14, service + "addinfos.model", Is::Equal, "KV-1"},
      {14, service + "addinfos.path", Is::Equal, "/x"},
      {14, "bonjour.serviceinfo_list.1.name", Is::Absent, ""},
      {14, "best_name", Is::Equal, "kvrpeer.local"},
      // The DHCP server's answers are not taken for a client's words.
      {15, "host_name", Is::Equal, "dns.kvr.test"},
      {15, "dhcp.params", Is::Absent, ""},
      // The client: no PTR name, so its DHCP host name names it.
      {16, "dhcp.name", Is::Equal, "kvrclient"},
      {16, "dhcp.vendor", Is::Equal, "kvr-vendor-1"},
      {16, "dhcp.params", Is::Prefix, "1,3,6"},
      {16, "dhcp6.name", Is::Equal, "client6.kvr.test"},
      {16, "dhcp6.vendor", Is::Equal, "kvr-six"},
      {16, "dhcp6.enterpriseid", Is::Equal, "4242"},
      {16, "http.useragent_list.0", Is::Equal, kUserAgent},
      {16, "http.useragent_list.1", Is::Absent, ""},
      {16, "host_name", Is::Absent, ""},
      {16, "best_name", Is::Equal, "kvrclient"},
      // The UPnP device's description; its name comes first of all.
      {17, "upnp.name", Is::Equal, "Kvr Media & Files"},
      {17, "upnp.make", Is::Equal, "Kvr Labs"},
      {17, "upnp.model", Is::Equal, "KM-2"},
      {17, "upnp.type_list.0", Is::Equal, "urn:schemas-upnp-org:device:Basic:1"},
      {17, "upnp.type_list.1", Is::Equal, "urn:schemas-upnp-org:device:MediaServer:1"},
      {17, "best_name", Is::Equal, "Kvr Media & Files"},
      {17, "host_name", Is::Equal, "upnp.kvr.test"},
  };
  expectLeaves(found, expected);
  // Every node carries its own hardware address and is up. The client's user
  // agent is its own: the web server that received it (the scanning machine)
  // does not show it. That machine may show the kit's own description fetches.
  for (int h : {1, 11, 12, 13, 14, 15, 16, 17}) {
    EXPECT_EQ(found.get(addressOf(h), "mac_address"), macOf(h));
    EXPECT_EQ(found.get(addressOf(h), "state"), "up");
    const auto node = found.leaves.find(addressOf(h));
    if (h == 16 || node == found.leaves.end()) continue;
    for (const auto& [path, value] : node->second) EXPECT_NE(value, kUserAgent) << path;
  }
}

// With rounds that go on (no round limit, a refresh of at most two minutes),
// a device that only spoke DHCP during the last interval, and so never
// answered the scan, is reported too: by its hardware address, with 0.0.0.0.
TEST_F(FullRound, ContinuousRoundsReportDevicesSeenOnlyInDhcpTraffic) {
  kvrtest::NetNs& server = addDhcpServer();
  kvrtest::NetNs& client = lab_->addPeer("client", 16, false);
  ASSERT_TRUE(waitUntil([&] { return listening(server, "u", 67); }, 15s)) << "dnsmasq did not come up";

  Findings found;
  ASSERT_NO_FATAL_FAILURE(runHost(kitConfig("\"discoveryround\": \"0\", \"discoveryinterval\": \"60000\""),
                                  [&] { client.spawn("for i in 1 2; do (" + kvrtest::udhcpcCommand() + "); sleep 1; done"); },
                                  true, &found));

  EXPECT_EQ(found.get("page1", "nodes_count"), "3");
  EXPECT_EQ(nodesOf(found), (std::vector<std::string>{"0.0.0.0", addressOf(1), addressOf(15)}));
  expectLeaves(found, {
                          {0, "mac_address", Is::Equal, macOf(16)},
                          {0, "address_list.1", Is::Absent, ""},
                          {0, "state", Is::Equal, "up"},
                          {0, "dhcp.name", Is::Equal, "kvrclient"},
                          {0, "dhcp.vendor", Is::Equal, "kvr-vendor-1"},
                          {0, "best_name", Is::Equal, "kvrclient"},
                          {15, "mac_address", Is::Equal, macOf(15)},
                          {15, "dhcp.params", Is::Absent, ""},
                      });
}

}  // namespace
