/*
 * Chooses the IPv4 interface to scan, the default gateway and a DNS server from the machine's
 * network state. The methods without parameters read the live system and pass what they find to
 * selectFrom, gatewayFrom and firstServer, which decide from their inputs. Selecting also fills
 * the hardware address set given to the constructor; it is held by reference and must outlive this
 * object.
 */
#include "DefaultNetworkSelection.h"

#include <sys/socket.h>

#include <optional>

#include "tarnwick/net/DnsConfig.h"
#include "tarnwick/wexo/kit/GatewayRoute.h"

namespace tarnwick::wexo::kit {

bool DefaultNetworkSelection::isIPv4DefaultRoute(const net::RouteEntry& entry) {
  return entry.getFamily() == AF_INET && isDefaultGatewayRoute(entry);
}

std::shared_ptr<net::NetworkInterface> DefaultNetworkSelection::selectFrom(
    const std::vector<net::NetworkSelector::RankedNetwork>& ranked,
    const std::function<std::vector<net::RouteEntry>()>& listRoutes) {
  std::shared_ptr<net::NetworkInterface> candidate;
  std::optional<std::vector<net::RouteEntry>> routes;
  for (const auto& element : ranked) {
    candidate = element.interface;
    if (!candidate) continue;
    auto v4 = candidate->getAddressByFamily(net::InetAddress::IPv4);
    // Done before the tests below, so that an interface that cannot be scanned, loopback included,
    // still has its hardware address recorded.
    if (const auto& hw = candidate->getHardwareAddress()) m_localHardwareAddresses.insert(hw);
    // Loopback is never a network to scan, not even as the last resort.
    if (!v4 || candidate->isLoopback()) {
      // Without the reset, an unfit interface at the end of the ranking would be returned after
      // the loop. A usable interface without a matching route, followed by loopback, therefore
      // gives none.
      candidate.reset();
      continue;
    }
    // Read at most once per selection; the optional tells an empty route table from one not read
    // yet.
    if (!routes) routes = listRoutes();
    for (const auto& route : *routes) {
      if (isIPv4DefaultRoute(route) && route.getInterface() && route.getInterface()->getName() == candidate->getName() &&
          v4->getNetwork() && v4->getNetwork()->contains(route.getGateway()))
        return candidate;
    }
  }
  return candidate;
}

std::shared_ptr<net::NetworkInterface> DefaultNetworkSelection::selectDefaultNetwork() {
  std::vector<net::NetworkSelector::RankedNetwork> ranked;
  net::NetworkSelector::getAvailableNetworks(ranked, false);
  return selectFrom(ranked, [] {
    std::vector<net::RouteEntry> routes;
    net::RoutingTable::getInstance()->listEntries(routes);
    return routes;
  });
}

net::InetAddressPtr DefaultNetworkSelection::gatewayFrom(const std::vector<net::RouteEntry>& routes) {
  net::InetAddressPtr gateway;
  // Runs through to the end on purpose: a later match replaces an earlier one.
  for (const auto& route : routes)
    if (isIPv4DefaultRoute(route) && route.getGateway() && route.getGateway()->getFamily() == net::InetAddress::IPv4)
      gateway = route.getGateway();
  return gateway;
}

net::InetAddressPtr DefaultNetworkSelection::findDefaultGateway() {
  std::vector<net::RouteEntry> routes;
  net::RoutingTable::getInstance()->listEntries(routes);
  return gatewayFrom(routes);
}

net::InetAddressPtr DefaultNetworkSelection::firstServer(bool found, const std::vector<net::InetAddressPtr>& servers) {
  return found && !servers.empty() ? servers.front() : nullptr;
}

net::InetAddressPtr DefaultNetworkSelection::lookupDnsServer() {
  std::vector<net::InetAddressPtr> servers;
  bool found = net::DnsConfig::getDnsServers(servers);
  return firstServer(found, servers);
}

}  // namespace tarnwick::wexo::kit
