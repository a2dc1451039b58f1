/*
 * Turns the kernel's route dump into sorted entries, one address family at a time. The per-family
 * listing first maps interface indexes to interfaces, then readFamily filters the messages,
 * expands multipath routes, sorts the result and appends it. The listing of both families runs
 * that twice and joins the halves, and it yields nothing unless both succeed.
 */
#include "tarnwick/net/RoutingTable.h"

#include <algorithm>
#include <map>

#include "tarnwick/net/Netlink.h"

namespace tarnwick::net {

namespace {
// The attribute's own size is passed on as the address length, so the same helper serves IPv4 and
// IPv6.
InetAddressPtr addressAttr(const detail::Attributes& at, unsigned type) {
  return InetAddress::fromBytes(static_cast<const uint8_t*>(at.data(type)), at.size(type));
}

// Entries are gathered in a local vector and reach out only after the dump has succeeded and the
// sort is done; a failed dump appends nothing.
bool readFamily(int family, const std::map<int, NetworkInterface::Ptr>& interfaces,
                std::vector<RouteEntry>& out) {
  std::vector<std::string> messages;
  if (!detail::netlinkDump(RTM_GETROUTE, static_cast<uint8_t>(family), messages)) return false;
  std::vector<RouteEntry> entries;
  for (const auto& m : messages) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    // The length test must come before the rtmsg is touched, as a shorter message would be read
    // past its end.
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    detail::Attributes at(h, sizeof(rtmsg), RTA_MAX);
    // The header's table field has only 8 bits, so RTA_TABLE takes precedence and the field is the
    // fallback.
    uint32_t table = at.u32(RTA_TABLE, rt->rtm_table);
    if (rt->rtm_family != family || table != RT_TABLE_MAIN) continue;
    if (rt->rtm_type != RTN_UNICAST && rt->rtm_type != RTN_UNREACHABLE &&
        rt->rtm_type != RTN_BLACKHOLE && rt->rtm_type != RTN_PROHIBIT)
      continue;
    RouteEntry e;
    e.family = family;
    e.prefixLength = rt->rtm_dst_len;
    e.destination = addressAttr(at, RTA_DST);
    // A default route carries no RTA_DST. Filling in the any address lets isDefaultRoute, which
    // needs a non-null destination, recognise it.
    if (!e.destination) e.destination = InetAddress::anyAddress(family == AF_INET ? InetAddress::IPv4 : InetAddress::IPv6);
    e.source = addressAttr(at, RTA_PREFSRC);
    e.metric = at.u32(RTA_PRIORITY);
    e.type = rt->rtm_type;
    // Takes the entry by value so that each next hop completes its own copy of the shared fields.
    // An index not in the map leaves the interface null.
    auto finish = [&](RouteEntry r, int ifindex, InetAddressPtr gateway) {
      r.interfaceIndex = ifindex;
      r.gateway = std::move(gateway);
      auto it = interfaces.find(ifindex);
      if (it != interfaces.end()) r.interface = it->second;
      entries.push_back(std::move(r));
    };
    // A multipath route keeps its output interfaces and gateways inside this attribute. The loop
    // stops at a hop shorter than its header, which could otherwise keep it from advancing, or
    // longer than what is left. Two IPv4 hops of 16 bytes each take len from 32 to 16 to 0. len is
    // reduced before nh moves, since both steps use the current hop's length.
    if (const rtattr* mp = at.get(RTA_MULTIPATH)) {
      int len = static_cast<int>(RTA_PAYLOAD(mp));
      for (auto* nh = static_cast<const rtnexthop*>(RTA_DATA(mp));
           len >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
           static_cast<int>(nh->rtnh_len) <= len;
           len -= RTNH_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
        detail::Attributes nat(RTNH_DATA(nh), static_cast<int>(nh->rtnh_len - RTNH_LENGTH(0)), RTA_MAX);
        finish(e, nh->rtnh_ifindex, addressAttr(nat, RTA_GATEWAY));
      }
    } else {
      finish(e, static_cast<int>(at.u32(RTA_OIF)), addressAttr(at, RTA_GATEWAY));
    }
  }
  // A /24 with metric 600 precedes a /16 with metric 100: metrics decide only between equal prefix
  // lengths. Stability also keeps the hops of one route in their order.
  std::stable_sort(entries.begin(), entries.end(), [](const RouteEntry& a, const RouteEntry& b) {
    if (a.prefixLength != b.prefixLength) return a.prefixLength > b.prefixLength;
    return a.metric < b.metric;
  });
  out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return true;
}
}  // namespace

std::shared_ptr<RoutingTable> RoutingTable::getInstance() {
  // Never destroyed: pool threads of a library may still list routes while the
  // process runs its exit handlers.
  static auto* instance = new std::shared_ptr<RoutingTable>(std::make_shared<RoutingTable>());
  return *instance;
}

bool RoutingTable::listEntries(std::vector<RouteEntry>& out) const {
  out.clear();
  std::vector<RouteEntry> v4, v6;
  if (!listEntries(v4, AF_INET) || !listEntries(v6, AF_INET6)) return false;
  out = std::move(v4);
  out.insert(out.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return true;
}

bool RoutingTable::listEntries(std::vector<RouteEntry>& out, int family) const {
  out.clear();
  std::map<int, NetworkInterface::Ptr> interfaces;
  for (auto& nif : NetworkInterface::getNetworkInterfaces()) interfaces[nif->getIndex()] = nif;
  if (!readFamily(family, interfaces, out)) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace tarnwick::net
