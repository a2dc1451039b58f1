// Stand-ins for everything the engine reaches outside itself: a scanner the
// test drives by hand, interfaces and routes the test writes, resolvers and
// passive listeners that record what they are asked, and an output processor
// that writes the pages the test wants. Nothing here touches a network.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick/base/Exception.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/wexo/kit/EngineServices.h"
#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"

namespace enginetest {

namespace kit = tarnwick::wexo::kit;
namespace net = tarnwick::net;
using tarnwick::base::TimeStamp;
using tarnwick::discovery::InetNode;

// FakeServices is the hub: the engine asks it for interfaces, the gateway, scanners, listeners and
// output processors, and the test changes the answers through its setters. A scanner made for the
// engine is also kept for the test, which waits for it by number, then for its start, and plays
// the network through the listener the engine gave it. What comes out is read back from the
// recorded resolver calls and from the network models the output processor was handed. Engine and
// test run on different threads, so recorded state sits behind a mutex, and the waits use
// condition variables with a real-time limit.
inline net::InetAddressPtr ip(const std::string& text) { return net::InetAddress::parse(text); }
inline net::HardwareAddressPtr mac(const std::string& text) { return net::HardwareAddress::parse(text); }
inline InetNode node(const std::string& address, const std::string& hardware) {
  return InetNode(address.empty() ? nullptr : ip(address), hardware.empty() ? nullptr : mac(hardware));
}

// Waits (bounded, real time) until pred holds under the mutex.
template <class Pred>
bool waitUntil(std::mutex& m, std::condition_variable& cv, Pred pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The lock is released again on return, so a caller that wants to read what it waited for has to
  // lock once more. pred runs with m held and must not lock it itself. The limit counts real time,
  // so a manual clock that stands still cannot block the wait for ever.
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, limit, pred);
}

// Driven from two sides: the engine configures, starts and stops it, while the test sends the
// reports. It produces no event by itself, so a round goes on only as far as the test takes it.
class FakeScanner : public kit::RoundScanner {
 public:
  FakeScanner(int layer, TimeStamp created, std::string startFailure = {})
      : m_layer(layer), m_created(created), m_startFailure(std::move(startFailure)) {}

  int getLayer() const override { return m_layer; }
  void loadProfile(const tarnwick::system::Properties& properties, const std::string& prefix) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Keeps the one profile value the tests can ask for, read as prefix followed by
    // "round.interval"; an unset property is recorded as an empty string.
    m_profileRoundInterval = properties.getPropertyWithDefault(prefix + "round.interval", "");
  }
  void addKnownNode(const InetNode& n) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_known.push_back(n);
  }
  void start(Listener* listener) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Thrown before the listener is stored, so after a failed start started() still answers false.
    if (!m_startFailure.empty()) TARNWICK_THROW(tarnwick::base::RuntimeException, m_startFailure);
    m_listener = listener;
    m_cv.notify_all();
  }
  void stop() override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Only counts. The listener stays set, which lets a test send reports from a scanner the
    // engine has already replaced and check that they are ignored.
    ++m_stops;
    m_cv.notify_all();
  }
  // Answers at once that the scanner has ended, whatever time limit is passed, so the engine is
  // not held up here.
  bool awaitTermination(const TimeStamp&) override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_awaits;
    return true;
  }

  // Waits until the engine has started the scanner; its listener.
  Listener& listener() {
    EXPECT_TRUE(waitUntil(m_mutex, m_cv, [&] { return m_listener != nullptr; })) << "scanner never started";
    // Locked only to read the pointer. The callbacks are then made without m_mutex, so the engine
    // may call back into stop() or addKnownNode() from inside one without a deadlock.
    std::lock_guard<std::mutex> g(m_mutex);
    return *m_listener;
  }
  // The usual successful round: started, progress at every tenth, completed.
  void runRound(const std::vector<InetNode>& nodes = {}) {
    Listener& l = listener();
    l.discoveryRoundStarted(*this);
    for (const auto& n : nodes) l.discoveryInetNodeUp(*this, n, TimeStamp::now());
    // Eleven calls: 0, 10, 20 and so on up to 100.
    for (unsigned p = 0; p <= 100; p += 10) l.discoveryProgress(*this, p);
    // The count is that of the reports, not of distinct devices: a list of seven nodes in which
    // one hardware address comes three times still completes with 7.
    l.discoveryRoundCompleted(*this, static_cast<unsigned>(nodes.size()));
  }
  // Waits for the start first, so a test can call it as soon as it holds the scanner. The report
  // carries the time of the current clock.
  void nodeUp(const InetNode& n) { listener().discoveryInetNodeUp(*this, n, TimeStamp::now()); }
  void fail(const std::string& error) { listener().discoveryRoundFailed(*this, error); }

  TimeStamp created() const { return m_created; }
  bool started() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_listener != nullptr;
  }
  int stops() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_stops;
  }
  // Waits until the engine has stopped the scanner at least once: the engine
  // logs why before it releases the scanner, so a log line alone is too early.
  bool waitForStop() { return waitUntil(m_mutex, m_cv, [&] { return m_stops >= 1; }); }
  std::vector<InetNode> known() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_known;
  }
  std::string profileRoundInterval() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_profileRoundInterval;
  }

 private:
  int m_layer;
  TimeStamp m_created;
  std::string m_startFailure;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // Null until a start succeeds, which is what listener() waits for and started() tests. Not
  // owned.
  Listener* m_listener = nullptr;
  std::vector<InetNode> m_known;
  std::string m_profileRoundInterval;
  int m_stops = 0;
  int m_awaits = 0;
};

// What the per-round resolvers were asked, across all rounds.
struct ResolverLog {
  // Taken directly by tests that read the fields below, as well as by each FakeResolvers. The
  // fields add up over the rounds and are not reset between them.
  std::mutex mutex;
  std::vector<std::string> resolved;  // address texts in order
  int shutdowns = 0;
  int awaits = 0;
};

// Holds no state of its own: the object made for each round writes into the one log of
// FakeServices, which therefore has to outlive it.
class FakeResolvers : public kit::RoundResolvers {
 public:
  explicit FakeResolvers(ResolverLog& log) : m_log(log) {}
  void resolve(const net::InetAddressPtr& address) override {
    std::lock_guard<std::mutex> g(m_log.mutex);
    m_log.resolved.push_back(address->toString());
  }
  void shutdown() override {
    std::lock_guard<std::mutex> g(m_log.mutex);
    ++m_log.shutdowns;
  }
  void awaitTermination() override {
    std::lock_guard<std::mutex> g(m_log.mutex);
    ++m_log.awaits;
  }
  void collect(kit::Device& device, const net::InetAddressPtr& address) override {
    device.m_name = "host-" + address->toString();
  }

 private:
  ResolverLog& m_log;
};

class FakeDhcp : public kit::DhcpListener {
 public:
  explicit FakeDhcp(std::vector<net::HardwareAddressPtr> seen) : m_seen(std::move(seen)) {}
  // Ignores the time asked for, so the same clients are seen again in each round.
  std::vector<net::HardwareAddressPtr> seenSince(const TimeStamp&) override { return m_seen; }
  void collect(kit::Device&, const net::HardwareAddressPtr&) override {}
  void shutdown() override {}
  void awaitTermination() override {}

 private:
  std::vector<net::HardwareAddressPtr> m_seen;
};

class FakeUserAgents : public kit::UserAgentListener {
 public:
  void collect(kit::Device& device, const net::HardwareAddressPtr&, const net::InetAddressPtr&) override {
    // An empty list, but not null: that is how a test tells a device the sniffer was asked about
    // from one it was not.
    device.m_userAgents = std::make_shared<std::vector<net::HttpUserAgentInfoPtr>>();
  }
  // A fixed figure that the tests look for in the engine's log line about the cache size.
  unsigned long getCacheSize() const override { return 7; }
  void shutdown() override {}
  void awaitTermination() override {}
};

class FakeCheck : public kit::InternetCheck {
 public:
  explicit FakeCheck(net::InternetInfo info) : m_info(std::move(info)) {}
  void getResult(net::InternetInfo& info) override { info = m_info; }

 private:
  net::InternetInfo m_info;
};

// Writes the configured pages; with failAfter >= 0 it throws after that many.
class FakeOutput : public kit::DiscoveryOutputProcessor {
 public:
  struct Config {
    std::vector<std::string> pages;
    // -1 turns the failure off. 0 fails before the first page, and a value above the number of
    // pages has no effect.
    int failAfter = -1;
  };
  // The references lead to members of FakeServices, mutex included, so setPages() also reaches
  // processors that already exist.
  FakeOutput(Config& config, std::mutex& mutex, std::vector<kit::KitNetworkPtr>& seen)
      : m_config(config), m_mutex(mutex), m_seen(seen) {}
  void process(const std::shared_ptr<kit::KitNetwork>& network, bool, const std::string&, const std::string&,
               tarnwick::rawdata::OutputBuffer& out) override {
    Config config;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      // Recorded before a page is written, so models() also lists a network whose output then
      // fails.
      m_seen.push_back(network);
      // Copied so that the pages are written, and the exception thrown, without holding the mutex
      // of the services.
      config = m_config;
    }
    int n = 0;
    for (const auto& page : config.pages) {
      // With three pages and failAfter 1, the first page is written as n goes from 0 to 1, and the
      // second pass finds 1 and throws.
      if (n++ == config.failAfter) TARNWICK_THROW(tarnwick::base::IOException, "page writer broke");
      out.writeLengthPrefixed(tarnwick::rawdata::ReadBuffer(page.data(), static_cast<uint32_t>(page.size())));
    }
    // Covers a failure after the last page, which the loop cannot reach: with three pages and
    // failAfter 3, n becomes 3 only once the loop is done.
    if (n == config.failAfter) TARNWICK_THROW(tarnwick::base::IOException, "page writer broke");
  }

 private:
  Config& m_config;
  std::mutex& m_mutex;
  std::vector<kit::KitNetworkPtr>& m_seen;
};

// The machine as the test describes it. Every scanner made is kept, with the
// clock's time of its creation.
class FakeServices : public kit::EngineServices {
 public:
  FakeServices() {
    // The starting machine: one usable interface, with the gateway below inside its network.
    addInterface("eth0", "02:00:00:00:00:01", "10.1.2.1", "10.1.2.0/24");
    m_gateway = ip("10.1.2.254");
  }

  void addInterface(const std::string& name, const std::string& hw, const std::string& address,
                    const std::string& network) {
    std::lock_guard<std::mutex> g(m_mutex);
    kit::InterfaceFacts facts{name, hw.empty() ? nullptr : mac(hw), std::nullopt};
    // Without an address the interface exists but has no IPv4 entry, and network is not parsed, so
    // it may be empty too.
    if (!address.empty()) facts.ipv4 = net::InterfaceAddress(ip(address), net::InetNetwork::parse(network));
    // A known name is replaced, which is how a test moves a running interface to another network.
    m_interfaces[name] = facts;
  }
  void removeInterface(const std::string& name) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_interfaces.erase(name);
  }
  void setDefaultInterface(const std::string& name) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_default = name;
  }
  void setGateway(const std::string& address) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_gateway = address.empty() ? nullptr : ip(address);
  }
  void setLayer(int layer) {
    std::lock_guard<std::mutex> g(m_mutex);
    // Applies to scanners made from now on; those already made keep the layer they were given.
    m_layer = layer;
  }
  void setDhcpSeen(std::vector<net::HardwareAddressPtr> seen) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_dhcpSeen = std::move(seen);
  }
  void failScannerCreation(const std::string& message) {
    std::lock_guard<std::mutex> g(m_mutex);
    // An empty message lets creation succeed again.
    m_scannerFailure = message;
  }
  // With a message, the scanners made from now on cannot start.
  void failScannerStart(const std::string& message) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_scannerStartFailure = message;
  }
  // With a message, the gateway look-up throws it.
  void failGatewayLookup(const std::string& message) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_gatewayFailure = message;
  }
  void setPages(std::vector<std::string> pages, int failAfter = -1) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_output.pages = std::move(pages);
    m_output.failAfter = failAfter;
  }

  // The n-th scanner (1-based), waiting for it (bounded).
  std::shared_ptr<FakeScanner> scanner(size_t n) {
    std::shared_ptr<FakeScanner> s;
    if (waitUntil(m_mutex, m_cv, [&] { return m_scanners.size() >= n; })) {
      // waitUntil has given up the lock, so it is taken again; the list only grows, so entry n is
      // still there.
      std::lock_guard<std::mutex> g(m_mutex);
      s = m_scanners[n - 1];
    }
    EXPECT_TRUE(s) << "scanner " << n << " never made";
    return s;
  }
  size_t scannerCount() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_scanners.size();
  }
  int internetChecks() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_internetChecks;
  }
  // "interface lifetime" of every user-agent sniffer made.
  std::vector<std::string> sniffers() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_sniffers;
  }
  int selections() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_selections;
  }
  // The models the output processor was given.
  std::vector<kit::KitNetworkPtr> models() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_models;
  }
  // Handed out without a lock because the log has its own mutex, which the caller takes.
  ResolverLog& resolvers() { return m_resolverLog; }

  // EngineServices
  std::string selectDefaultInterface(HardwareAddressSet& local) override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_selections;
    // Gathers the hardware address of each interface that has one, not just the default's, and
    // does so even when the default name is empty.
    for (const auto& [name, facts] : m_interfaces)
      if (facts.hardwareAddress) local.insert(facts.hardwareAddress);
    return m_default;
  }
  std::optional<kit::InterfaceFacts> findInterface(const std::string& name) override {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_interfaces.find(name);
    if (it == m_interfaces.end()) return std::nullopt;
    // A copy, so a later addInterface() shows only when the engine asks again.
    return it->second;
  }
  std::shared_ptr<net::NetworkInterfaceDetails> getInterfaceDetails(const std::string&) override { return nullptr; }
  net::InetAddressPtr findDefaultGateway() override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_gatewayFailure.empty()) TARNWICK_THROW(tarnwick::base::IOException, m_gatewayFailure);
    return m_gateway;
  }
  net::InetAddressPtr lookupDnsServer() override { return ip("10.1.2.53"); }
  std::shared_ptr<kit::RoundScanner> createScanner(const net::InetNetworkPtr&) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Thrown before anything is stored, so a failed creation does not raise scannerCount(). A
    // scanner that fails only at its start is counted.
    if (!m_scannerFailure.empty()) TARNWICK_THROW(tarnwick::base::IOException, m_scannerFailure);
    auto s = std::make_shared<FakeScanner>(m_layer, TimeStamp::now(), m_scannerStartFailure);
    m_scanners.push_back(s);
    // Wakes a test waiting in scanner(n).
    m_cv.notify_all();
    return s;
  }
  std::shared_ptr<kit::InternetCheck> startInternetCheck() override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Counted per check started, so a test can tell that a later round used the cached result.
    ++m_internetChecks;
    net::InternetInfo info;
    info.valid = true;
    info.organization = "Example Net";
    return std::make_shared<FakeCheck>(info);
  }
  std::shared_ptr<kit::DhcpListener> createDhcpListener(const net::InetNetworkPtr&, const TimeStamp&) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Takes the list as it is now; setDhcpSeen() does not change a listener already made.
    return std::make_shared<FakeDhcp>(m_dhcpSeen);
  }
  std::shared_ptr<kit::UserAgentListener> createUserAgentListener(const std::string& name, uint32_t lifetime) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_sniffers.push_back(name + " " + std::to_string(lifetime));
    return std::make_shared<FakeUserAgents>();
  }
  std::shared_ptr<kit::RoundResolvers> createRoundResolvers(const net::InetNetworkPtr&, const std::string&) override {
    return std::make_shared<FakeResolvers>(m_resolverLog);
  }
  std::vector<std::shared_ptr<kit::DiscoveryOutputProcessor>> createOutputProcessors(const std::string&) override {
    return {std::make_shared<FakeOutput>(m_output, m_mutex, m_models)};
  }

 private:
  // Guards the members below except the resolver log, and is shared with the output processors.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, kit::InterfaceFacts> m_interfaces;
  std::string m_default = "eth0";
  net::InetAddressPtr m_gateway;
  int m_layer = kit::RoundScanner::DATA_LINK_LAYER;
  std::vector<net::HardwareAddressPtr> m_dhcpSeen;
  std::string m_scannerFailure;
  std::string m_gatewayFailure;
  std::string m_scannerStartFailure;
  FakeOutput::Config m_output;
  std::vector<kit::KitNetworkPtr> m_models;
  // Shared ownership keeps each scanner usable by the test after the engine has let go of it.
  std::vector<std::shared_ptr<FakeScanner>> m_scanners;
  ResolverLog m_resolverLog;
  std::vector<std::string> m_sniffers;
  int m_internetChecks = 0;
  int m_selections = 0;
};

}  // namespace enginetest
