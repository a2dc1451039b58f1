// The kernel's main routing table, read through rtnetlink.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tarnwick/net/InetAddress.h"
#include "tarnwick/net/NetworkInterface.h"

namespace tarnwick::net {

struct RouteEntry {
  // The output interface; null for routes without one (unreachable, blackhole)
  // or whose interface vanished while reading.
  std::shared_ptr<NetworkInterface> interface;
  int family = AF_INET;  // AF_INET (2) or AF_INET6 (10)
  InetAddressPtr destination;
  unsigned prefixLength = 0;
  InetAddressPtr gateway;  // null for routes on the link itself
  InetAddressPtr source;   // preferred source address, if the route names one
  uint32_t metric = 0;
  int interfaceIndex = 0;
  unsigned type = 0;  // RTN_UNICAST, RTN_UNREACHABLE, ...

  const std::shared_ptr<NetworkInterface>& getInterface() const { return interface; }
  int getFamily() const { return family; }
  const InetAddressPtr& getDestination() const { return destination; }
  unsigned getPrefixLength() const { return prefixLength; }
  const InetAddressPtr& getGateway() const { return gateway; }
  uint32_t getMetric() const { return metric; }
  // Destination 0.0.0.0/0 or ::/0.
  bool isDefaultRoute() const {
    return destination && destination->isAnyLocalAddress() && prefixLength == 0;
  }
};

class RoutingTable {
 public:
  static std::shared_ptr<RoutingTable> getInstance();

  // The entries of the main table, IPv4 first, then IPv6; within a family in the
  // order a lookup tries them: longer prefixes first, then lower metrics, then
  // the kernel's order. A route with several next hops gives one entry per hop.
  // False (and no entries) when the kernel could not be read.
  bool listEntries(std::vector<RouteEntry>& out) const;
  // The same for one family only (AF_INET or AF_INET6).
  bool listEntries(std::vector<RouteEntry>& out, int family) const;
};

}  // namespace tarnwick::net
