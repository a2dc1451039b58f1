// Prints, one fact per line, what the library reads of this network namespace.
#include <cstdio>
#include <string>

#include "tarnwick/net/DnsConfig.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/net/NetworkInterfaceDetails.h"
#include "tarnwick/net/NetworkSelector.h"
#include "tarnwick/net/RoutingTable.h"

using namespace tarnwick::net;

namespace {
// A null pointer prints as "-", so a missing address or network still fills its column and the
// tests can match whole lines such as "gw=- if=dum0".
std::string text(const InetAddressPtr& a) { return a ? a->toString() : "-"; }
std::string text(const InetNetworkPtr& n) { return n ? n->toString() : "-"; }
}  // namespace

int main() {
  for (const auto& nif : NetworkInterface::getNetworkInterfaces()) {
    const auto& hw = nif->getHardwareAddress();
    auto v4 = nif->getAddressByFamily(InetAddress::IPv4);
    // The description goes last because a link alias may hold spaces, as "Uplink to lab" does. An
    // empty kind becomes "-", while an empty description leaves the line ending in "desc=".
    std::printf("if %s dlt=%d hw=%s up=%d loop=%d v4=%s kind=%s desc=%s\n", nif->getName().c_str(),
                nif->getDataLinkType(), hw ? hw->toString().c_str() : "-", nif->isUp(),
                nif->isLoopback(), v4 ? text(v4->getAddress()).c_str() : "-",
                nif->getKind().empty() ? "-" : nif->getKind().c_str(), nif->getDescription().c_str());
    for (const auto& a : nif->getInterfaceAddresses())
      std::printf("addr %s %s %s\n", nif->getName().c_str(), text(a.getAddress()).c_str(),
                  text(a.getNetwork()).c_str());
    // A link for which no details are returned simply gets no "details" line.
    auto d = NetworkInterfaceDetails::getDetails(nif->getName(), true);
    if (d)
      std::printf("details %s type=%d active=%d inactive=%d mode=%d\n", nif->getName().c_str(),
                  d->getType(), d->isActive(), d->isInactive(), d->getAddrMode());
  }
  std::printf("byname-missing=%d\n", NetworkInterface::getByName("no-such-if0") == nullptr);
  std::vector<RouteEntry> routes;
  // The call fills routes while its result is being printed, so the status line comes before the
  // rows. A route without an interface, like the unreachable one in the tests, prints "if=-".
  std::printf("routes-ok=%d\n", RoutingTable::getInstance()->listEntries(routes));
  for (const auto& r : routes)
    std::printf("route %d %s/%u gw=%s if=%s metric=%u default=%d\n", r.getFamily(),
                text(r.getDestination()).c_str(), r.getPrefixLength(), text(r.getGateway()).c_str(),
                r.getInterface() ? r.getInterface()->getName().c_str() : "-", r.getMetric(),
                r.isDefaultRoute());
  // Rows keep the order of the vector, which the tests rely on when they take the first "ranked"
  // line as the best network.
  std::vector<NetworkSelector::RankedNetwork> ranked;
  std::printf("ranked-ok=%d\n", NetworkSelector::getAvailableNetworks(ranked, false));
  for (const auto& rn : ranked)
    std::printf("ranked %s %s %s rank=%d\n", rn.name.c_str(), rn.address.c_str(),
                text(rn.network).c_str(), rn.rank);
  std::vector<InetAddressPtr> dns;
  std::printf("dns-ok=%d\n", DnsConfig::getDnsServers(dns));
  for (const auto& a : dns) std::printf("dns %s\n", text(a).c_str());
  std::vector<std::string> search;
  DnsConfig::getSearchDomains(search);
  for (const auto& s : search) std::printf("search %s\n", s.c_str());
  // A failed query shows up as a "-ok=0" line and not in the exit code, which the tests require to
  // be 0.
  return 0;
}
