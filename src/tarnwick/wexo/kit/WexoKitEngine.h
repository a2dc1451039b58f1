// WexoKitEngine: the kit's discovery engine. It runs discovery rounds on one
// local IPv4 network on a thread of its own: per round it checks the
// interface, starts a network scanner with itself as the listener, queues
// every device that comes up with the per-address resolvers, waits for the
// scanner (and at least 10 s), collects the resolvers' answers and the
// internet check into the round's KitNetwork, and sends the output
// processors' pages to the host as round events.
//
// One lock, m_monitor, guards the state that the host's thread, the engine
// thread and the scanner's threads share. It comes after the API object's
// lock and before the reply delivery's mutex. Scanners are stopped under it,
// but waited for and released only without it, because a scanner's thread
// may be waiting for it inside a report.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/base/Monitor.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/discovery/InetNode.h"
#include "tarnwick/system/Logger.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/DiscoveryEngine.h"
#include "tarnwick/wexo/kit/EngineServices.h"
#include "tarnwick/wexo/kit/KitNetwork.h"
#include "tarnwick/wexo/kit/RoundEvents.h"

namespace tarnwick::wexo::kit {

class WexoKitHelper;

class WexoKitEngine : public DiscoveryEngine, public RoundScanner::Listener {
 public:
  // Engine-level constants.
  static constexpr int64_t MIN_SCAN_SECONDS = 10;
  static constexpr int64_t INTERNET_INFO_LIFETIME_SECONDS = 1200;
  static constexpr int64_t DHCP_LIFETIME_SECONDS = 172800;
  static constexpr int64_t RESELECT_AGE_SECONDS = 120;
  static constexpr int64_t CONTINUOUS_LIMIT_SECONDS = 120;
  static constexpr int64_t RETRY_AFTER_FAILURE_SECONDS = 60;
  static constexpr int64_t CATCH_UP_SECONDS = 5;

  // Reads the settings from the process-wide properties. owner must outlive the engine.
  explicit WexoKitEngine(WexoKitHelper* owner,
                         std::shared_ptr<EngineServices> services = EngineServices::library());
  // A started engine is destroyed only once it has terminated: waits for that.
  ~WexoKitEngine() override;
  WexoKitEngine(const WexoKitEngine&) = delete;
  WexoKitEngine& operator=(const WexoKitEngine&) = delete;

  // Starts the engine thread and delivers {"state":"started"} on this thread.
  void start() override;
  // Asks for a round now and delivers {"state":"refreshed"} on this thread.
  void refresh() override;
  void stop() override { requestShutdown(); }
  // Asks the loop to end; "terminated" follows from the engine thread.
  void requestShutdown();
  bool isTerminated() const override;
  bool isShutdownRequested() const override;

  // The engine thread's body.
  void run();
  // Builds one round event and posts it to the host.
  void sendRoundEvent(RoundState state, unsigned progress, const std::string& text);

  // The scanner's reports. Reports of a scanner other than the current one
  // are ignored.
  void discoveryInetNodeUp(RoundScanner& scanner, const discovery::InetNode& node,
                           const base::TimeStamp& time) override;
  void discoveryInetNodeChanged(RoundScanner& scanner, const discovery::InetNode& node,
                                const discovery::InetNode& previous, const base::TimeStamp& time) override;
  void discoveryInetNodeDown(RoundScanner& scanner, const discovery::InetNode& node,
                             const base::TimeStamp& time) override;
  void discoveryRoundFailed(RoundScanner& scanner, const std::string& error) override;
  void discoveryStarted(RoundScanner& scanner) override;
  void discoveryRoundStarted(RoundScanner& scanner) override;
  void discoveryProgress(RoundScanner& scanner, unsigned percent) override;
  void discoveryRoundCompleted(RoundScanner& scanner, unsigned nodesUp) override;
  void discoveryWatching(RoundScanner& scanner) override;

  // "data-link layer", "network layer", "transport layer", "unknown".
  static const char* layerName(int layer);
  // The ready failure member "\"error\":\"<message>\"", the message escaped.
  static std::string failureText(const std::string& message);

  uint64_t getRoundCount() const { return m_roundCount.load(); }
  uint64_t getRounds() const { return m_rounds; }
  bool isContinuous() const { return m_continuous; }
  const base::TimeStamp& getRefreshInterval() const { return m_refreshInterval; }
  const std::string& getConfiguredInterface() const { return m_configuredInterface; }
  const std::string& getUserAgent() const { return m_userAgent; }

 private:
  using LateNodeMap = std::map<net::HardwareAddressPtr, discovery::InetNode, net::HardwareAddress::PtrLess>;
  // How a pass of the loop ended.
  enum class RoundEnd { NotRun, Handled, Reselect };

  // What the round's steps share on the engine thread.
  struct Round {
    InterfaceFacts interface;
    std::shared_ptr<RoundScanner> scanner;
    std::shared_ptr<InternetCheck> internetCheck;
    base::TimeStamp start;
    bool failed = false;
  };

  void runLoop();
  // Waits at the loop top; false when the loop is to end.
  bool waitForRound();
  RoundEnd runRound();
  // The interface checks; false when the round does not run.
  bool checkInterface(Round& round, RoundEnd& end);
  void reportInterfaceProblem(const std::string& message);
  // False when the scanner cannot run on the data-link layer.
  bool setUpRound(Round& round);
  void collectRound(Round& round);
  void produceOutput();
  void exitLoop();
  bool isDefaultInterface() const { return m_configuredInterface == "default"; }
  void selectDefaultInterface();

  // Released (stopped, awaited, dropped) outside the lock.
  void dropScanner();
  void dropDhcpListener();
  static void release(std::shared_ptr<RoundScanner>& scanner);
  // With the lock held: whether the report comes from the current scanner.
  bool isCurrent(const RoundScanner& scanner) const { return &scanner == m_discoverer.get(); }
  // With the lock held: the round has failed; the first failure of a round
  // is reported to the host.
  void failRoundLocked(const std::string& network, const std::string& error);
  std::string networkText() const;  // takes the lock
  std::string networkTextLocked() const;

  std::shared_ptr<system::Logger> m_logger;
  std::shared_ptr<EngineServices> m_services;
  bool m_shutdownRequested = false;
  bool m_terminated = false;
  bool m_refreshRequested = false;
  mutable base::Monitor m_monitor;
  std::thread m_thread;
  EngineServices::HardwareAddressSet m_localHardwareAddresses;
  std::shared_ptr<system::System::InfoPlatform> m_platformInfo;
  net::InetAddressPtr m_gateway;
  std::string m_configuredInterface;
  std::string m_interfaceName;
  base::TimeStamp m_refreshInterval;
  bool m_continuous = false;
  uint64_t m_rounds = 0;
  std::atomic<uint64_t> m_roundCount{0};
  bool m_enrich = false;
  std::string m_enrichAccountId;
  std::string m_enrichClientId;
  std::string m_userAgent;
  net::InetNetworkPtr m_network;
  bool m_roundDone = false;
  bool m_roundFailed = false;
  KitNetworkPtr m_kitNetwork;
  LateNodeMap m_lateNodes;
  int32_t m_roundActive = 0;
  // Late nodes reported so far, and as many as the loop had seen when it last
  // went idle or ended a wait: a difference ends the loop-top wait.
  uint64_t m_lateReports = 0;
  uint64_t m_lateSeen = 0;
  std::shared_ptr<RoundScanner> m_discoverer;
  std::shared_ptr<RoundResolvers> m_resolvers;
  std::shared_ptr<DhcpListener> m_dhcpResolver;
  std::shared_ptr<UserAgentListener> m_userAgentSniffer;
  std::vector<std::shared_ptr<DiscoveryOutputProcessor>> m_outputProcessors;
  net::InternetInfo m_internetInfo;
  base::TimeStamp m_internetInfoExpiry;
  WexoKitHelper* m_owner;

  // The engine thread's own schedule.
  base::TimeStamp m_dueTime;
  base::TimeStamp m_lastSelection;
  bool m_interfaceProblem = false;
};

}  // namespace tarnwick::wexo::kit
