// UPnP root devices: SSDP searches from the network's own interface address,
// announcements heard on port 1900, and each device's description fetched from
// the device itself.
#include <poll.h>

#include <map>
#include <set>

#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/exchange.h"
#include "tarnwick/discovery/wire/ssdp.h"

namespace tarnwick::discovery {

using base::TimeStamp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxDevices = 1024;    // results kept
constexpr unsigned kFetchAttempts = 4;  // per description URL
constexpr auto kFetchBackoff = std::chrono::seconds(1);  // after the first failure; doubles
constexpr int kSearchTtl = 2;
// Offsets from the start of the worker, not gaps between searches.
const std::chrono::milliseconds kSearchTimes[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1500),
                                                  std::chrono::milliseconds(4000)};
constexpr auto kSearchInterval = std::chrono::seconds(60);

uint32_t hostOrder(const net::InetAddress& a) {
  const uint8_t* b = a.data();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

// The thread starts in the body, when all members, including m_results, are built; run() uses them
// at once.
UpnpResolver::UpnpResolver(bool passiveOnly, net::InetNetworkPtr network, Listener* owner)
    : m_passiveOnly(passiveOnly), m_network(std::move(network)), m_owner(owner) {
  spawnWorker(m_thread, [this] { run(); });
}

// run() works on this object's members, so it has to be over before they are destroyed.
UpnpResolver::~UpnpResolver() { joinWorker(m_thread); }

// An early return ends the worker for good: nothing starts it again, and no findings are made.
void UpnpResolver::run() {
  if (!m_network || m_network->getFamily() != net::InetAddress::IPv4) return;
  const LocalInterface nif = interfaceOfNetwork(m_network);
  if (!nif.address || nif.address->getFamily() != net::InetAddress::IPv4) return;
  const std::string own = nif.address->toString();
  const wire::Ipv4Network scope{hostOrder(*m_network->getAddress()), int(m_network->getPrefixLength())};

  wire::UdpSocket search, announcements;
  if (!m_passiveOnly && search.open(own, 0, nullptr, own)) search.setMulticast(own, kSearchTtl);
  if (announcements.open("0.0.0.0", wire::kSsdpPort)) announcements.joinGroup(wire::kSsdpMulticastV4, own);
  // One open socket is enough to go on. In passive mode the search socket stays closed, and the
  // isOpen() tests below then skip it.
  if (!search.isOpen() && !announcements.isOpen()) return;

  const std::string request = wire::ssdpSearchRequest("ssdp:all", 2);
  const auto started = Clock::now();
  size_t searchesSent = 0;
  auto nextSearch = started;
  struct Attempts {
    unsigned failed = 0;
    Clock::time_point next;  // no new try before
  };
  std::map<std::string, Attempts> attempts;  // by "address location"

  // Runs on the worker thread. The checks that need no network traffic come first, so that most
  // repeats of a known device cost no fetch.
  auto handle = [&](const wire::Datagram& d) {
    auto msg = wire::parseSsdpMessage(std::string_view(reinterpret_cast<const char*>(d.data.data()), d.data.size()));
    if (!msg || msg->location.empty() || msg->nts == "ssdp:byebye") return;
    const auto from = net::InetAddress::parse(d.fromAddress);
    if (!from || from->getFamily() != net::InetAddress::IPv4) return;
    auto url = wire::fetchableLocation(msg->location, hostOrder(*from), scope);
    if (!url) return;
    // A repeat with the same location changes nothing, not even the stored time. A new location is
    // fetched and replaces the old result.
    if (auto known = getResult(from); known && known->location == msg->location) return;
    const std::string key = d.fromAddress + " " + msg->location;
    // Keys are not removed while the worker runs, so their number is capped at 1024 x 4 = 4096.
    // Keys already present still get their remaining tries.
    if (!attempts.count(key) && attempts.size() >= kMaxDevices * 4) return;
    Attempts& tries = attempts[key];
    // A new key has no failures and a default time point, the clock's epoch, so its first try is
    // not held back.
    if (tries.failed >= kFetchAttempts || Clock::now() < tries.next) return;
    // Blocks the worker: until it returns, no datagram is read and no search is sent.
    auto response = wire::httpGet(*url, std::chrono::milliseconds(FETCH_TIMEOUT_MS), wire::kUpnpMaxDocument);
    auto desc = response && response->status == 200 ? wire::parseUpnpDescription(response->body) : std::nullopt;
    if (!desc) {
      // The device may not serve its description yet: try again later, less often.
      tries.next = Clock::now() + kFetchBackoff * (1u << tries.failed);
      // Raised after the shift above, so the waits are 1, 2 and 4 s. The fourth failure reaches
      // kFetchAttempts and bars the key for the rest of the run.
      ++tries.failed;
      return;
    }
    UpnpInfoPtr info(new UpnpInfo);
    info->address = from;
    info->name = desc->friendlyName;
    info->make = desc->manufacturer;
    info->model = desc->modelName;
    info->deviceTypes = desc->deviceTypes;
    info->serviceTypes = desc->serviceTypes;
    info->location = msg->location;
    info->time = TimeStamp::now();
    record(info);
  };

  while (!isShutdown()) {
    const auto now = Clock::now();
    if (search.isOpen() && now >= nextSearch) {
      search.sendTo(wire::kSsdpMulticastV4, wire::kSsdpPort, reinterpret_cast<const uint8_t*>(request.data()),
                    request.size());
      ++searchesSent;
      // With one search sent the next is due at 1.5 s, with two at 4 s; from the third on, 60 s
      // after the latest.
      nextSearch =
          searchesSent < std::size(kSearchTimes) ? started + kSearchTimes[searchesSent] : now + kSearchInterval;
    }
    // Only open sockets are entered. The 50 ms limit on the wait lets the loop notice a shutdown
    // or a due search when nothing arrives.
    pollfd fds[2];
    nfds_t n = 0;
    for (auto* s : {&search, &announcements})
      if (s->isOpen()) fds[n++] = pollfd{s->fd(), POLLIN, 0};
    ::poll(fds, n, 50);
    for (auto* s : {&search, &announcements}) {
      if (!s->isOpen()) continue;
      // At most 64 datagrams per socket and pass, so a flood on one cannot hold up the other or
      // the searches. Shutdown is tested each time because every datagram may cost a fetch.
      for (int i = 0; i < 64 && !isShutdown(); ++i) {
        auto d = s->receive(Clock::now());
        if (!d) break;
        handle(*d);
      }
    }
  }
}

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
    // When full, a new address is dropped without telling the owner, while known addresses are
    // still updated.
    if (m_results.size() >= kMaxDevices && !m_results.count(info->address)) return;
    m_results[info->address] = info;
  }
  if (m_owner) m_owner->upnpInfoReceived(*this, info);
}

}  // namespace tarnwick::discovery
