/*
 * Scores each usable address of each listed interface by summing the points of the rules that
 * apply, then sorts by the total. The routes are read once before the loop, so default routes can
 * be credited per interface and address family. Interface details are looked up at the first
 * address worth ranking and then shared by the interface's other entries, so an interface without
 * such an address costs no lookup.
 */
#include "tarnwick/net/NetworkSelector.h"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <set>

#include "tarnwick/net/RoutingTable.h"

namespace tarnwick::net {

namespace {
struct Rule {
  bool applies;
  int32_t points;
  const char* reason;
};
}  // namespace

bool NetworkSelector::getAvailableNetworks(std::vector<RankedNetwork>& networks,
                                           bool includeInactive) {
  networks.clear();
  std::vector<NetworkInterface::Ptr> interfaces = NetworkInterface::getNetworkInterfaces();
  if (interfaces.empty()) return false;
  // Interfaces that carry a default route of a family: (index, family).
  std::set<std::pair<int, int>> defaultRouted;
  std::vector<RouteEntry> routes;
  // A failed read leaves the list empty and the ranking goes on, with no address getting the
  // default route points. Unreachable, blackhole and prohibit defaults are passed over because
  // they deliver nothing.
  if (RoutingTable::getInstance()->listEntries(routes))
    for (const auto& r : routes)
      if (r.isDefaultRoute() && r.type == RTN_UNICAST) defaultRouted.insert({r.interfaceIndex, r.family});

  for (const auto& nif : interfaces) {
    if (nif->isLoopback() || (!includeInactive && !nif->isUp())) continue;
    std::shared_ptr<NetworkInterfaceDetails> details;
    for (const auto& entry : nif->getInterfaceAddresses()) {
      const InetAddressPtr& a = entry.getAddress();
      if (!a || a->isLoopbackAddress() || a->isAnyLocalAddress() || a->isMulticastAddress()) continue;
      if (!details) details = NetworkInterfaceDetails::getDetails(nif->getName(), false);
      const bool v4 = a->getFamily() == InetAddress::IPv4;
      const int type = details ? details->getType() : NetworkInterfaceDetails::TYPE_UNKNOWN;
      // Points add up. A private IPv4 address on a running Ethernet interface with an IPv4 default
      // route gets 1000 + 300 + 200 + 100 + 50 = 1650; a link-local IPv6 address on the same
      // interface, without an IPv6 default route, gets 200 + 100 - 200 = 100. Missing details
      // count as an unknown type and earn no type points.
      const Rule rules[] = {
          {defaultRouted.count({nif->getIndex(), v4 ? AF_INET : AF_INET6}) != 0, 1000, "default route"},
          {v4, 300, "IPv4"},
          {nif->isRunning(), 200, "running"},
          {type == NetworkInterfaceDetails::TYPE_ETHERNET, 100, "ethernet"},
          {type == NetworkInterfaceDetails::TYPE_WIFI, 80, "wifi"},
          {type == NetworkInterfaceDetails::TYPE_BRIDGE || type == NetworkInterfaceDetails::TYPE_VIRTUAL,
           20, "virtual"},
          {a->isSiteLocalAddress(), 50, "private"},
          {a->isLinkLocalAddress(), -200, "link-local"},
          {!nif->isUp(), -1000, "down"},
      };
      RankedNetwork rn;
      for (const auto& rule : rules) {
        if (!rule.applies) continue;
        rn.rank += rule.points;
        // Reasons are joined in table order, so reordering the rules changes the text but not the
        // rank.
        if (!rn.reason.empty()) rn.reason += ", ";
        rn.reason += rule.reason;
      }
      rn.interface = nif;
      rn.details = details;
      rn.network = entry.getNetwork();
      rn.name = nif->getName();
      rn.description = nif->getDescription();
      rn.address = a->toString();
      networks.push_back(std::move(rn));
    }
  }
  std::stable_sort(networks.begin(), networks.end(),
                   [](const RankedNetwork& x, const RankedNetwork& y) { return x.rank > y.rank; });
  return true;
}

}  // namespace tarnwick::net
