/*
 * Builds snapshots of the network interfaces by joining two kernel sources. getNetworkInterfaces
 * first creates one object per link from a netlink dump, then attaches the addresses that
 * getifaddrs reports, matching them by name, and finally sorts each address list by family. The
 * lookups by name and index run this whole read again and pick one entry. The remaining functions
 * interpret the stored flags, addresses and hardware type without asking the kernel.
 */
#include "tarnwick/net/NetworkInterface.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/if.h>

#include <algorithm>
#include <map>

#include "tarnwick/net/Netlink.h"

namespace tarnwick::net {

// Nested in NetworkInterface so that it can write the private fields; the public class offers only
// getters.
struct NetworkInterface::Builder {
  // The caller must have checked that the message is long enough for an ifinfomsg. Texts and the
  // hardware address are taken out before returning, as the attribute index points into the
  // message.
  static Ptr fromLink(const nlmsghdr* h) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    detail::Attributes at(h, sizeof(ifinfomsg), IFLA_MAX);
    auto nif = std::make_shared<NetworkInterface>();
    nif->m_index = info->ifi_index;
    nif->m_hardwareType = info->ifi_type;
    nif->m_flags = info->ifi_flags;
    nif->m_name = at.text(IFLA_IFNAME);
    nif->m_description = at.text(IFLA_IFALIAS);
    nif->m_mtu = at.u32(IFLA_MTU);
    if (at.size(IFLA_ADDRESS) > 0) {
      HardwareAddressPtr hw = new HardwareAddress(static_cast<const uint8_t*>(at.data(IFLA_ADDRESS)),
                                                  at.size(IFLA_ADDRESS));
      if (!hw->isZero()) nif->m_hardwareAddress = hw;
    }
    // The state is a single byte used as an index into the names: 6 gives "up", and 7 or more
    // gives "unknown". Without the attribute the field keeps its initial "unknown".
    if (at.size(IFLA_OPERSTATE) >= 1) {
      static const char* const states[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                           "testing", "dormant",    "up"};
      uint8_t st = *static_cast<const uint8_t*>(at.data(IFLA_OPERSTATE));
      nif->m_operState = st < 7 ? states[st] : "unknown";
    }
    // This attribute's payload is itself a list of attributes, so it needs a second index with its
    // own highest type.
    if (const rtattr* li = at.get(IFLA_LINKINFO)) {
      detail::Attributes inner(static_cast<const rtattr*>(RTA_DATA(li)),
                               static_cast<int>(RTA_PAYLOAD(li)), IFLA_INFO_MAX);
      nif->m_kind = inner.text(IFLA_INFO_KIND);
    }
    return nif;
  }

  static void addAddress(NetworkInterface& nif, const ifaddrs* ifa) {
    // getifaddrs also lists link-level entries (AF_PACKET), for which this gives null; they are
    // not IP addresses and are left out.
    InetAddressPtr address = InetAddress::fromSockaddr(ifa->ifa_addr);
    if (!address) return;
    InetNetworkPtr network;
    if (InetAddressPtr mask = InetAddress::fromSockaddr(ifa->ifa_netmask)) {
      // A mask with holes gives -1. The address is then still added, with a null network.
      int prefix = InetNetwork::prefixLengthOfMask(*mask);
      if (prefix >= 0 && mask->getFamily() == address->getFamily())
        network = InetNetwork::create(address, static_cast<unsigned>(prefix));
    }
    InetAddressPtr broadcast;
    // The broadcast field shares its storage with the peer address of point-to-point links, so the
    // flag must be tested before it is read as a broadcast address.
    if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr)
      broadcast = InetAddress::fromSockaddr(ifa->ifa_broadaddr);
    nif.m_addresses.emplace_back(address, network, broadcast);
  }

  static void orderAddresses(NetworkInterface& nif) {
    // The sort is stable to keep the kernel's order within a family. The addresses can be
    // dereferenced because addAddress stores no null ones.
    std::stable_sort(nif.m_addresses.begin(), nif.m_addresses.end(),
                     [](const InterfaceAddress& a, const InterfaceAddress& b) {
                       return a.getAddress()->getFamily() < b.getAddress()->getFamily();
                     });
  }
};

std::vector<NetworkInterface::Ptr> NetworkInterface::getNetworkInterfaces() {
  std::vector<std::string> messages;
  if (!detail::netlinkDump(RTM_GETLINK, AF_UNSPEC, messages)) return {};
  // Both maps share the same objects: addresses are added through byName and show up in byIndex,
  // whose key order gives the result its order.
  std::map<int, Ptr> byIndex;
  std::map<std::string, Ptr> byName;
  for (const auto& m : messages) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    // The length check is what allows fromLink to read the fixed structure.
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    Ptr nif = Builder::fromLink(h);
    if (nif->m_name.empty()) continue;
    byIndex[nif->m_index] = nif;
    byName[nif->m_name] = nif;
  }
  ifaddrs* list = nullptr;
  // When this call fails, the interfaces are still returned, only without addresses.
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      // An interface without an address can be listed with a null ifa_addr.
      if (!ifa->ifa_name || !ifa->ifa_addr) continue;
      std::string name = ifa->ifa_name;
      auto it = byName.find(name);
      // IPv4 addresses with a label ("eth0:1") belong to the interface before the colon.
      if (it == byName.end() && name.find(':') != std::string::npos)
        it = byName.find(name.substr(0, name.find(':')));
      // An entry whose interface was not in the link dump, for example one created between the two
      // reads, is dropped.
      if (it != byName.end()) Builder::addAddress(*it->second, ifa);
    }
    freeifaddrs(list);
  }
  std::vector<Ptr> out;
  for (auto& [index, nif] : byIndex) {
    Builder::orderAddresses(*nif);
    out.push_back(nif);
  }
  return out;
}

// Reads all interfaces on each call, so a caller with several lookups does better to fetch the
// list once. The match is exact: an address label such as "eth0:1" is not found.
NetworkInterface::Ptr NetworkInterface::getByName(const std::string& name) {
  for (auto& nif : getNetworkInterfaces())
    if (nif->getName() == name) return nif;
  return nullptr;
}

NetworkInterface::Ptr NetworkInterface::getByIndex(int index) {
  for (auto& nif : getNetworkInterfaces())
    if (nif->getIndex() == index) return nif;
  return nullptr;
}

// Several hardware types may share one number, so the mapping cannot be reversed.
int NetworkInterface::dataLinkTypeOfHardwareType(unsigned type) {
  switch (type) {
    case ARPHRD_LOOPBACK: return DLT_LOOPBACK;
    case ARPHRD_ETHER: return DLT_ETHERNET;
    case ARPHRD_EETHER: return DLT_EXP_ETHERNET;
    case ARPHRD_AX25: return DLT_AX25;
    case ARPHRD_PRONET: return DLT_PRONET;
    case ARPHRD_CHAOS: return DLT_CHAOS;
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR: return DLT_IEEE802;
    case ARPHRD_ARCNET: return DLT_ARCNET;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
    case ARPHRD_SLIP6:
    case ARPHRD_CSLIP6: return DLT_SLIP;
    case ARPHRD_PPP: return DLT_PPP;
    case ARPHRD_FDDI: return DLT_FDDI;
    // Links of this group carry IP packets without a link-layer header. The interface details also
    // use the shared result to recognise tunnels, so a type added here changes that classification
    // as well.
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from the C library's header
    case ARPHRD_RAWIP: return DLT_RAW_IP;
    case ARPHRD_ATM: return DLT_LINUX_ATM_CLIP;
    case ARPHRD_CISCO:
    case ARPHRD_RAWHDLC: return DLT_CISCO_HDLC;
    case ARPHRD_IEEE80211: return DLT_IEEE802_11;
    case ARPHRD_DLCI:
    case ARPHRD_FRAD: return DLT_FRAME_RELAY;
    case ARPHRD_IEEE80211_PRISM: return DLT_PRISM;
    case ARPHRD_FCPP:
    case ARPHRD_FCAL:
    case ARPHRD_FCPL:
    case ARPHRD_FCFABRIC: return DLT_IP_OVER_FC;
    case ARPHRD_IEEE80211_RADIOTAP: return DLT_RADIOTAP;
    case ARPHRD_IEEE1394: return DLT_IEEE1394;
    case ARPHRD_IRDA: return DLT_IRDA;
    // Also reached by 0xFFFF, the initial value of the hardware type.
    default: return DLT_UNKNOWN;
  }
}

std::optional<InterfaceAddress> NetworkInterface::getAddressByFamily(int family) const {
  // The family is 0 or 1 as in InetAddress, not an AF_ constant: passing AF_INET, which is 2,
  // finds nothing. The entry is returned as a copy.
  for (const auto& a : m_addresses)
    if (a.getAddress() && a.getAddress()->getFamily() == family) return a;
  return std::nullopt;
}

// These tests read the flags from the link dump, so they show the moment of the snapshot.
bool NetworkInterface::isUp() const { return m_flags & IFF_UP; }
bool NetworkInterface::isRunning() const { return m_flags & IFF_RUNNING; }
bool NetworkInterface::isLoopback() const { return m_flags & IFF_LOOPBACK; }
bool NetworkInterface::isPointToPoint() const { return m_flags & IFF_POINTOPOINT; }
bool NetworkInterface::supportsMulticast() const { return m_flags & IFF_MULTICAST; }

}  // namespace tarnwick::net
