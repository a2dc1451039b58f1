// The interface listing: every interface the kit could scan, in the order of
// the library's network ranking, with its first address, its gateway and the
// DNS servers of this machine.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/net/DnsConfig.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/net/NetworkSelector.h"
#include "tarnwick/net/RoutingTable.h"
#include "tarnwick/system/CommandExecutor.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/Failure.h"
#include "tarnwick/wexo/kit/GatewayRoute.h"
#include "tarnwick/wexo/kit/InterfaceDocument.h"
#include "tarnwick/wexo/kit/Reply.h"
#include "tarnwick/wexo/kit/WexoKitConfigure.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

namespace tarnwick::wexo::kit {

using tarnwick::net::DnsConfig;
using tarnwick::net::InetAddress;
using tarnwick::net::InetAddressPtr;
using tarnwick::net::NetworkInterface;
using tarnwick::net::NetworkSelector;
using tarnwick::net::RouteEntry;
using tarnwick::net::RoutingTable;

bool isDefaultGatewayRoute(const RouteEntry& route) {
  return route.getDestination() && route.getDestination()->isAnyLocalAddress() &&
         route.getPrefixLength() == 0;
}

const RouteEntry* findGatewayRoute(const std::vector<RouteEntry>& routes,
                                   const std::string& interfaceName,
                                   const tarnwick::net::InetNetwork& network) {
  for (const auto& route : routes) {
    if (route.getFamily() != AF_INET || !route.getInterface() || !route.getGateway()) continue;
    if (route.getInterface()->getName() != interfaceName) continue;
    if (network.contains(route.getGateway())) return &route;
  }
  return nullptr;
}

namespace {

bool hasUsableAddress(const NetworkInterface& nif) {
  const auto& entries = nif.getInterfaceAddresses();
  return std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
    const InetAddressPtr& a = entry.getAddress();
    return a && !a->isAnyLocalAddress() && !a->isLoopbackAddress();
  });
}

ListedInterface describe(const NetworkInterface& nif) {
  ListedInterface item;
  item.name = nif.getName();
  item.description = nif.getDescription();
  item.type = dataLinkTypeName(nif.getDataLinkType());
  const auto& entries = nif.getInterfaceAddresses();
  if (!entries.empty() && entries.front().getAddress()) {
    item.address = entries.front().getAddress()->toString();
    if (entries.front().getNetwork()) item.netmask = entries.front().getNetwork()->toString();
  }
  const auto ipv4 = nif.getAddressByFamily(InetAddress::IPv4);
  if (ipv4 && ipv4->getNetwork()) {
    std::vector<RouteEntry> routes;
    RoutingTable::getInstance()->listEntries(routes);
    if (const RouteEntry* route = findGatewayRoute(routes, item.name, *ipv4->getNetwork())) {
      item.gatewayAddress = route->getGateway()->toString();
      item.defaultGateway = isDefaultGatewayRoute(*route);
    }
  }
  return item;
}

// Where interfaces are seen through the packet-capture service, no interface
// usually means that service is missing or stopped: report its state.
std::string captureServiceState() {
  tarnwick::system::CommandInfo info;
  tarnwick::system::CommandExecutor::run_exe("sc query \"npf\" ", info);
  std::string text = info.getOutput();
  for (std::string::size_type at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
  return text.empty() ? "Service Not Found!" : text;
}

}  // namespace

void WexoKitConfigure::listNetworkInterfaces() {
  std::string document;
  try {
    std::vector<NetworkSelector::RankedNetwork> ranked;
    NetworkSelector::getAvailableNetworks(ranked, false);
    // One candidate per interface, in ranking order.
    std::vector<std::shared_ptr<NetworkInterface>> candidates;
    for (const auto& network : ranked) {
      if (!network.interface) continue;
      const bool taken = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
        return c == network.interface || c->getName() == network.interface->getName();
      });
      if (!taken) candidates.push_back(network.interface);
    }
    std::vector<ListedInterface> listed;
    for (const auto& nif : candidates)
      if (hasUsableAddress(*nif)) listed.push_back(describe(*nif));

    std::vector<std::string> dns;
    std::vector<InetAddressPtr> servers;
    if (DnsConfig::getDnsServers(servers))
      for (const auto& server : servers)
        if (server) dns.push_back(server->toString());

    if (listed.empty() && tarnwick::system::System::isWindows()) {
      m_owner->dispachtEvent(
          taskError("Please check NetGroup Packet Filter Service: " + captureServiceState()),
          failureCode(EventType::NetworkInterfaces), EventType::NetworkInterfaces, true);
      return;
    }
    document = writeInterfaceDocument(listed, dns);
  } catch (...) {
    m_owner->dispachtEvent(taskError(currentFailureMessage()),
                           failureCode(EventType::NetworkInterfaces), EventType::NetworkInterfaces,
                           true);
    return;
  }
  m_owner->dispachtEvent(document, 0, EventType::NetworkInterfaces, true);
}

}  // namespace tarnwick::wexo::kit
