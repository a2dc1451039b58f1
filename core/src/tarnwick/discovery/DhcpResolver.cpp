// DHCPv4 and DHCPv6 client messages, captured passively on the interface that
// carries the network and kept per hardware address for the lifetime.
#include <iterator>

#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/dhcp.h"

namespace tarnwick::discovery {

using base::TimeStamp;

namespace {

// Ports 67 and 68 carry DHCPv4, 546 and 547 DHCPv6.
constexpr const char* kFilter = "udp and (port 67 or port 68 or port 546 or port 547)";

// An all-zero address gives null, and store() then refuses the record because it has no key.
net::HardwareAddressPtr hardware(const wire::MacAddress& mac) {
  if (wire::macIsZero(mac)) return {};
  return new net::HardwareAddress(mac.data(), mac.size());
}

net::InetAddressPtr ipOf(const wire::FramePacket& f) {
  auto a = net::InetAddress::fromBytes(f.srcIp.data(), f.ipVersion == 4 ? 4 : 16);
  if (!a || a->isAnyLocalAddress()) return {};
  return a;
}

// Messages a DHCPv6 client sends (RFC 8415, 7.3): Solicit, Request, Confirm,
// Renew, Rebind, Release, Decline, Information-request.
bool fromDhcp6Client(uint8_t type) {
  // Types 2 (Advertise), 7 (Reply) and 10 (Reconfigure) come from servers, 12 and 13 from relays;
  // all of them are left out.
  return (type >= 1 && type <= 6 && type != 2) || type == 8 || type == 9 || type == 11;
}

}  // namespace

DhcpResolver::DhcpResolver(net::InetNetworkPtr network, const TimeStamp& lifetime, Listener* listener)
    : m_network(std::move(network)), m_lifetime(lifetime), m_listener(listener) {
  // The capture is open once the listener exists, so a client that speaks
  // right after it was made is heard; its thread only reads.
  if (openCapture()) spawnWorker(m_thread, [this] { run(); });
}

// False covers a network without an interface, a capture that cannot be opened and an exception on
// the way. The constructor then starts no thread, and lookups find nothing.
bool DhcpResolver::openCapture() {
  try {
    const LocalInterface nif = interfaceOfNetwork(m_network);
    std::string error;
    return !nif.name.empty() && m_capture.open(nif.name, kFilter, 2048, &error);
  } catch (...) {
    return false;  // no interface list: a listener that hears nothing
  }
}

// The thread works on members of this class, so it is joined before they are destroyed.
DhcpResolver::~DhcpResolver() { joinWorker(m_thread); }

// The flag comes first: frames still being handled while the capture stops are then refused by
// store().
void DhcpResolver::shutdown() {
  ResolverBase::shutdown();
  m_capture.stop();
}

void DhcpResolver::run() {
  m_capture.run([this](const uint8_t* d, size_t n) { frame(d, n); });
}

void DhcpResolver::frame(const uint8_t* data, size_t size) {
  auto c = wire::parseDhcpFrame(data, size);
  if (!c) return;
  // Op 1 marks a message from a client; a server's replies carry 2 and are skipped.
  if (c->v4 && c->v4->op == 1) {
    DhcpInfoPtr info(new DhcpInfo);
    info->hardwareAddress = hardware(c->v4->clientMac);
    if (c->v4->requestedAddress)
      info->address = net::InetAddress::fromBytes(c->v4->requestedAddress->data(), 4);
    else
      info->address = ipOf(c->frame);
    info->params = c->v4->parameterText();
    info->vendor = c->v4->vendorClass;
    info->hostname = c->v4->hostname;
    info->time = TimeStamp::now();
    record(info);
  } else if (c->v6 && fromDhcp6Client(c->v6->messageType)) {
    Dhcp6InfoPtr info(new Dhcp6Info);
    // The DUID may hold a hardware address; without one the sender of the frame is taken.
    info->hardwareAddress = hardware(c->v6->duidMac ? *c->v6->duidMac : c->frame.srcMac);
    info->address = ipOf(c->frame);
    info->options = c->v6->optionText();
    info->optionRequest = c->v6->optionRequestText();
    info->enterpriseNumber = c->v6->enterpriseNumber;
    info->vendor = c->v6->vendorClass;
    info->hostname = c->v6->hostname;
    info->time = TimeStamp::now();
    record(info);
  }
}

// Checks the age on reading as well, since prune() runs only when something is stored. A record
// exactly as old as the lifetime still counts; an older one gives null.
template <class Map>
typename Map::mapped_type DhcpResolver::find(const Map& map, const net::HardwareAddressPtr& hw) const {
  if (!hw) return {};
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = map.find(hw);
  if (it == map.end() || it->second->time + m_lifetime < TimeStamp::now()) return {};
  return it->second;
}

// The caller holds m_mutex. erase() returns the next iterator, so the loop steps on only past the
// records it keeps.
template <class Map>
void DhcpResolver::prune(Map& map) {
  const TimeStamp now = TimeStamp::now();
  for (auto it = map.begin(); it != map.end();)
    it = it->second->time + m_lifetime < now ? map.erase(it) : std::next(it);
}

DhcpInfoPtr DhcpResolver::getResult(const net::HardwareAddressPtr& hw) const { return find(m_v4, hw); }

Dhcp6InfoPtr DhcpResolver::getDhcpv6Result(const net::HardwareAddressPtr& hw) const { return find(m_v6, hw); }

// A record made exactly at the given time is included. The list follows the order of the map and
// is not sorted by time.
std::vector<DhcpInfoPtr> DhcpResolver::getResultsByTime(const TimeStamp& since) const {
  std::vector<DhcpInfoPtr> out;
  const TimeStamp now = TimeStamp::now();
  std::lock_guard<std::mutex> g(m_mutex);
  for (const auto& [hw, info] : m_v4)
    if (info->time >= since && !(info->time + m_lifetime < now)) out.push_back(info);
  return out;
}

// True only if the record went in, which tells record() to inform the listener. A null record, one
// without a hardware address and one arriving after shutdown() are refused.
template <class Map, class Info>
bool DhcpResolver::store(Map& map, const Info& info) {
  if (!info || !info->hardwareAddress) return false;
  std::lock_guard<std::mutex> g(m_mutex);
  if (isShutdownLocked()) return false;
  prune(map);
  // Expired records were just pruned, so a live one is dropped only if the map is still full and
  // the key is new. Replacing a known key needs no room.
  if (map.size() >= MAX_RECORDS && !map.count(info->hardwareAddress)) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it)
      if (it->second->time < oldest->second->time) oldest = it;
    map.erase(oldest);
  }
  map[info->hardwareAddress] = info;
  return true;
}

// store() has released the lock when the listener is called on the capture thread, so the listener
// may call the getters.
void DhcpResolver::record(const DhcpInfoPtr& info) {
  if (store(m_v4, info) && m_listener) m_listener->dhcpInfoReceived(*this, info);
}

void DhcpResolver::record(const Dhcp6InfoPtr& info) {
  if (store(m_v6, info) && m_listener) m_listener->dhcp6InfoReceived(*this, info);
}

}  // namespace tarnwick::discovery
