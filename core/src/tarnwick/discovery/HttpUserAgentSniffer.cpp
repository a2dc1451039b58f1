// User agents of the HTTP requests seen on one interface, from the head of
// each TCP segment that starts a request.
#include <algorithm>

#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/frame.h"
#include "tarnwick/discovery/wire/http.h"

namespace tarnwick::discovery {

using base::TimeStamp;

namespace {
// Request heads fit in the first segment of a connection far more often than
// not; the head is read no further than this.
constexpr int kSnapLength = 4096;

bool sameHw(const net::HardwareAddressPtr& a, const net::HardwareAddressPtr& b) { return a && b && a->equals(*b); }
bool sameIp(const net::InetAddressPtr& a, const net::InetAddressPtr& b) { return a && b && a->equals(*b); }
}  // namespace

HttpUserAgentSniffer::HttpUserAgentSniffer(std::string interfaceName, Listener* listener, uint32_t cacheLifetimeSeconds)
    : m_interfaceName(std::move(interfaceName)),
      m_listener(listener),
      m_lifetime(TimeStamp::fromSeconds(cacheLifetimeSeconds)) {
  // The capture is open once the sniffer exists, so a request made right
  // after it was made is seen; its thread only reads.
  std::string error;
  if (m_capture.open(m_interfaceName, "tcp", kSnapLength, &error)) spawnWorker(m_thread, [this] { run(); });
}

HttpUserAgentSniffer::~HttpUserAgentSniffer() { joinWorker(m_thread); }

void HttpUserAgentSniffer::shutdown() {
  ResolverBase::shutdown();
  m_capture.stop();
}

void HttpUserAgentSniffer::run() {
  m_capture.run([this](const uint8_t* d, size_t n) { frame(d, n); });
}

void HttpUserAgentSniffer::frame(const uint8_t* data, size_t size) {
  auto p = wire::parseEthernetFrame(data, size);
  if (!p || p->protocol != wire::kIpProtoTcp || p->payloadSize == 0) return;
  auto head = wire::parseHttpRequestHead(std::string_view(reinterpret_cast<const char*>(p->payload), p->payloadSize));
  if (!head || head->userAgent.empty()) return;
  HttpUserAgentInfoPtr info(new HttpUserAgentInfo);
  if (!wire::macIsZero(p->srcMac)) info->hardwareAddress = new net::HardwareAddress(p->srcMac.data(), p->srcMac.size());
  info->address = net::InetAddress::fromBytes(p->srcIp.data(), p->ipVersion == 4 ? 4 : 16);
  info->userAgent = head->userAgent;
  info->time = TimeStamp::now();
  record(info);
}

void HttpUserAgentSniffer::prune() {
  const TimeStamp now = TimeStamp::now();
  std::erase_if(m_cache, [&](const HttpUserAgentInfoPtr& i) { return i->time + m_lifetime < now; });
}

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
      const bool device = info->hardwareAddress ? sameHw(i->hardwareAddress, info->hardwareAddress)
                                                : !i->hardwareAddress && sameIp(i->address, info->address);
      return device && i->userAgent == info->userAgent;
    });
    if (same != m_cache.end()) {
      // A repeat: refreshed, and moved to the end so the cache stays oldest first.
      m_cache.erase(same);
    } else if (m_cache.size() >= MAX_ENTRIES) {
      m_cache.erase(m_cache.begin());
    }
    m_cache.push_back(info);
  }
  if (m_listener) m_listener->httpUserAgentReceived(*this, info);
}

}  // namespace tarnwick::discovery
