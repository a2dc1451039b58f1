// The engine as the scanner's listener: devices that come up during a round go
// into the round's model and are queued with the resolvers; devices seen
// between rounds wait as late nodes and start the next round; the scanner's
// round notifications become round events and wake the engine thread.
#include "tarnwick/wexo/kit/WexoKitEngine.h"

namespace tarnwick::wexo::kit {

using base::TimeStamp;
using Lock = base::Monitor::Lock;

void WexoKitEngine::discoveryInetNodeUp(RoundScanner& scanner, const discovery::InetNode& node,
                                        const TimeStamp& /*time*/) {
  if (!node.hasAddress() || !node.hasHardwareAddress()) return;
  const net::InetAddressPtr& address = node.getAddress();
  const net::HardwareAddressPtr& hw = node.getHardwareAddress();
  Lock lock(m_monitor);
  if (!isCurrent(scanner)) return;
  if (m_roundActive && m_kitNetwork) {
    auto& devices = m_kitNetwork->m_devices;
    DevicePtr device;
    auto it = devices.find(hw);
    if (it == devices.end()) {
      device = DevicePtr(new Device(address, hw, std::string()));
      devices.emplace(hw, device);
    } else {
      device = it->second;
      if (!device->addAddress(address)) return;  // nothing new about it
    }
    if (m_resolvers) m_resolvers->resolve(address);
    if (m_logger->isDebugEnabled()) m_logger->debug("Device up: %s", device->describe().c_str());
    return;
  }
  m_logger->info("Device UP outside discovery: %s", node.toString().c_str());
  m_lateNodes.emplace(hw, node);  // an earlier report of the same device stays
  ++m_lateReports;
  m_monitor.notifyAll();
}

void WexoKitEngine::discoveryInetNodeChanged(RoundScanner& scanner, const discovery::InetNode& node,
                                             const discovery::InetNode& /*previous*/, const TimeStamp& time) {
  discoveryInetNodeUp(scanner, node, time);
}

// Devices stay in the round's model once reported.
void WexoKitEngine::discoveryInetNodeDown(RoundScanner&, const discovery::InetNode&, const TimeStamp&) {}
void WexoKitEngine::discoveryStarted(RoundScanner&) {}
void WexoKitEngine::discoveryWatching(RoundScanner&) {}

void WexoKitEngine::discoveryRoundStarted(RoundScanner& scanner) {
  std::string network;
  {
    Lock lock(m_monitor);
    if (!isCurrent(scanner)) return;
    network = networkTextLocked();
  }
  m_logger->info("Discovery round started on %s", network.c_str());
  sendRoundEvent(RoundState::Started, 0, std::string());
}

void WexoKitEngine::discoveryProgress(RoundScanner& scanner, unsigned percent) {
  // The host sees the tens between the round's start and its end.
  if (percent < 10 || percent > 90 || percent % 10 != 0) return;
  {
    Lock lock(m_monitor);
    if (!isCurrent(scanner)) return;
  }
  sendRoundEvent(RoundState::Discovering, percent, std::string());
}

void WexoKitEngine::discoveryRoundFailed(RoundScanner& scanner, const std::string& error) {
  Lock lock(m_monitor);
  if (!isCurrent(scanner)) return;
  const std::string network = networkTextLocked();
  m_logger->info("Discovery round failed for %s: %s", network.c_str(), error.c_str());
  failRoundLocked(network, error);
}

void WexoKitEngine::failRoundLocked(const std::string& network, const std::string& error) {
  if (!m_roundFailed)
    sendRoundEvent(RoundState::Failed, 0, failureText("Network discovery failed on " + network + "." + error));
  m_roundFailed = true;
  m_roundDone = true;
  m_monitor.notifyAll();
}

void WexoKitEngine::discoveryRoundCompleted(RoundScanner& scanner, unsigned /*nodesUp*/) {
  Lock lock(m_monitor);
  if (!isCurrent(scanner)) return;
  m_logger->info("Discovery round completed on %s", networkTextLocked().c_str());
  m_roundFailed = false;
  m_roundDone = true;
  m_monitor.notifyAll();
}

}  // namespace tarnwick::wexo::kit
