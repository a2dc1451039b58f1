// The engine with the base library's real scanner, only inside namespaces the
// test makes: a bridge with three peer namespaces whose kernels answer ARP and
// ping, and a tun device where no data-link scan is possible. The host program
// is run the same way.
#include <sys/stat.h>

#include <sstream>

#include "engine_harness.h"
#include "netns.h"
#include "scanlab.h"

namespace enginetest {
namespace {

using scanlab::macOf;

// The kit's page processor, keeping every round's model for the test.
class CapturingOutput : public kit::DiscoveryOutputProcessor {
 public:
  explicit CapturingOutput(const std::string& userAgent) : m_pages(userAgent) {}
  void process(const std::shared_ptr<kit::KitNetwork>& network, bool enrich, const std::string& accountId,
               const std::string& clientId, tarnwick::rawdata::OutputBuffer& out) override {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_models.push_back(network);
    }
    m_pages.process(network, enrich, accountId, clientId, out);
  }
  std::vector<kit::KitNetworkPtr> models() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_models;
  }

 private:
  kit::WexoKitOutputProcessor m_pages;
  std::mutex m_mutex;
  std::vector<kit::KitNetworkPtr> m_models;
};

// The base library's services, with the round's models kept for the test.
class CapturingServices : public kit::EngineServices {
 public:
  std::string selectDefaultInterface(HardwareAddressSet& local) override { return m_real->selectDefaultInterface(local); }
  std::optional<kit::InterfaceFacts> findInterface(const std::string& name) override {
    return m_real->findInterface(name);
  }
  std::shared_ptr<net::NetworkInterfaceDetails> getInterfaceDetails(const std::string& name) override {
    return m_real->getInterfaceDetails(name);
  }
  net::InetAddressPtr findDefaultGateway() override { return m_real->findDefaultGateway(); }
  net::InetAddressPtr lookupDnsServer() override { return m_real->lookupDnsServer(); }
  std::shared_ptr<kit::RoundScanner> createScanner(const net::InetNetworkPtr& network) override {
    return m_real->createScanner(network);
  }
  std::shared_ptr<kit::InternetCheck> startInternetCheck() override { return m_real->startInternetCheck(); }
  std::shared_ptr<kit::DhcpListener> createDhcpListener(const net::InetNetworkPtr& network,
                                                        const TimeStamp& lifetime) override {
    return m_real->createDhcpListener(network, lifetime);
  }
  std::shared_ptr<kit::UserAgentListener> createUserAgentListener(const std::string& name, uint32_t lifetime) override {
    return m_real->createUserAgentListener(name, lifetime);
  }
  std::shared_ptr<kit::RoundResolvers> createRoundResolvers(const net::InetNetworkPtr& network,
                                                            const std::string& community) override {
    return m_real->createRoundResolvers(network, community);
  }
  std::vector<std::shared_ptr<kit::DiscoveryOutputProcessor>> createOutputProcessors(
      const std::string& userAgent) override {
    m_output = std::make_shared<CapturingOutput>(userAgent);
    return {m_output};
  }

  std::vector<kit::KitNetworkPtr> models() { return m_output ? m_output->models() : std::vector<kit::KitNetworkPtr>{}; }

 private:
  std::shared_ptr<kit::EngineServices> m_real = kit::EngineServices::library();
  std::shared_ptr<CapturingOutput> m_output;
};

// Settings for a quick sweep of the bridge's network.
void setScan(const std::string& interface, const std::string& rounds) {
  auto& p = System::getProperties();
  p.setProperty("network.interface", interface);
  p.setProperty("rounds", rounds);
  scanlab::labProfile(p, "networkdiscovery.profile.data-link.");
}

void clearScan() {
  for (const char* key : {"network.interface", "rounds", "networkdiscovery.profile.data-link.rate",
                          "networkdiscovery.profile.data-link.retries", "networkdiscovery.profile.data-link.timeout",
                          "networkdiscovery.profile.data-link.round.interval"})
    System::getProperties().removeProperty(key);
}

// An API object whose engines use `services`, made and run on the calling
// thread (inside the namespace), with the kit's log lines recorded.
struct Kit {
  explicit Kit(std::shared_ptr<kit::EngineServices> services)
      : helper(kit::WexoKitHelper::makeTaskPool(), [services](kit::WexoKitHelper& owner) {
          return std::make_shared<kit::WexoKitEngine>(&owner, services);
        }) {
    helper.setEventHandler(&Journal::handler);
    Properties logs;
    logs.setProperty("tarnwick.wexo.kit.level", "DEBUG");
    LogManager::setConfiguration(logs);
    LogManager::setSink([](const std::string& line) { Journal::get().log(line); });
  }
  ~Kit() {
    helper.shutdown();
    LogManager::setSink(nullptr);
    Properties off;
    off.setProperty(".level", "OFF");
    LogManager::setConfiguration(off);
  }
  kit::WexoKitHelper helper;
};

class EngineNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override { Journal::get().clear(); }
  void TearDown() override { clearScan(); }
};

std::vector<std::string> roundEvents() {
  std::vector<std::string> out;
  for (const auto& t : Journal::get().texts()) {
    const auto at = t.find("{\"round\": ");
    if (at != std::string::npos) out.push_back(t.substr(at, t.size() - at - 1));
  }
  return out;
}

TEST_F(EngineNetnsTest, RoundOverABridgeFindsEveryPeerWithinItsTimings) {
  KVR_REQUIRE_NETNS();
  scanlab::Lab lab("10.77.0.1/24");
  for (int i = 1; i <= 3; ++i) lab.addPeer("10.77.0." + std::to_string(10 + i) + "/24");
  setScan("br0", "1");
  auto services = std::make_shared<CapturingServices>();
  ASSERT_TRUE(scanlab::inNamespace(lab.scan, [&] {
    Kit kit(services);
    kit.helper.start();
    Journal::get().waitForReply("\"terminated\"", 0, std::chrono::seconds(60));
  }));

  ASSERT_EQ(services->models().size(), 1u);
  const auto model = services->models()[0];
  std::vector<std::string> found;
  for (const auto& [hw, device] : model->m_devices) found.push_back(device->describe());
  // This machine answers on the network too; its device is part of the round.
  EXPECT_EQ(found, (std::vector<std::string>{"10.77.0.1 (" + macOf(1) + ")", "10.77.0.11 (" + macOf(2) + ")", "10.77.0.12 (" + macOf(3) + ")",
                                             "10.77.0.13 (" + macOf(4) + ")"}));
  EXPECT_EQ(model->m_interfaceName, "br0");
  EXPECT_EQ(model->interfaceHardwareAddressText(), macOf(1));

  std::vector<std::string> expected{"{\"round\": \"1/1\",\"state\":\"started\",\"progress\":0}"};
  for (int p = 10; p <= 90; p += 10)
    expected.push_back("{\"round\": \"1/1\",\"state\":\"discovering\",\"progress\":" + std::to_string(p) + "}");
  auto events = roundEvents();
  ASSERT_EQ(events.size(), expected.size() + 1);  // one page for a handful of nodes
  const std::string page = events.back();
  events.pop_back();
  EXPECT_EQ(events, expected);
  EXPECT_EQ(page.rfind("{\"round\": \"1/1\",\"state\":\"completed\",\"progress\":100,\"discoverydata\":{", 0), 0u)
      << page;
  for (int i = 2; i <= 4; ++i) EXPECT_NE(page.find("\"mac_address\": \"" + macOf(i) + "\""), std::string::npos) << page;
  EXPECT_EQ(Journal::get().texts().back(), engineState("terminated"));
  // At least the 10 s every round waits for slow devices; how fast a sweep is
  // is the scanner benchmark's business.
  EXPECT_GE(model->m_duration, TimeStamp::fromSeconds(10));
}

TEST_F(EngineNetnsTest, StopNeverCallsBackAfterTheEnd) {
  KVR_REQUIRE_NETNS();
  scanlab::Lab lab("10.77.1.1/24");
  lab.addPeer("10.77.1.11/24");
  setScan("br0", "0");
  ASSERT_TRUE(scanlab::inNamespace(lab.scan, [&] {
    Kit kit(kit::EngineServices::library());
    kit.helper.start();
    Journal::get().waitForReply("\"discovering\"");
    kit.helper.stop();
    Journal::get().waitForReply("\"terminated\"");
  }));
  // The peer keeps answering and the scanner was watching: nothing more comes.
  const size_t replies = Journal::get().replies().size();
  lab.peers[0]->exec("ping -c 3 -i 0.2 10.77.1.1 >/dev/null 2>&1");
  EXPECT_EQ(Journal::get().replies().size(), replies);
  EXPECT_EQ(Journal::get().texts().back(), engineState("terminated"));
  for (const auto& t : roundEvents()) EXPECT_EQ(t.find("completed"), std::string::npos) << t;
}

TEST_F(EngineNetnsTest, TunDeviceCannotBeScannedOnTheDataLinkLayer) {
  KVR_REQUIRE_NETNS();
  struct stat st;
  if (::stat("/dev/net/tun", &st) != 0) GTEST_SKIP() << "no /dev/net/tun";
  kvrtest::NetNs ns("tun");
  ns.must("ip tuntap add dev tun0 mode tun && ip addr add 10.78.0.1/24 dev tun0 && ip link set tun0 up");
  setScan("tun0", "0");
  ASSERT_TRUE(scanlab::inNamespace(ns, [&] {
    Kit kit(kit::EngineServices::library());
    kit.helper.start();
    Journal::get().waitForLog("Unable to discover ethernet network 10.78.0.0/24 since it's not active");
    kit.helper.stop();
    Journal::get().waitForReply("\"terminated\"");
  }));
  // No round ran, so there is no round event.
  EXPECT_EQ(Journal::get().texts(), (std::vector<std::string>{engineState("started"), engineState("terminated")}));
}

// The host program loaded with the kit, run inside the namespace like a user
// would, prints the round's replies as they come.
TEST(HostInNamespace, RoundRepliesArePrinted) {
  KVR_REQUIRE_NETNS();
  scanlab::Lab lab("10.77.2.1/24");
  for (int i = 1; i <= 3; ++i) lab.addPeer("10.77.2." + std::to_string(10 + i) + "/24");
  const std::string json =
      "{\"networkinterface\":\"br0\",\"discoveryround\":\"1\",\"wexokit\":{\"networkdiscovery\":{\"profile\":"
      "{\"data-link\":{\"rate\":\"2000\",\"retries\":\"1\",\"timeout\":\"300\"}}}}}";
  std::string out;
  const int rc = lab.scan.exec(std::string(WEXOKIT_HOST) + " --lib " + WEXOKIT_LIBRARY + " json '" + json +
                                   "' start wait 13000 quit",
                               &out);
  ASSERT_EQ(rc, 0) << out;
  // Each reply in the order it came; a page spans several lines.
  std::vector<std::string> expected{
      "{ \"type\":\"configure\",\"statusCode\":0,\"status\":\"OK\"}", engineState("started"),
      discovery("{\"round\": \"1/1\",\"state\":\"started\",\"progress\":0}")};
  for (int p = 10; p <= 90; p += 10)
    expected.push_back(discovery("{\"round\": \"1/1\",\"state\":\"discovering\",\"progress\":" + std::to_string(p) + "}"));
  expected.push_back("{ \"type\":\"discovery\",\"statusCode\":0,\"status\":\"OK\",\"result\":{\"round\": "
                     "\"1/1\",\"state\":\"completed\",\"progress\":100,\"discoverydata\":{");
  size_t at = 0;
  for (const auto& e : expected) {
    const size_t found = out.find(e + "\n", at);
    ASSERT_NE(found, std::string::npos) << e << "\n" << out;
    at = found + e.size();
  }
  const std::string page = out.substr(at);
  for (int i = 2; i <= 4; ++i) {
    EXPECT_NE(page.find("\"mac_address\": \"" + macOf(i) + "\""), std::string::npos) << out;
    EXPECT_NE(page.find("\"10.77.2.1" + std::to_string(i - 1) + "\""), std::string::npos) << out;
  }
  const std::string last = engineState("terminated") + "\n";
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), last.size())), last) << out;
}

}  // namespace
}  // namespace enginetest
