// The choice of the interface to scan when none is configured, the default
// gateway recorded for every round, and the DNS server of the machine. The
// engine owns one selection object; it also collects the hardware addresses
// of this machine's interfaces, which the engine needs to recognise itself.
#pragma once
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/net/NetworkSelector.h"
#include "tarnwick/net/RoutingTable.h"

namespace tarnwick::wexo::kit {

class DefaultNetworkSelection {
 public:
  using HardwareAddressSet = std::set<net::HardwareAddressPtr, net::HardwareAddress::PtrLess>;

  // Hardware addresses found while selecting are added to `localHardwareAddresses`.
  explicit DefaultNetworkSelection(HardwareAddressSet& localHardwareAddresses)
      : m_localHardwareAddresses(localHardwareAddresses) {}

  // The ranked interface that carries an IPv4 default route through a gateway
  // inside its own network; else the last ranked interface when it has an
  // IPv4 address; else none.
  std::shared_ptr<net::NetworkInterface> selectDefaultNetwork();
  // The gateway of the last IPv4 default route in table order, or none.
  static net::InetAddressPtr findDefaultGateway();
  // The first name server of the machine, or none.
  static net::InetAddressPtr lookupDnsServer();

  // The same rules over given inputs. Routes are read through listRoutes only
  // when a candidate needs them.
  std::shared_ptr<net::NetworkInterface> selectFrom(
      const std::vector<net::NetworkSelector::RankedNetwork>& ranked,
      const std::function<std::vector<net::RouteEntry>()>& listRoutes);
  static net::InetAddressPtr gatewayFrom(const std::vector<net::RouteEntry>& routes);
  static net::InetAddressPtr firstServer(bool found, const std::vector<net::InetAddressPtr>& servers);

  // Family AF_INET, destination 0.0.0.0, prefix length 0.
  static bool isIPv4DefaultRoute(const net::RouteEntry& entry);

 private:
  HardwareAddressSet& m_localHardwareAddresses;
};

}  // namespace tarnwick::wexo::kit
