// What kind of link an interface is and how it is doing: type, state, address
// mode, rates, Wi-Fi facts. Read from rtnetlink and /sys/class/net.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "tarnwick/net/HardwareAddress.h"

namespace tarnwick::net {

class NetworkInterfaceDetails {
 public:
  enum Type {
    TYPE_UNKNOWN = 0, TYPE_ETHERNET = 1, TYPE_WIFI = 2, TYPE_LOOPBACK = 3, TYPE_PPP = 4,
    TYPE_TUNNEL = 5, TYPE_MOBILE = 6, TYPE_BRIDGE = 7, TYPE_VIRTUAL = 8
  };
  enum AddrMode { ADDR_UNKNOWN = 0, ADDR_STATIC = 1, ADDR_DHCP = 2 };

  // Null when there is no interface of that name. withStatistics also reads the
  // byte counters.
  static std::shared_ptr<NetworkInterfaceDetails> getDetails(const std::string& name,
                                                             bool withStatistics);

  const std::string& getName() const { return m_name; }
  const HardwareAddressPtr& getHardwareAddress() const { return m_hardwareAddress; }
  int getType() const { return m_type; }
  // Active: the kernel reports the link operationally up (or, where it cannot
  // tell, administratively up with carrier). Inactive: reported down.
  bool isActive() const { return m_state == 1; }
  bool isInactive() const { return m_state == 2; }
  // Static when the first IPv4 address is permanent, DHCP when it has a lease
  // lifetime (as DHCP clients set it); unknown without an IPv4 address.
  int getAddrMode() const { return m_addrMode; }
  bool isStatic() const { return m_addrMode == ADDR_STATIC; }
  bool isDhcp() const { return m_addrMode == ADDR_DHCP; }
  // Bits per second; nominal from the link speed, 0 where unknown. The
  // effective rates are not measured here and stay 0.
  uint64_t getUplinkNominalRate() const { return m_nominalRate; }
  uint64_t getDownlinkNominalRate() const { return m_nominalRate; }
  uint64_t getUplinkEffectiveRate() const { return 0; }
  uint64_t getDownlinkEffectiveRate() const { return 0; }
  bool isWifi() const { return m_type == TYPE_WIFI; }
  // Wi-Fi association facts need nl80211, which this library does not speak:
  // no BSSID, no SSID, signal strength -1 (unknown).
  const HardwareAddressPtr& getBSSID() const { return m_bssid; }
  const std::string& getSSID() const { return m_ssid; }
  int getSignalStrength() const { return -1; }
  unsigned getMtu() const { return m_mtu; }
  uint64_t getRxBytes() const { return m_rxBytes; }
  uint64_t getTxBytes() const { return m_txBytes; }

 private:
  std::string m_name;
  HardwareAddressPtr m_hardwareAddress;
  int m_type = TYPE_UNKNOWN;
  int m_state = 0;  // 0 unknown, 1 active, 2 inactive
  int m_addrMode = ADDR_UNKNOWN;
  uint64_t m_nominalRate = 0;
  HardwareAddressPtr m_bssid;
  std::string m_ssid;
  unsigned m_mtu = 0;
  uint64_t m_rxBytes = 0;
  uint64_t m_txBytes = 0;
};

}  // namespace tarnwick::net
