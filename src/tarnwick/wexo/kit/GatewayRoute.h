// How the interface listing picks an interface's gateway from the routing table.
#pragma once
#include <string>
#include <vector>

#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/net/RoutingTable.h"

namespace tarnwick::wexo::kit {

// Destination is the unspecified address and the prefix length is 0.
bool isDefaultGatewayRoute(const tarnwick::net::RouteEntry& route);

// The first IPv4 entry, in table order, on the interface of that name whose
// gateway lies inside `network`; null when there is none. Entries without an
// interface or without a gateway match nothing.
const tarnwick::net::RouteEntry* findGatewayRoute(const std::vector<tarnwick::net::RouteEntry>& routes,
                                                  const std::string& interfaceName,
                                                  const tarnwick::net::InetNetwork& network);

}  // namespace tarnwick::wexo::kit
