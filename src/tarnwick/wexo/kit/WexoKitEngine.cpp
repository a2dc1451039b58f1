/*
 * Runs network discovery in rounds on a thread of its own and reports progress and results to the
 * owner as events. start() launches run(), whose loop alternates between waitForRound(), which
 * sleeps until the due time or an earlier wake-up, and runRound(), which checks the interface,
 * sets up a scanner, collects what was found and produces output. refresh() and requestShutdown()
 * only set flags under m_monitor and wake the thread. exitLoop() runs after a normal end and after
 * a failure alike; it sets m_terminated, which the destructor waits for.
 */
#include "tarnwick/wexo/kit/WexoKitEngine.h"

#include "tarnwick/base/Exception.h"
#include "tarnwick/rawdata/WriteBuffer.h"
#include "tarnwick/system/CommandExecutor.h"
#include "tarnwick/system/FormatPropertiesHelper.h"
#include "tarnwick/system/LogManager.h"
#include "tarnwick/system/StringFormat.h"
#include "tarnwick/wexo/kit/Failure.h"
#include "tarnwick/wexo/kit/Version.h"
#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

namespace tarnwick::wexo::kit {

using base::TimeStamp;
using system::Logger;
using system::System;
using Lock = base::Monitor::Lock;

namespace {

constexpr const char* kProfilePrefix = "networkdiscovery.profile.data-link.";
constexpr const char* kProfileRoundInterval = "networkdiscovery.profile.data-link.round.interval";
// The engine, not the scanner, paces the rounds: one scanner round a day.
constexpr const char* kScannerRoundInterval = "86400000";
// Stands in DHCP records for a client without a real hardware address.
const uint8_t kPlaceholderBytes[] = {0xDE, 0xAD, 0xC0, 0xDE, 0xCA, 0xFE};

TimeStamp seconds(int64_t s) { return TimeStamp::fromSeconds(s); }

// Built at each call, not kept in statics: an engine still running while a
// host process runs its exit handlers must not meet destroyed objects, and a
// kit that is unloaded must leave nothing behind.
bool isLinkLocalNetwork(const net::InetNetwork& network) {
  return network.equals(*net::InetNetwork::parse("169.254.0.0/16")) ||
         network.equals(*net::InetNetwork::parse("fe80::/10"));
}

bool isPlaceholder(const net::HardwareAddress& hw) {
  return hw.equals(net::HardwareAddress(kPlaceholderBytes, sizeof kPlaceholderBytes));
}

// On Windows a missing interface is most often a missing packet-filter service.
std::string packetFilterHint() {
  // If the command cannot be run, the output stays empty and the hint ends in "Service Not
  // Found!".
  system::CommandInfo info;
  std::string out;
  if (system::CommandExecutor::run_exe("sc query \"npf\" ", info)) out = info.getOutput();
  // Line breaks are removed with nothing put in their place, so "A\r\nB" becomes "AB". Each erase
  // shortens the text, so the loop ends.
  for (std::string::size_type p; (p = out.find("\r\n")) != std::string::npos;) out.erase(p, 2);
  if (out.empty()) out = "Service Not Found!";
  return " Please check NetGroup Packet Filter Service: " + out;
}

// The version brings its own quotation marks, so on Linux the result reads: wexo-kit-embedded
// "1.3.0" linux lib.
std::string buildUserAgent() {
  std::string ua = "wexo-kit-embedded " + getVersionString();
  if (System::isWindows())
    ua += " windows";
  else if (System::isLinux())
    ua += " linux";
  else if (System::isMac())
    ua += " osx";
  else
    ua += " other";
  return ua + " lib";
}

}  // namespace

// Reads the interface, round, interval and enrichment settings once, so later changes to those
// properties do not reach this engine. No thread runs until start(). Null services are refused
// first, because the rest of the constructor already calls them.
WexoKitEngine::WexoKitEngine(WexoKitHelper* owner, std::shared_ptr<EngineServices> services)
    : m_logger(system::LogManager::getLogger("tarnwick.wexo.kit")), m_services(std::move(services)),
      m_owner(owner) {
  if (!m_services) TARNWICK_THROW(base::NullPointerException, "the engine needs its services");
  m_logger->info("Wexo Kit service creating");
  system::FormatPropertiesHelper settings(System::getProperties());
  m_configuredInterface = settings.getTrimmedString("network.interface", "default");
  m_rounds = settings.getUInt64("rounds", 0);
  // TimeStamp saturates, so even the largest interval stays "very far away"
  // instead of wrapping round to a small or negative one.
  m_refreshInterval = TimeStamp::fromMilliSeconds(settings.getUInt64("refresh.interval", 60000));
  // Continuous mode needs both a short interval and no round limit: with "rounds" set to 3 it is
  // off whatever the interval. The mode decides whether known nodes, late nodes and devices seen
  // only through DHCP are carried into a round.
  m_continuous = m_refreshInterval <= seconds(CONTINUOUS_LIMIT_SECONDS) && m_rounds == 0;
  m_enrich = settings.getBoolean("enrichment.enabled", false);
  m_enrichAccountId = settings.getString("enrichment.accountid");
  m_enrichClientId = settings.getString("enrichment.clientid");

  if (isDefaultInterface())
    m_interfaceName = m_services->selectDefaultInterface(m_localHardwareAddresses);
  else
    m_interfaceName = m_configuredInterface;
  m_userAgent = buildUserAgent();
  m_outputProcessors = m_services->createOutputProcessors(m_userAgent);
  m_logger->info("Wexo Kit creating on: %s. Refresh interval: %s", m_interfaceName.c_str(),
                 m_refreshInterval.toUtcString(0).c_str());
}

// Waits for exitLoop() to finish before joining. It does not request a shutdown itself, so unless
// the loop ends on its own, for example at its round limit, requestShutdown() must have been
// called before. An engine that was never started has no joinable thread and skips the wait.
WexoKitEngine::~WexoKitEngine() {
  if (m_thread.joinable()) {
    {
      Lock lock(m_monitor);
      while (!m_terminated) m_monitor.wait();
    }
    // The last reference may be dropped on the engine's own thread, and a thread cannot join
    // itself.
    if (m_thread.get_id() == std::this_thread::get_id())
      m_thread.detach();
    else
      m_thread.join();
  }
  release(m_discoverer);
}

// The lock is held until "started" has been dispatched. The new thread needs the same lock in
// waitForRound(), so its first round cannot begin before that. If the thread cannot be created,
// the exception goes to the caller and no event is sent.
void WexoKitEngine::start() {
  Lock lock(m_monitor);
  m_logger->info("Wexo Kit service starting");
  m_thread = std::thread(&WexoKitEngine::run, this);
  m_owner->dispachtEvent("{\"state\":\"started\"}", 0, EventType::Engine, false);
}

// The request is a flag, not a counter: several calls before the next wait lead to one round. A
// call during a running round stays pending and starts another round straight after it.
void WexoKitEngine::refresh() {
  Lock lock(m_monitor);
  m_refreshRequested = true;
  m_monitor.notifyAll();
  m_logger->info("Referesh received");
  m_owner->dispachtEvent("{\"state\":\"refreshed\"}", 0, EventType::Engine, false);
}

// Wakes the waits in waitForRound() and collectRound() and tells a running scanner to stop, but
// waits for nothing. The engine thread does the waiting later, in dropScanner().
void WexoKitEngine::requestShutdown() {
  m_logger->info("shutdown requested");
  Lock lock(m_monitor);
  m_shutdownRequested = true;
  m_monitor.notifyAll();
  if (m_discoverer) m_discoverer->stop();
}

bool WexoKitEngine::isTerminated() const {
  Lock lock(m_monitor);
  return m_terminated;
}

bool WexoKitEngine::isShutdownRequested() const {
  Lock lock(m_monitor);
  return m_shutdownRequested;
}

void WexoKitEngine::sendRoundEvent(RoundState state, unsigned progress, const std::string& text) {
  kit::sendRoundEvent(*m_owner, m_roundCount.load(), m_rounds, state, progress, text);
}

// Returns a bare JSON member without braces: the message x gives "error":"x". Escaping keeps
// quotes in the message from ending the value early.
std::string WexoKitEngine::failureText(const std::string& message) {
  std::string member = "\"error\":\"";
  member += jsonEscape(message);
  member += '"';
  return member;
}

const char* WexoKitEngine::layerName(int layer) {
  switch (layer) {
    case RoundScanner::DATA_LINK_LAYER: return "data-link layer";
    case RoundScanner::NETWORK_LAYER: return "network layer";
    case RoundScanner::TRANSPORT_LAYER: return "transport layer";
    default: return "unknown";
  }
}

// The caller must hold m_monitor. The text is empty until a first usable network has been found.
std::string WexoKitEngine::networkTextLocked() const {
  return m_network ? m_network->toString() : std::string();
}

std::string WexoKitEngine::networkText() const {
  Lock lock(m_monitor);
  return networkTextLocked();
}

void WexoKitEngine::run() {
  try {
    runLoop();
  } catch (...) {
    // Whatever broke the loop, the host learns of it and the engine still
    // ends through its normal exit, so that "terminated" follows.
    try {
      const std::string message = currentFailureMessage();
      m_logger->error("Discovery engine stopped after a failure: %s", message.c_str());
      sendRoundEvent(RoundState::Failed, 0, failureText("Discovery engine stopped: " + message));
    } catch (...) {
      // Not even the report could be made; the exit below still runs.
    }
  }
  exitLoop();
}

void WexoKitEngine::runLoop() {
  // Due immediately, so the first round does not wait out an interval.
  m_dueTime = TimeStamp::now();
  m_platformInfo = System::getInfoPlatform();
  if (m_platformInfo) {
    const auto& p = *m_platformInfo;
    m_logger->info(
        "System Information: OS: Name<%s> Version<%s> - System: Manufacturer<%s> Model<%s> SerialNo<%s> - "
        "Device: Type<%s>",
        p.osName.c_str(), p.osVersion.c_str(), p.manufacturer.c_str(), p.model.c_str(),
        p.serialNumber.c_str(), p.deviceType.c_str());
  }
  m_lastSelection = TimeStamp::now();
  m_interfaceProblem = false;

  for (;;) {
    if (!waitForRound()) return;
    const RoundEnd end = runRound();
    // Rounds that were not run skip both the round limit and the rescheduling below. Their due
    // time stays as it was unless the step that gave up has moved it; if it has already passed,
    // the next attempt follows at once.
    if (end != RoundEnd::Handled) continue;

    // Failed rounds count as well, since m_roundCount rises before the scanner starts.
    if (m_rounds != 0 && m_roundCount.load() == m_rounds) return;
    bool failed;
    {
      Lock lock(m_monitor);
      failed = m_roundFailed;
    }
    const TimeStamp now = TimeStamp::now();
    // Counts from the previous due time, not from the end of the round, so the schedule does not
    // drift. With a 60 s interval and a round due at 0 s, a round of 20 s leads to the next at 60
    // s; one of 70 s has missed that time and is followed after CATCH_UP_SECONDS. A failed round
    // replaces either result with the retry pause. A refresh at 30 s that ends at 50 s still moves
    // the due time from 60 s to 120 s.
    m_dueTime = m_dueTime + m_refreshInterval;
    if (failed)
      m_dueTime = now + seconds(RETRY_AFTER_FAILURE_SECONDS);
    else if (m_dueTime <= now)
      m_dueTime = now + seconds(CATCH_UP_SECONDS);
  }
}

// Returns true when a round should be tried and false only for a shutdown. On true the refresh
// request has been used up.
bool WexoKitEngine::waitForRound() {
  {
    Lock lock(m_monitor);
    if (m_shutdownRequested) return false;
  }
  m_logger->debug("in kit loop...");
  Lock lock(m_monitor);
  if (!m_refreshRequested) {
    // Only a refresh, a shutdown or a late node ends the wait early; a
    // spurious wake-up waits on. Late nodes count from the last round's idle
    // switch, so one reported just before this wait began is not missed.
    auto woken = [&] { return m_refreshRequested || m_shutdownRequested || m_lateReports != m_lateSeen; };
    while (!woken() && m_monitor.wait(m_dueTime)) {
    }
    if (!woken()) {
      // The message is data: its "%s" is part of the text.
      m_logger->logText(Logger::Level::Debug, nullptr,
                        "Time expired: %s " + m_dueTime.toString() + "... Start discovery");
    } else if (m_refreshRequested) {
      m_logger->debug("Discovery forced by external thread");
    } else if (m_shutdownRequested) {
      m_logger->info("Exiting from kit loop...");
      return false;
    }
  } else {
    m_logger->debug("Discovery forced by external thread");
  }
  m_refreshRequested = false;
  // Marks the reports so far as seen, because setUpRound() takes over the nodes gathered in
  // m_lateNodes. Otherwise they would cut the next wait short as well.
  m_lateSeen = m_lateReports;
  return true;
}

// Handled means that the scan stage was reached, even if the round failed or was interrupted; in
// those two cases no output is produced. NotRun and Reselect send the loop back to waiting.
WexoKitEngine::RoundEnd WexoKitEngine::runRound() {
  Round round;
  RoundEnd end = RoundEnd::NotRun;
  if (!checkInterface(round, end)) return end;
  if (!setUpRound(round)) return RoundEnd::NotRun;
  collectRound(round);
  if (!round.failed && !isShutdownRequested()) produceOutput();
  return RoundEnd::Handled;
}

void WexoKitEngine::selectDefaultInterface() {
  m_interfaceName = m_services->selectDefaultInterface(m_localHardwareAddresses);
  m_lastSelection = TimeStamp::now();
}

// On true, round.interface, m_network and m_gateway describe a usable interface. On false, end is
// Reselect after a gateway change and NotRun otherwise. The order matters: a new selection comes
// first so that the later checks see the new name, and a changed network drops the old listener
// and scanner before anything can reuse them.
bool WexoKitEngine::checkInterface(Round& round, RoundEnd& end) {
  end = RoundEnd::NotRun;
  // The default interface is chosen again when the last choice is too old or the previous attempt
  // met a problem. A configured name is left alone.
  if (isDefaultInterface() &&
      (TimeStamp::now() - m_lastSelection >= seconds(RESELECT_AGE_SECONDS) || m_interfaceProblem))
    selectDefaultInterface();

  if (m_interfaceName.empty()) {
    m_logger->error("Unable to find a valid network interface!");
    dropDhcpListener();
    std::string message = "Unable to find a valid network interface!";
    if (System::isWindows()) message += packetFilterHint();
    reportInterfaceProblem(message);
    return false;
  }
  auto facts = m_services->findInterface(m_interfaceName);
  if (!facts) {
    m_logger->error("Unable to find network interface %s since it's not active", m_interfaceName.c_str());
    dropDhcpListener();
    dropScanner();
    reportInterfaceProblem("Unable to find network interface " + m_interfaceName + " since it's not active");
    return false;
  }
  if (!facts->ipv4 || !facts->ipv4->getNetwork()) {
    m_logger->error("Network interface %s has not an active network address", m_interfaceName.c_str());
    dropDhcpListener();
    dropScanner();
    reportInterfaceProblem("Network interface " + m_interfaceName + " has not an active network address");
    return false;
  }
  const net::InetNetworkPtr network = facts->ipv4->getNetwork();
  bool changed;
  {
    Lock lock(m_monitor);
    // Before the first usable network m_network is null, which does not count as a change.
    changed = m_network && !m_network->equals(*network);
  }
  if (changed) {
    m_logger->info("Network interface %s changed address to: %s", m_interfaceName.c_str(),
                   network->toString().c_str());
    dropDhcpListener();
    dropScanner();
  }
  // A link-local network means the interface has only a self-assigned address. m_network is left
  // unchanged, so later comparisons are still made against the last usable network.
  if (isLinkLocalNetwork(*network)) {
    m_logger->info("Network interface %s is Link local Address", network->toString().c_str());
    reportInterfaceProblem("Network interface " + network->toString() + " is Link local Address");
    return false;
  }
  {
    Lock lock(m_monitor);
    m_network = network;
  }
  const net::InetAddressPtr gateway = m_services->findDefaultGateway();
  const bool sameGateway = (!gateway && !m_gateway) || (gateway && m_gateway && gateway->equals(*m_gateway));
  // A gateway that has disappeared counts as changed too, while a first gateway after none does
  // not. The new value is stored before returning, so the next attempt compares against it and
  // does not reselect endlessly.
  if (isDefaultInterface() && m_gateway && !sameGateway) {
    // Another gateway: most likely another network behind the same name.
    // Select again before scanning anything.
    m_gateway = gateway;
    // Makes the next checkInterface() select again. It also means that a problem met there is
    // reported at once, as if it were the second in a row.
    m_interfaceProblem = true;
    end = RoundEnd::Reselect;
    return false;
  }
  m_gateway = gateway;
  round.interface = std::move(*facts);
  return true;
}

void WexoKitEngine::reportInterfaceProblem(const std::string& message) {
  // With the default interface a first problem is only re-selected at once;
  // the second one in a row is reported. A named interface reports each time.
  if (m_interfaceProblem || !isDefaultInterface()) {
    // Without this the due time could stay in the past, and the loop would repeat the failing
    // check without a pause.
    m_dueTime = TimeStamp::now() + m_refreshInterval;
    sendRoundEvent(RoundState::Failed, 0, failureText(message));
  }
  m_interfaceProblem = true;
}

// Returns false if no scanner could be made or if it does not work on the data-link layer; such
// attempts are not counted as rounds. A scanner that fails to start still yields true, with the
// round marked as failed, and goes through collectRound() like any other.
bool WexoKitEngine::setUpRound(Round& round) {
  m_logger->debug("creating InetNetworkDiscoverer...");
  m_interfaceProblem = false;
  std::shared_ptr<RoundScanner> previous;
  {
    Lock lock(m_monitor);
    // Only the pointer is taken under the lock. Waiting for the old scanner to end happens outside
    // it, so that refresh() and isTerminated() are not blocked meanwhile.
    previous = std::move(m_discoverer);
    m_discoverer.reset();
  }
  if (previous) {
    m_logger->info("Shutting down previous discoverer...");
    release(previous);
    m_logger->info("Shutting down previous discoverer done.");
  }

  const net::InetNetworkPtr network = m_network;  // only the engine thread writes it
  std::shared_ptr<RoundScanner> scanner;
  try {
    scanner = m_services->createScanner(network);
    if (!scanner) TARNWICK_THROW(base::IllegalStateException, "no scanner was made");
  } catch (...) {
    // A scanner that cannot be made now (no descriptors, no memory) may well
    // be made later: the host hears of it and the round is tried again one
    // interval later, as for a scanner that cannot run on this network.
    const std::string message = currentFailureMessage();
    m_logger->error("Unable to create the network scanner for %s: %s", network->toString().c_str(),
                    message.c_str());
    m_dueTime = TimeStamp::now() + m_refreshInterval;
    sendRoundEvent(RoundState::Failed, 0,
                   failureText("Unable to create the network scanner for " + network->toString() + ": " + message));
    return false;
  }
  m_logger->debug("creating InetNetworkDiscoverer... created!");
  if (scanner->getLayer() != RoundScanner::DATA_LINK_LAYER) {
    m_logger->error("Unable to discover ethernet network %s since it's not active", network->toString().c_str());
    // The next attempt waits a full interval. This case is only logged; no event is sent.
    m_dueTime = TimeStamp::now() + m_refreshInterval;
    release(scanner);
    return false;
  }

  m_logger->debug("setting discovery profile...");
  // Has to be in the store before loadProfile() is given the store on the next line.
  System::getProperties().setProperty(kProfileRoundInterval, kScannerRoundInterval);
  scanner->loadProfile(System::getProperties(), kProfilePrefix);

  m_logger->debug("creating InternetConnectionChecker...");
  // Started only when the cached answer has expired. Otherwise the pointer stays null and
  // collectRound() uses the cached value.
  if (!(TimeStamp::now() < m_internetInfoExpiry)) round.internetCheck = m_services->startInternetCheck();
  m_logger->debug("creating InternetConnectionChecker... done");

  // The DHCP listener outlives the round and is made again only after it was dropped, for example
  // when the network changed.
  if (!m_dhcpResolver) {
    m_logger->debug("creating DHCP resolver...");
    auto dhcp = m_services->createDhcpListener(network, seconds(DHCP_LIFETIME_SECONDS));
    {
      Lock lock(m_monitor);
      m_dhcpResolver = std::move(dhcp);
    }
    m_logger->debug("creating DHCP resolver... done");
  }

  system::FormatPropertiesHelper settings(System::getProperties());
  // Read again for every round, so switching the setting on takes effect at the next set-up
  // without a new engine.
  if (settings.getBoolean("networkdiscovery.httpuseragent.enabled", false) && !m_userAgentSniffer) {
    const uint32_t lifetime = settings.getUInt32("networkdiscovery.httpuseragent.cachelifetime", 3600);
    m_logger->debug("creating HTTP User Agent sniffer...");
    auto sniffer = m_services->createUserAgentListener(m_interfaceName, lifetime);
    {
      Lock lock(m_monitor);
      m_userAgentSniffer = std::move(sniffer);
    }
    m_logger->debug("creating HTTP User Agent sniffer... done");
  }

  LateNodeMap lateNodes;
  {
    Lock lock(m_monitor);
    m_roundActive = 1;
    m_roundDone = false;
    m_roundFailed = false;
    m_discoverer = scanner;
    // The swap empties the member, so each late node is forced once. Outside continuous mode the
    // nodes are discarded.
    lateNodes.swap(m_lateNodes);
    if (!m_continuous) lateNodes.clear();

    // Must come before m_kitNetwork is replaced below, since it reads the last round's model. In
    // the first round there is none and nothing is seeded.
    if (m_continuous && m_kitNetwork) {
      // What the last round knew is the new scanner's starting point, except
      // addresses outside this network and the gateway's.
      const KitNetwork& last = *m_kitNetwork;
      for (const auto& [hw, device] : last.m_devices) {
        for (const auto& address : device->getAddresses()) {
          if (address->isAnyLocalAddress() || !network->contains(address)) continue;
          if (last.m_gateway && address->equals(*last.m_gateway)) continue;
          scanner->addKnownNode(discovery::InetNode(address, device->getHardwareAddress()));
        }
      }
    }

    // A fresh model for each round: whoever still holds the previous one keeps an unchanged
    // result.
    auto model = std::make_shared<KitNetwork>();
    model->m_startTime = TimeStamp::now();
    model->m_network = network;
    model->m_interfaceName = m_interfaceName;
    model->m_interfaceHardwareAddress = round.interface.hardwareAddress;
    model->m_interfaceDetails = m_services->getInterfaceDetails(m_interfaceName);
    model->m_gateway = m_gateway;
    model->m_dnsServer = m_services->lookupDnsServer();
    m_kitNetwork = std::move(model);

    m_logger->debug("resetting network resolvers... ");
    const std::string community = System::getProperties().getPropertyWithDefault("SNMP.community", "public");
    m_resolvers = m_services->createRoundResolvers(network, community);

    m_logger->info("Network discovery started on %s: %s (%s)", m_interfaceName.c_str(),
                   network->toString().c_str(), layerName(scanner->getLayer()));
    // Raised before the start, so that events of this round carry its number and a failed start
    // still counts towards m_rounds.
    ++m_roundCount;
    round.start = TimeStamp::now();
    round.scanner = scanner;
    try {
      scanner->start(this);
    } catch (...) {
      // No threads to be had just now: the round fails as if the scanner had
      // reported it, and the next one is tried after the usual pause.
      const std::string message = currentFailureMessage();
      m_logger->error("Unable to start the network scanner on %s: %s", network->toString().c_str(), message.c_str());
      failRoundLocked(network->toString(), message);
    }
  }

  for (const auto& [hw, node] : lateNodes) {
    const auto& own = round.interface.hardwareAddress;
    // The interface the kit itself scans from is not forced as a late node.
    if (own && hw->equals(*own)) continue;
    m_logger->info("Forcing late node %s...", node.toString().c_str());
    discoveryInetNodeUp(*scanner, node, round.start);
  }
  return true;
}

// Waits for the scanner, takes the internet check's result, keeps the round open for a minimum
// time, then closes it and completes the devices from the resolvers and passive listeners. It also
// runs for failed rounds, whose failure is passed on in round.failed.
void WexoKitEngine::collectRound(Round& round) {
  {
    Lock lock(m_monitor);
    while (!m_roundDone) {
      // Tested before each wait, so a shutdown requested before the scanner was published in
      // m_discoverer still stops it here.
      if (m_shutdownRequested) {
        round.scanner->stop();
        break;
      }
      m_monitor.wait();
    }
  }
  m_logger->debug("discoverer completed in %s", (TimeStamp::now() - round.start).toDurationString().c_str());

  const KitNetworkPtr model = m_kitNetwork;  // only the engine thread replaces it
  const TimeStamp checked = TimeStamp::now();
  const char* label = "cached";
  if (round.internetCheck) {
    round.internetCheck->getResult(m_internetInfo);
    // An invalid answer leaves the old, already passed expiry in place, so the next round checks
    // again.
    if (m_internetInfo.valid) m_internetInfoExpiry = checked + seconds(INTERNET_INFO_LIFETIME_SECONDS);
    label = "refreshed";
    round.internetCheck.reset();
  }
  const std::string expiring = (m_internetInfoExpiry - checked).toDurationString();
  m_logger->debug("Internet info %s: %d - %s. Expiring in %s", label, m_internetInfo.valid ? 1 : 0,
                  m_internetInfo.organization.c_str(), expiring.c_str());
  model->m_internetInfo = m_internetInfo;
  m_logger->debug("Internet check completed in %s. Expired in %s",
                  (TimeStamp::now() - round.start).toDurationString().c_str(), expiring.c_str());

  {
    // Slow devices still get their chance to answer the scanner.
    Lock lock(m_monitor);
    // Counted from the start of the scan. If the scan has already taken longer, the deadline has
    // passed and there is no further wait. The loop keeps other notifications from shortening the
    // time; only a shutdown does.
    const TimeStamp deadline = round.start + seconds(MIN_SCAN_SECONDS);
    while (!m_shutdownRequested && m_monitor.wait(deadline)) {
    }
  }
  m_logger->debug("scan completed in %s", (TimeStamp::now() - round.start).toDurationString().c_str());
  m_logger->info("NDE | DEBUG -> setting to IDLE...");
  std::shared_ptr<RoundResolvers> resolvers;
  {
    Lock lock(m_monitor);
    m_roundActive = 0;
    // Set together with the idle switch. If four reports have arrived by now, they do not trigger
    // another round, but a fifth ends the next wait early.
    m_lateSeen = m_lateReports;
    resolvers = m_resolvers;
    m_monitor.notifyAll();
  }
  m_logger->info("NDE | DEBUG -> state is now IDLE");

  // From here on only this thread touches the model and the resolvers.
  m_logger->debug("dispatcher terminated");
  // Shutdown first, then the wait, and both before collect() below, so that the devices are filled
  // from finished resolvers.
  if (resolvers) resolvers->shutdown();
  m_logger->debug("network resolvers shutdown...");
  if (resolvers) resolvers->awaitTermination();
  m_logger->debug("network resolvers terminated");

  if (m_continuous && m_dhcpResolver) {
    // Adds devices heard through DHCP within the last interval that the scan did not find. Null
    // addresses, the placeholder and devices already in the model are skipped.
    for (const auto& hw : m_dhcpResolver->seenSince(TimeStamp::now() - m_refreshInterval)) {
      if (!hw || isPlaceholder(*hw) || model->findDevice(hw)) continue;
      model->m_devices.emplace(hw, Device::createDhcpOnly(hw));
    }
  }
  for (const auto& [hw, device] : model->m_devices) {
    const net::InetAddressPtr& address = device->firstAddress();
    if (resolvers) resolvers->collect(*device, address);
    // Without a hardware address only the resolvers, which work by IP address, can contribute. The
    // lookups below need the hardware address as key.
    if (!hw) continue;
    if (m_dhcpResolver) m_dhcpResolver->collect(*device, hw);
    if (m_userAgentSniffer) m_userAgentSniffer->collect(*device, hw, address);
    if (model->m_gateway && device->hasAddress(model->m_gateway)) model->m_gatewayHardwareAddress = hw;
  }
  if (m_userAgentSniffer) m_logger->info("HUA Cache Size: %lu", m_userAgentSniffer->getCacheSize());

  round.scanner.reset();  // it keeps running in m_discoverer until the next set-up
  {
    Lock lock(m_monitor);
    m_resolvers.reset();
    round.failed = m_roundFailed;
  }
  resolvers.reset();
  // Includes the minimum scan time and the shutdown of the resolvers, not just the scan itself.
  model->m_duration = TimeStamp::now() - round.start;
  const std::string network = model->m_network->toString();
  if (round.failed)
    m_logger->info("Network discovery failed on %s", network.c_str());
  else
    m_logger->info("Network discovery completed on %s: %u devices (in %s)", network.c_str(),
                   static_cast<unsigned>(model->m_devices.size()), model->m_duration.toDurationString().c_str());
}

// Sends each page as a Completed event of its own: three processors with 2, 0 and 1 pages give
// three events. The empty event is sent only if the total is zero. Each processor has its own
// buffer, so one that fails cannot spoil another's pages.
void WexoKitEngine::produceOutput() {
  const KitNetworkPtr model = m_kitNetwork;
  if ((System::isWindows() || System::isMac()) && m_platformInfo) {
    for (const auto& [hw, device] : model->m_devices)
      if (m_localHardwareAddresses.count(hw)) device->m_platform = m_platformInfo;
  }
  size_t pages = 0;
  for (const auto& processor : m_outputProcessors) {
    rawdata::AutoResizeStackBuffer<512> buffer;
    try {
      processor->process(model, m_enrich, m_enrichAccountId, m_enrichClientId, buffer);
    } catch (...) {
      // The pages it made before it failed still go out; the engine goes on.
      m_logger->error("Discovery output failed: %s", currentFailureMessage().c_str());
    }
    pages += forEachPage(buffer.getWriteBuffer().toReadBuffer(),
                         [this](const std::string& page) { sendRoundEvent(RoundState::Completed, 100, page); });
  }
  // A round without pages still tells the host that it completed.
  if (pages == 0) sendRoundEvent(RoundState::Completed, 100, std::string());
}

// Stops the scanner, waits for its end with the largest possible deadline and empties the caller's
// pointer. The order matters: waiting before stop() could last as long as the scanner runs. A null
// pointer is accepted and ignored.
void WexoKitEngine::release(std::shared_ptr<RoundScanner>& scanner) {
  if (!scanner) return;
  scanner->stop();
  scanner->awaitTermination(TimeStamp::m_TIME_MAX);
  scanner.reset();
}

// Takes the pointer under the lock, so requestShutdown() finds either the scanner or null, and
// waits for its end outside the lock.
void WexoKitEngine::dropScanner() {
  std::shared_ptr<RoundScanner> scanner;
  {
    Lock lock(m_monitor);
    scanner = std::move(m_discoverer);
    m_discoverer.reset();
  }
  release(scanner);
}

void WexoKitEngine::dropDhcpListener() {
  std::shared_ptr<DhcpListener> dhcp;
  {
    Lock lock(m_monitor);
    dhcp = std::move(m_dhcpResolver);
    m_dhcpResolver.reset();
  }
  // Does not wait for the listener to end, unlike exitLoop(). The next setUpRound() creates a new
  // one for the network then in use.
  if (dhcp) dhcp->shutdown();
}

void WexoKitEngine::exitLoop() {
  // Each step is guarded on its own: whatever fails, "terminated" is sent.
  try {
    dropScanner();
  } catch (...) {
    m_logger->error("Stopping the scanner failed: %s", currentFailureMessage().c_str());
  }
  try {
    std::shared_ptr<DhcpListener> dhcp;
    std::shared_ptr<UserAgentListener> sniffer;
    {
      Lock lock(m_monitor);
      dhcp = std::move(m_dhcpResolver);
      sniffer = std::move(m_userAgentSniffer);
      m_dhcpResolver.reset();
      m_userAgentSniffer.reset();
    }
    if (dhcp) {
      dhcp->shutdown();
      // Waits here because once m_terminated is set the engine may be destroyed.
      dhcp->awaitTermination();
    }
    if (sniffer) {
      sniffer->shutdown();
      sniffer->awaitTermination();
    }
  } catch (...) {
    m_logger->error("Stopping the passive listeners failed: %s", currentFailureMessage().c_str());
  }
  // The lock is held until "terminated" has been dispatched. The destructor needs it to see
  // m_terminated, so on another thread it cannot tear down the members while the event is still
  // being delivered.
  Lock lock(m_monitor);
  m_roundActive = 0;
  m_terminated = true;
  m_monitor.notifyAll();
  try {
    m_owner->dispachtEvent("{\"state\":\"terminated\"}", 0, EventType::Engine, false);
  } catch (...) {
    m_logger->error("Delivering the end of the engine failed: %s", currentFailureMessage().c_str());
  }
}

// The engine keeps a plain pointer to the owner, so the owner must outlive it. The engine returned
// is idle until start() is called.
std::shared_ptr<DiscoveryEngine> createDiscoveryEngine(WexoKitHelper& owner) {
  return std::make_shared<WexoKitEngine>(&owner);
}

}  // namespace tarnwick::wexo::kit
