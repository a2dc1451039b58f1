// The machine's network interfaces, read afresh from the kernel on every call:
// addresses through getifaddrs, link facts (alias, operational state, MTU,
// kind) through rtnetlink. Objects are snapshots and never change.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/net/InetNetwork.h"

namespace tarnwick::net {

// One address of an interface with the network it belongs to.
class InterfaceAddress {
 public:
  InterfaceAddress(InetAddressPtr address, InetNetworkPtr network, InetAddressPtr broadcast = {})
      : m_address(std::move(address)), m_network(std::move(network)), m_broadcast(std::move(broadcast)) {}
  const InetAddressPtr& getAddress() const { return m_address; }
  // Null when the kernel gave no usable netmask.
  const InetNetworkPtr& getNetwork() const { return m_network; }
  const InetAddressPtr& getBroadcast() const { return m_broadcast; }

 private:
  InetAddressPtr m_address;
  InetNetworkPtr m_network;
  InetAddressPtr m_broadcast;
};

class NetworkInterface {
 public:
  using Ptr = std::shared_ptr<NetworkInterface>;

  // Data-link type numbers, as the library numbers them (0 is "unknown"; the
  // kit's name table follows this numbering). The ones Linux links map to:
  enum DataLinkType {
    DLT_UNKNOWN = 0, DLT_LOOPBACK = 1, DLT_ETHERNET = 2, DLT_EXP_ETHERNET = 3, DLT_AX25 = 4,
    DLT_PRONET = 5, DLT_CHAOS = 6, DLT_IEEE802 = 7, DLT_ARCNET = 8, DLT_SLIP = 9, DLT_PPP = 10,
    DLT_FDDI = 11, DLT_RAW_IP = 13, DLT_LINUX_ATM_CLIP = 16, DLT_CISCO_HDLC = 21,
    DLT_IEEE802_11 = 22, DLT_FRAME_RELAY = 23, DLT_PRISM = 34, DLT_IP_OVER_FC = 37,
    DLT_RADIOTAP = 42, DLT_IEEE1394 = 53, DLT_IRDA = 59
  };

  // Every interface, ordered by index. Empty when the kernel cannot be read.
  static std::vector<Ptr> getNetworkInterfaces();
  // Null when there is no interface of that name / index.
  static Ptr getByName(const std::string& name);
  static Ptr getByIndex(int index);
  // The data-link type number of a Linux ARPHRD_* hardware type.
  static int dataLinkTypeOfHardwareType(unsigned hardwareType);

  const std::string& getName() const { return m_name; }
  // The interface alias (what `ip link set NAME alias TEXT` sets, shown in
  // /sys/class/net/NAME/ifalias); empty when none is set.
  const std::string& getDescription() const { return m_description; }
  int getIndex() const { return m_index; }
  int getDataLinkType() const { return dataLinkTypeOfHardwareType(m_hardwareType); }
  unsigned getHardwareType() const { return m_hardwareType; }
  // Null when the link has no hardware address or only zeros (loopback, tunnels).
  const HardwareAddressPtr& getHardwareAddress() const { return m_hardwareAddress; }
  // IPv4 entries first, then IPv6, each in the kernel's order.
  const std::vector<InterfaceAddress>& getInterfaceAddresses() const { return m_addresses; }
  // The first entry of the family (InetAddress::IPv4 = 0, IPv6 = 1), if any.
  std::optional<InterfaceAddress> getAddressByFamily(int family) const;

  unsigned getFlags() const { return m_flags; }  // IFF_*
  bool isUp() const;
  bool isRunning() const;
  bool isLoopback() const;
  bool isPointToPoint() const;
  bool supportsMulticast() const;
  unsigned getMtu() const { return m_mtu; }
  // The kernel's operational state: "up", "down", "unknown", "dormant", ...
  const std::string& getOperState() const { return m_operState; }
  // The link kind for virtual links ("veth", "dummy", "bridge", ...), else "".
  const std::string& getKind() const { return m_kind; }

  struct Builder;  // fills the fields while reading the kernel's tables

 private:
  std::string m_name;
  std::string m_description;
  int m_index = 0;
  unsigned m_hardwareType = 0xFFFF;  // none known
  HardwareAddressPtr m_hardwareAddress;
  std::vector<InterfaceAddress> m_addresses;
  unsigned m_flags = 0;
  unsigned m_mtu = 0;
  std::string m_operState = "unknown";
  std::string m_kind;
};

}  // namespace tarnwick::net
