// The model of one discovery round: the scanned network, the interface it ran
// on, gateway, DNS server, internet check and every device found, keyed by
// hardware address. A plain record shared by the engine and the output.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "Device.h"
#include "InternetCheck.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/net/InetNetwork.h"

namespace tarnwick::net {
class NetworkInterfaceDetails;
}

namespace tarnwick::wexo::kit {

struct KitNetwork {
  // Ordered by the hardware addresses' bytes, a shorter prefix first.
  using DeviceMap = std::map<net::HardwareAddressPtr, DevicePtr, net::HardwareAddress::PtrLess>;

  base::TimeStamp m_startTime;
  base::TimeStamp m_duration;
  net::InetNetworkPtr m_network;
  std::string m_interfaceName;
  net::HardwareAddressPtr m_interfaceHardwareAddress;
  std::shared_ptr<net::NetworkInterfaceDetails> m_interfaceDetails;
  net::InetAddressPtr m_gateway;
  net::HardwareAddressPtr m_gatewayHardwareAddress;
  net::InetAddressPtr m_dnsServer;
  net::InternetInfo m_internetInfo;
  DeviceMap m_devices;

  // The interface's hardware address as text; empty when it has none (a
  // tunnel or a point-to-point link), never a null dereference.
  std::string interfaceHardwareAddressText() const {
    return m_interfaceHardwareAddress ? m_interfaceHardwareAddress->toString() : std::string();
  }
  // The device holding that hardware address, or null.
  DevicePtr findDevice(const net::HardwareAddressPtr& hardwareAddress) const {
    if (!hardwareAddress) return nullptr;
    auto it = m_devices.find(hardwareAddress);
    return it == m_devices.end() ? nullptr : it->second;
  }
};

using KitNetworkPtr = std::shared_ptr<KitNetwork>;

}  // namespace tarnwick::wexo::kit
