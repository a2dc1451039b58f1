// What a round collects: devices from the scanner's reports, late nodes
// between rounds, the continuous-mode feed, DHCP-only devices; and the
// interface checks with their reporting rule.
#include "engine_harness.h"

namespace enginetest {
namespace {

std::vector<std::string> resolved(FakeServices& services) {
  std::lock_guard<std::mutex> g(services.resolvers().mutex);
  return services.resolvers().resolved;
}

std::vector<std::string> nodeTexts(const std::vector<InetNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.toString());
  return out;
}

TEST_F(EngineTest, ReportsBecomeOneDevicePerHardwareAddress) {
  start();
  finishRound(1, {node("10.1.2.7", "02:00:00:00:00:07"), node("10.1.2.7", "02:00:00:00:00:07"),
                  node("10.1.2.8", "02:00:00:00:00:07"), node("10.1.2.9", "02:00:00:00:00:09"),
                  node("10.1.2.254", "02:00:00:00:00:fe"), node("10.1.2.10", ""),
                  node("", "02:00:00:00:00:0a")});
  ASSERT_EQ(m_services->models().size(), 1u);
  const auto model = m_services->models()[0];
  ASSERT_EQ(model->m_devices.size(), 3u);
  const auto d7 = model->findDevice(mac("02:00:00:00:00:07"));
  ASSERT_TRUE(d7);
  EXPECT_EQ(d7->describe(), "10.1.2.7+ (02:00:00:00:00:07) (host-10.1.2.7)");
  // The same report twice asks the resolvers once; a second address asks again.
  EXPECT_EQ(resolved(*m_services), (std::vector<std::string>{"10.1.2.7", "10.1.2.8", "10.1.2.9", "10.1.2.254"}));
  EXPECT_EQ(Journal::get().countLog("Device up: "), 4u);
  // The round's model as the output sees it.
  EXPECT_EQ(model->m_network->toString(), "10.1.2.0/24");
  EXPECT_EQ(model->m_interfaceName, "eth0");
  EXPECT_EQ(model->interfaceHardwareAddressText(), "02:00:00:00:00:01");
  EXPECT_EQ(model->m_gateway->toString(), "10.1.2.254");
  ASSERT_TRUE(model->m_gatewayHardwareAddress);
  EXPECT_EQ(model->m_gatewayHardwareAddress->toString(), "02:00:00:00:00:FE");
  EXPECT_EQ(model->m_dnsServer->toString(), "10.1.2.53");
  EXPECT_TRUE(model->m_internetInfo.valid);
  EXPECT_EQ(model->m_duration, TimeStamp::fromSeconds(10));
  std::lock_guard<std::mutex> g(m_services->resolvers().mutex);
  EXPECT_EQ(m_services->resolvers().shutdowns, 1);
  EXPECT_EQ(m_services->resolvers().awaits, 1);
}

TEST_F(EngineTest, UserAgentSnifferStartsWithTheNextRoundAndStays) {
  set("refresh.interval", "20000");
  start();
  finishRound(1, {node("10.1.2.7", "02:00:00:00:00:07")});
  EXPECT_TRUE(m_services->sniffers().empty());
  EXPECT_FALSE(m_services->models()[0]->findDevice(mac("02:00:00:00:00:07"))->m_userAgents);
  set("networkdiscovery.httpuseragent.enabled", "true");
  set("networkdiscovery.httpuseragent.cachelifetime", "600");
  advance(10000);
  finishRound(2, {node("10.1.2.7", "02:00:00:00:00:07")});
  set("networkdiscovery.httpuseragent.enabled", "false");
  advance(10000);
  finishRound(3);
  EXPECT_EQ(m_services->sniffers(), (std::vector<std::string>{"eth0 600"}));
  EXPECT_TRUE(m_services->models()[1]->findDevice(mac("02:00:00:00:00:07"))->m_userAgents);
  EXPECT_EQ(Journal::get().countLog("HUA Cache Size: 7"), 2u);
}

TEST_F(EngineTest, InternetCheckIsCachedWhileValid) {
  set("refresh.interval", "20000");
  start();
  finishRound(1);
  advance(10000);
  finishRound(2);
  EXPECT_EQ(m_services->internetChecks(), 1);
  EXPECT_GE(Journal::get().countLog("Internet info cached: 1 - Example Net."), 1u);
}

// Continuous mode (no round limit, interval up to 120 s): the last round's
// devices seed the new scanner, a node seen between rounds starts a round at
// once and is forced into it, and DHCP-only clients become devices.
TEST_F(EngineTest, ContinuousModeCarriesDevicesAndLateNodesIntoTheNextRound) {
  m_services->setDhcpSeen({mac("02:00:00:00:00:30"), mac("DE:AD:C0:DE:CA:FE"), mac("02:00:00:00:00:07")});
  start();
  ASSERT_TRUE(engine()->isContinuous());
  finishRound(1, {node("10.1.2.7", "02:00:00:00:00:07"), node("10.1.2.254", "02:00:00:00:00:fe"),
                  node("192.168.9.9", "02:00:00:00:00:08")});
  const TimeStamp handled = now();
  auto s1 = m_services->scanner(1);
  ASSERT_TRUE(s1);
  s1->nodeUp(node("10.1.2.20", "02:00:00:00:00:20"));
  s1->nodeUp(node("10.1.2.21", "02:00:00:00:00:20"));  // the first report of a device stays
  s1->nodeUp(node("10.1.2.1", "02:00:00:00:00:01"));   // this machine itself
  Journal::get().waitForLog("Device UP outside discovery: 10.1.2.20 (02:00:00:00:00:20)");

  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->created(), handled);  // at once, not at the due time
  s2->listener();                     // started, its known nodes given
  // Seeded with the last round's devices, without the gateway's address and
  // without addresses outside the network.
  EXPECT_EQ(nodeTexts(s2->known()), (std::vector<std::string>{"10.1.2.7 (02:00:00:00:00:07)"}));
  Journal::get().waitForLog("Forcing late node 10.1.2.20 (02:00:00:00:00:20)...");
  EXPECT_EQ(Journal::get().countLog("Forcing late node"), 1u);
  finishRound(2);

  ASSERT_EQ(m_services->models().size(), 2u);
  const auto first = m_services->models()[0];
  const auto second = m_services->models()[1];
  const auto late = second->findDevice(mac("02:00:00:00:00:20"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->describe(), "10.1.2.20 (02:00:00:00:00:20) (host-10.1.2.20)");
  EXPECT_FALSE(second->findDevice(mac("02:00:00:00:00:01")));
  // DHCP-only clients are devices at 0.0.0.0; the placeholder address is not one.
  const auto dhcpOnly = first->findDevice(mac("02:00:00:00:00:30"));
  ASSERT_TRUE(dhcpOnly);
  EXPECT_EQ(dhcpOnly->firstAddress()->toString(), "0.0.0.0");
  EXPECT_FALSE(first->findDevice(mac("DE:AD:C0:DE:CA:FE")));
  EXPECT_EQ(first->findDevice(mac("02:00:00:00:00:07"))->getAddresses().size(), 1u);
}

TEST_F(EngineTest, LateNodeOutsideContinuousModeOnlyStartsTheRound) {
  set("rounds", "2");
  start();
  finishRound(1, {node("10.1.2.7", "02:00:00:00:00:07")});
  m_services->scanner(1)->nodeUp(node("10.1.2.20", "02:00:00:00:00:20"));
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(s2->known().empty());
  s2->runRound();
  advance(10000);
  Journal::get().waitForReply("\"terminated\"");
  ASSERT_EQ(m_services->models().size(), 2u);
  EXPECT_TRUE(m_services->models()[1]->m_devices.empty());
  EXPECT_EQ(Journal::get().countLog("Forcing late node"), 0u);
}

TEST_F(EngineTest, ReportsOfAReplacedScannerAreIgnored) {
  set("refresh.interval", "20000");
  start();
  finishRound(1);
  advance(10000);
  auto s1 = m_services->scanner(1);
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s1 && s2);
  s2->listener();  // round 2 is under way
  // Round 1's completion goes to the host through the delivery worker, which
  // may still hold it: the count is taken once it has arrived.
  Journal::get().waitForReply("{\"round\": \"1\",\"state\":\"completed\"");
  const size_t replies = Journal::get().replies().size();
  s1->nodeUp(node("10.1.2.7", "02:00:00:00:00:07"));
  s1->fail("old scanner");
  s1->listener().discoveryRoundStarted(*s1);
  s1->listener().discoveryProgress(*s1, 50);
  s1->listener().discoveryRoundCompleted(*s1, 0);
  settle();
  EXPECT_EQ(Journal::get().replies().size(), replies);
  finishRound(2);
  ASSERT_EQ(m_services->models().size(), 2u);
  EXPECT_TRUE(m_services->models()[1]->m_devices.empty());
  EXPECT_TRUE(s1->waitForStop());  // shut down before round 2 was set up
}

// A named interface that cannot be used: a failed event at once and every
// interval, never a round.
struct InterfaceCase {
  const char* name;
  const char* interface;
  const char* address;  // "" none; null: the interface does not exist
  const char* network;
  const char* error;
};

class InterfaceProblemTest : public EngineTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(InterfaceProblemTest, ReportedEveryIntervalWithoutARound) {
  const InterfaceCase& c = GetParam();
  set("network.interface", c.interface);
  set("refresh.interval", "30000");
  if (c.address) m_services->addInterface(c.interface, "02:00:00:00:00:03", c.address, c.network);
  start();
  const std::string failed =
      discovery(std::string("{\"round\": \"0\",\"state\":\"failed\",\"progress\":0,\"error\":\"") + c.error + "\"}", true);
  const int first = Journal::get().waitForReply("\"failed\"");
  EXPECT_EQ(Journal::get().texts()[first], failed);
  Journal::get().waitForLog("in kit loop...", 2);
  advance(29999);
  settle();
  EXPECT_EQ(Journal::get().replies().size(), size_t(first + 1));
  advance(1);
  const int second = Journal::get().waitForReply("\"failed\"", first + 1);
  EXPECT_EQ(Journal::get().texts()[second], failed);
  EXPECT_EQ(m_services->scannerCount(), 0u);
  EXPECT_EQ(engine()->getRoundCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, InterfaceProblemTest,
    ::testing::Values(
        InterfaceCase{"Missing", "eth9", nullptr, nullptr, "Unable to find network interface eth9 since it's not active"},
        InterfaceCase{"QuotedName", "eth\"9\\", nullptr, nullptr,
                      "Unable to find network interface eth\\\"9\\\\ since it's not active"},
        InterfaceCase{"NoAddress", "eth3", "", "", "Network interface eth3 has not an active network address"},
        InterfaceCase{"LinkLocal", "eth4", "169.254.7.7", "169.254.0.0/16",
                      "Network interface 169.254.0.0/16 is Link local Address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, DefaultInterfaceReportsOnlyTheSecondProblemInARow) {
  set("refresh.interval", "30000");
  m_services->setDefaultInterface("");
  start();
  // The first problem is re-selected at once, silently; the second is reported.
  const int first = Journal::get().waitForReply("\"failed\"");
  EXPECT_EQ(Journal::get().texts()[first],
            discovery("{\"round\": \"0\",\"state\":\"failed\",\"progress\":0,\"error\":\"Unable to find a valid "
                      "network interface!\"}",
                      true));
  EXPECT_EQ(m_services->selections(), 2);  // at construction and for the second pass
  // Once the interface is back, the next try scans it.
  m_services->setDefaultInterface("eth0");
  advance(30000);
  EXPECT_TRUE(m_services->scanner(1));
  const auto texts = Journal::get().texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find("\"failed\"") != std::string::npos; }),
            1);
}

TEST_F(EngineTest, GatewayChangeSelectsAgainWithoutAnEvent) {
  set("refresh.interval", "30000");
  start();
  finishRound(1);
  const int selections = m_services->selections();
  m_services->setGateway("10.1.2.253");
  advance(20000);  // due: a new gateway, selected again and scanned at once
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->created(), now());
  EXPECT_EQ(m_services->selections(), selections + 1);
  for (const auto& t : Journal::get().texts()) EXPECT_EQ(t.find("\"failed\""), std::string::npos) << t;
  finishRound(2);
  EXPECT_EQ(m_services->models().back()->m_gateway->toString(), "10.1.2.253");
}

TEST_F(EngineTest, NewNetworkOnTheInterfaceStartsOverOnIt) {
  set("network.interface", "eth0");
  set("refresh.interval", "30000");
  start();
  finishRound(1);
  auto s1 = m_services->scanner(1);
  m_services->addInterface("eth0", "02:00:00:00:00:01", "10.1.3.1", "10.1.3.0/24");
  advance(20000);
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s1 && s2);
  Journal::get().waitForLog("Network interface eth0 changed address to: 10.1.3.0/24");
  EXPECT_TRUE(s1->waitForStop());
  finishRound(2, {node("10.1.3.7", "02:00:00:00:00:07")});
  EXPECT_EQ(m_services->models().back()->m_network->toString(), "10.1.3.0/24");
  EXPECT_EQ(m_services->models().back()->m_devices.size(), 1u);
}

TEST_F(EngineTest, ScannerAboveTheDataLinkLayerRetriesAnIntervalLater) {
  set("refresh.interval", "30000");
  m_services->setLayer(kit::RoundScanner::NETWORK_LAYER);
  start();
  auto s1 = m_services->scanner(1);
  ASSERT_TRUE(s1);
  Journal::get().waitForLog("Unable to discover ethernet network 10.1.2.0/24 since it's not active");
  EXPECT_TRUE(s1->waitForStop());
  EXPECT_FALSE(s1->started());
  m_services->setLayer(kit::RoundScanner::DATA_LINK_LAYER);
  auto s2 = nextScannerAfter(30000);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->created() - s1->created(), TimeStamp::fromSeconds(30));
  // Only the engine's own replies: no round event for a scanner that could not run.
  EXPECT_EQ(Journal::get().texts(), (std::vector<std::string>{engineState("started")}));
  s2->listener();
  EXPECT_EQ(engine()->getRoundCount(), 1u);
}

}  // namespace
}  // namespace enginetest
