/*
 * Gathers further facts about one interface from its NetworkInterface snapshot, from files under
 * /sys/class/net and from further netlink dumps. getDetails looks the interface up by name, then
 * derives type, state, address mode and nominal speed, and reads traffic counters only on request.
 * The sources are read one after another, so the result is not a single consistent moment. A
 * source that cannot be read leaves its field at a default or unknown value, and only a missing
 * interface gives null.
 */
#include "tarnwick/net/NetworkInterfaceDetails.h"

#include <net/if_arp.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "tarnwick/net/Netlink.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/system/NumberFormat.h"
#include "tarnwick/system/StringFormat.h"

namespace tarnwick::net {

namespace {
bool exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// Gives the first line without surrounding blanks, or an empty string when the file cannot be
// read.
std::string readSys(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  if (in) std::getline(in, s);
  return system::StringFormat::trim(s);
}

// The order of the tests matters. Wireless adapters and bridges commonly report the Ethernet
// hardware type too, so they must be recognised before the switch or they would end up as Ethernet
// or virtual.
int typeOf(const NetworkInterface& nif, const std::string& sys) {
  if (nif.isLoopback()) return NetworkInterfaceDetails::TYPE_LOOPBACK;
  if (exists(sys + "/wireless") || exists(sys + "/phy80211")) return NetworkInterfaceDetails::TYPE_WIFI;
  const std::string& kind = nif.getKind();
  if (kind == "bridge") return NetworkInterfaceDetails::TYPE_BRIDGE;
  switch (nif.getHardwareType()) {
    case ARPHRD_PPP: return NetworkInterfaceDetails::TYPE_PPP;
    case ARPHRD_ETHER:
      // Tests for a name prefix. It comes before the device check, which would otherwise class a
      // modem with a device behind it as Ethernet.
      if (nif.getName().rfind("wwan", 0) == 0) return NetworkInterfaceDetails::TYPE_MOBILE;
      // Physical adapters have a device behind them; veth, dummy, tap and the like do not.
      return (kind.empty() && exists(sys + "/device")) ? NetworkInterfaceDetails::TYPE_ETHERNET
                                                         : NetworkInterfaceDetails::TYPE_VIRTUAL;
    default: break;
  }
  if (NetworkInterface::dataLinkTypeOfHardwareType(nif.getHardwareType()) ==
      NetworkInterface::DLT_RAW_IP)
    return NetworkInterfaceDetails::TYPE_TUNNEL;
  return NetworkInterfaceDetails::TYPE_UNKNOWN;
}

// Address mode of the interface's first IPv4 address, from its netlink flags.
int addrModeOf(int index) {
  std::vector<std::string> messages;
  if (!detail::netlinkDump(RTM_GETADDR, AF_INET, messages)) return NetworkInterfaceDetails::ADDR_UNKNOWN;
  for (const auto& m : messages) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // The dump covers all interfaces; the first match decides and later addresses are ignored.
    if (static_cast<int>(ifa->ifa_index) != index) continue;
    detail::Attributes at(h, sizeof(ifaddrmsg), IFA_MAX);
    // IFA_FLAGS holds the full 32 bits, while the header field has room for only 8 and serves when
    // the attribute is absent.
    uint32_t flags = at.u32(IFA_FLAGS, ifa->ifa_flags);
    // The mode is inferred from the lifetime: an address that does not expire counts as static,
    // one with a limited lifetime as leased.
    return (flags & IFA_F_PERMANENT) ? NetworkInterfaceDetails::ADDR_STATIC
                                     : NetworkInterfaceDetails::ADDR_DHCP;
  }
  return NetworkInterfaceDetails::ADDR_UNKNOWN;
}

// Leaves rx and tx untouched when it returns false.
bool readStatistics(int index, uint64_t& rx, uint64_t& tx) {
  std::vector<std::string> messages;
  if (!detail::netlinkDump(RTM_GETLINK, AF_UNSPEC, messages)) return false;
  for (const auto& m : messages) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    if (static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index != index) continue;
    detail::Attributes at(h, sizeof(ifinfomsg), IFLA_MAX);
    if (at.size(IFLA_STATS64) < sizeof(rtnl_link_stats64)) return false;
    rtnl_link_stats64 st;
    // Copied rather than cast, because attributes are aligned to 4 bytes and the structure has
    // 64-bit counters.
    std::memcpy(&st, at.data(IFLA_STATS64), sizeof st);
    rx = st.rx_bytes;
    tx = st.tx_bytes;
    return true;
  }
  return false;
}
}  // namespace

std::shared_ptr<NetworkInterfaceDetails> NetworkInterfaceDetails::getDetails(
    const std::string& name, bool withStatistics) {
  NetworkInterface::Ptr nif = NetworkInterface::getByName(name);
  if (!nif) return nullptr;
  auto d = std::make_shared<NetworkInterfaceDetails>();
  const std::string sys = "/sys/class/net/" + name;
  d->m_name = name;
  d->m_hardwareAddress = nif->getHardwareAddress();
  d->m_type = typeOf(*nif, sys);
  d->m_mtu = nif->getMtu();
  // Some drivers, loopback among them, report "unknown" while working, so the flags decide there:
  // up and running gives 1, only up gives 0, not up gives 2. Any other state, such as "dormant",
  // gives 2.
  const std::string& op = nif->getOperState();
  if (op == "up")
    d->m_state = 1;
  else if (op == "unknown")
    d->m_state = nif->isUp() && nif->isRunning() ? 1 : (nif->isUp() ? 0 : 2);
  else
    d->m_state = 2;
  d->m_addrMode = addrModeOf(nif->getIndex());
  // Signed, because the file can hold -1 when the speed is not known; the rate then keeps its
  // default. The file counts in megabits, so 1000 becomes 1000000000 bits per second.
  int64_t mbps = 0;
  if (system::NumberFormat::parse(readSys(sys + "/speed"), mbps) && mbps > 0)
    d->m_nominalRate = static_cast<uint64_t>(mbps) * 1000000u;
  // The result is ignored on purpose: without statistics the counters keep their initial values.
  if (withStatistics) readStatistics(nif->getIndex(), d->m_rxBytes, d->m_txBytes);
  return d;
}

}  // namespace tarnwick::net
