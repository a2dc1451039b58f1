/*
 * Keeps the findings of three resolvers and hands them out by address or hardware address. Each
 * record() stores under m_mutex, gives up once the resolver is shut down, and calls the listener
 * only after the lock is released. The DHCP and user-agent caches test an entry's time plus
 * m_lifetime both when reading and when storing, so an expired entry is already hidden from
 * lookups before a later record() erases it. UPnP results have no such expiry.
 */
#include "tarnwick/discovery/Resolvers.h"

#include <algorithm>

namespace tarnwick::discovery {

using base::TimeStamp;

// ---------------------------------------------------------------------------
// UpnpResolver

UpnpInfoPtr UpnpResolver::getResult(const net::InetAddressPtr& address) const {
  if (!address) return {};
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = m_results.find(address);
  return it == m_results.end() ? UpnpInfoPtr{} : it->second;
}

void UpnpResolver::record(const UpnpInfoPtr& info) {
  if (!info || !info->address) return;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (isShutdownLocked()) return;
    m_results[info->address] = info;
  }
  // Runs with m_mutex released, so the owner may call getResult() from its callback without
  // locking a non-recursive mutex twice.
  if (m_owner) m_owner->upnpInfoReceived(*this, info);
}

// ---------------------------------------------------------------------------
// DhcpResolver

DhcpResolver::DhcpResolver(net::InetNetworkPtr network, const TimeStamp& lifetime, Listener* listener)
    : m_network(std::move(network)), m_lifetime(lifetime), m_listener(listener) {}

template <class Map>
typename Map::mapped_type DhcpResolver::find(const Map& map, const net::HardwareAddressPtr& hw) const {
  if (!hw) return {};
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = map.find(hw);
  // The end of the lifetime still counts: with a lifetime of 60 s, a record from second 100 is
  // returned at 160 and is null at 161.
  if (it == map.end() || it->second->time + m_lifetime < TimeStamp::now()) return {};
  return it->second;
}

// The caller holds m_mutex. erase() returns the following iterator, so the loop never steps on
// from a removed element.
template <class Map>
void DhcpResolver::prune(Map& map) {
  const TimeStamp now = TimeStamp::now();
  for (auto it = map.begin(); it != map.end();)
    it = it->second->time + m_lifetime < now ? map.erase(it) : std::next(it);
}

DhcpInfoPtr DhcpResolver::getResult(const net::HardwareAddressPtr& hw) const { return find(m_v4, hw); }

Dhcp6InfoPtr DhcpResolver::getDhcpv6Result(const net::HardwareAddressPtr& hw) const { return find(m_v6, hw); }

std::vector<DhcpInfoPtr> DhcpResolver::getResultsByTime(const TimeStamp& since) const {
  std::vector<DhcpInfoPtr> out;
  const TimeStamp now = TimeStamp::now();
  std::lock_guard<std::mutex> g(m_mutex);
  // Lookups do not erase, so expired records can still be in the map and have to be skipped here.
  for (const auto& [hw, info] : m_v4)
    if (info->time >= since && !(info->time + m_lifetime < now)) out.push_back(info);
  return out;
}

// The result tells record() whether there is anything to announce. Pruning comes before the
// insertion, so a record that arrives with an old time is still stored and announced once.
template <class Map, class Info>
bool DhcpResolver::store(Map& map, const Info& info) {
  if (!info || !info->hardwareAddress) return false;
  std::lock_guard<std::mutex> g(m_mutex);
  if (isShutdownLocked()) return false;
  prune(map);
  map[info->hardwareAddress] = info;
  return true;
}

void DhcpResolver::record(const DhcpInfoPtr& info) {
  // store() has to come first: its lock is gone when it returns, and a refused record never
  // reaches the listener.
  if (store(m_v4, info) && m_listener) m_listener->dhcpInfoReceived(*this, info);
}

void DhcpResolver::record(const Dhcp6InfoPtr& info) {
  if (store(m_v6, info) && m_listener) m_listener->dhcp6InfoReceived(*this, info);
}

// ---------------------------------------------------------------------------
// HttpUserAgentSniffer

HttpUserAgentSniffer::HttpUserAgentSniffer(std::string interfaceName, Listener* listener,
                                           uint32_t cacheLifetimeSeconds)
    : m_interfaceName(std::move(interfaceName)),
      m_listener(listener),
      m_lifetime(TimeStamp::fromSeconds(cacheLifetimeSeconds)) {}

// Needs m_mutex held by the caller. The remaining entries keep their order.
void HttpUserAgentSniffer::prune() {
  const TimeStamp now = TimeStamp::now();
  std::erase_if(m_cache, [&](const HttpUserAgentInfoPtr& i) { return i->time + m_lifetime < now; });
}

namespace {
// A missing address equals nothing, not even another missing one.
bool sameHw(const net::HardwareAddressPtr& a, const net::HardwareAddressPtr& b) {
  return a && b && a->equals(*b);
}
bool sameIp(const net::InetAddressPtr& a, const net::InetAddressPtr& b) { return a && b && a->equals(*b); }
}  // namespace

std::shared_ptr<HttpUserAgentSniffer::InfoList> HttpUserAgentSniffer::getResultsByMacIp(
    const net::HardwareAddressPtr& hw, const net::InetAddressPtr& address) const {
  auto out = std::make_shared<InfoList>();
  const TimeStamp now = TimeStamp::now();
  std::lock_guard<std::mutex> g(m_mutex);
  for (const auto& i : m_cache) {
    if (i->time + m_lifetime < now) continue;
    if (i->hardwareAddress ? sameHw(i->hardwareAddress, hw) : sameIp(i->address, address)) out->push_back(i);
  }
  return out;
}

// Counts expired entries too, until the next record() prunes them.
unsigned long HttpUserAgentSniffer::getCacheSize() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return static_cast<unsigned long>(m_cache.size());
}

void HttpUserAgentSniffer::record(const HttpUserAgentInfoPtr& info) {
  if (!info || (!info->hardwareAddress && !info->address)) return;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (isShutdownLocked()) return;
    prune();
    auto same = std::find_if(m_cache.begin(), m_cache.end(), [&](const HttpUserAgentInfoPtr& i) {
      // Without a hardware address the record may only replace an entry that also lacks one, so it
      // cannot overwrite what is known of an identified device.
      const bool device = info->hardwareAddress ? sameHw(i->hardwareAddress, info->hardwareAddress)
                                                : !i->hardwareAddress && sameIp(i->address, info->address);
      return device && i->userAgent == info->userAgent;
    });
    if (same != m_cache.end()) *same = info;
    else m_cache.push_back(info);
  }
  if (m_listener) m_listener->httpUserAgentReceived(*this, info);
}

}  // namespace tarnwick::discovery
