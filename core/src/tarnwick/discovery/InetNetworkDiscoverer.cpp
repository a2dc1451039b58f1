/*
 * Sweeps an IPv4 network address by address for live hosts, with ARP requests, ICMP echoes or TCP
 * connects, and reports to a listener. The constructor takes the lowest permitted layer whose
 * socket it can open; start() then launches two threads that share a Core. On the network thread a
 * Sweeper alternates full rounds with a slower watch phase and posts events to a queue, which the
 * delivery thread empties into the listener. Both threads own the Core, but the delivery thread
 * holds the scanner only weakly. stop() ends both for good: a stopped scanner cannot be started
 * again.
 */
#include "tarnwick/discovery/InetNetworkDiscoverer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "tarnwick/base/Exception.h"
#include "tarnwick/discovery/ProbePackets.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/system/FormatPropertiesHelper.h"
#include "tarnwick/system/Logger.h"

#ifndef PACKET_IGNORE_OUTGOING
// Older headers lack this constant. A kernel that does not know the option refuses the
// setsockopt() call, and readPackets() drops outgoing frames itself.
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace tarnwick::discovery {

using base::TimeStamp;
using Steady = std::chrono::steady_clock;

namespace {

std::shared_ptr<system::Logger> logger() {
  static auto l = system::Logger::getLogger("tarnwick.discovery");
  return l;
}

std::string errnoText(int e) { return std::strerror(e); }

uint32_t hostOrder(const net::InetAddress& a) {
  const uint8_t* b = a.data();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

net::InetAddressPtr ipv4(uint32_t host) { return net::InetAddressPtr(new net::Inet4Address(host)); }

// Setting the descriptor to -1 keeps ~Core() from closing the same number again, for instance
// after a failed bind.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A negative time becomes zero. The upper clamp keeps the nanosecond count, and a point in time
// made by adding it to now, from overflowing.
Steady::duration toSteady(const TimeStamp& t) {
  if (t.getSeconds() < 0) return Steady::duration::zero();
  // Beyond a century counts as "no limit" for every wait here.
  if (t.getSeconds() > int64_t(100) * 365 * 86400) return std::chrono::hours(24 * 365 * 100);
  return std::chrono::seconds(t.getSeconds()) + std::chrono::nanoseconds(t.getNanoSeconds());
}

// One bad item rejects the whole list: "80,abc" gives the fallback, not port 80. Repeated ports
// are kept once in first-seen order, so "22, 80,22" gives 22 and 80.
std::vector<uint16_t> parsePorts(const std::string& text, const std::vector<uint16_t>& fallback) {
  std::vector<uint16_t> ports;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    uint32_t v = 0;
    if (!system::NumberFormat::parse(system::StringFormat::trim(item), v) || v == 0 || v > 65535)
      return fallback;
    if (std::find(ports.begin(), ports.end(), uint16_t(v)) == ports.end()) ports.push_back(uint16_t(v));
  }
  return ports.empty() ? fallback : ports;
}

}  // namespace

// ---------------------------------------------------------------------------
// Profile

InetNetworkDiscoverer::Profile InetNetworkDiscoverer::Profile::defaults(int layer) {
  // The data-link layer has no branch below, so it gets the initial values of the struct.
  Profile p;
  if (layer == NETWORK_LAYER) {
    p.rate = 200;
    p.retries = 1;
    p.timeout = TimeStamp::fromMilliSeconds(1000);
  } else if (layer == TRANSPORT_LAYER) {
    p.rate = 200;
    p.retries = 0;
    p.timeout = TimeStamp::fromMilliSeconds(1000);
    p.watchRate = 2;
  }
  return p;
}

// Each key is the prefix plus a name, with the default of the layer as its fallback. Ports stay at
// their default if the property is absent.
InetNetworkDiscoverer::Profile InetNetworkDiscoverer::Profile::fromProperties(
    const system::Properties& properties, const std::string& prefix, int layer) {
  const Profile d = defaults(layer);
  const system::FormatPropertiesHelper h(properties);
  Profile p = d;
  p.rate = h.getUInt32(prefix + "rate", d.rate, 1, 1000000);
  p.retries = h.getUInt32(prefix + "retries", d.retries, 0, 100);
  p.timeout = TimeStamp::fromMilliSeconds(
      h.getUInt64(prefix + "timeout", uint64_t(d.timeout.toMilliSeconds()), 1, 600000));
  // The upper bound is the largest number of milliseconds that still fits a signed 64-bit count of
  // nanoseconds.
  p.roundInterval = TimeStamp::fromMilliSeconds(h.getUInt64(
      prefix + "round.interval", uint64_t(d.roundInterval.toMilliSeconds()), 1000,
      uint64_t(std::numeric_limits<int64_t>::max() / 1000000)));
  p.watchRate = h.getUInt32(prefix + "watch.rate", d.watchRate, 0, 1000000);
  p.watchMisses = h.getUInt32(prefix + "watch.misses", d.watchMisses, 1, 255);
  if (auto ports = properties.getProperty(prefix + "ports")) p.ports = parsePorts(*ports, d.ports);
  p.connections = h.getUInt32(prefix + "connections", d.connections, 1, 4096);
  return p;
}

// ---------------------------------------------------------------------------
// Shared state

namespace {

// One type serves all notices, so which fields count depends on the kind: previous for Changed,
// error for Failed, and value for Progress (percent) and Completed (nodes up). The time is set for
// Up, Changed and Down.
struct Event {
  enum Kind { Up, Changed, Down, Failed, Started, RoundStarted, Progress, Completed, Watching };
  Kind kind;
  InetNode node;
  InetNode previous;
  TimeStamp time;
  std::string error;
  unsigned value = 0;
};

}  // namespace

// Held by shared pointer by the scanner and by each thread, so the sockets, the queue and the
// mutex last until the last of them is done, even when the delivery thread was detached.
struct InetNetworkDiscoverer::Core {
  // Fixed once create() has finished.
  net::InetNetworkPtr network;
  int layer = TRANSPORT_LAYER;
  int ifindex = 0;
  std::string ifname;
  uint8_t ownMac[probe::MAC_LENGTH] = {};
  net::HardwareAddressPtr ownHw;
  bool hasOwnIp = false;
  uint32_t ownIp = 0;
  uint32_t base = 0;   // network address, host order
  uint64_t size = 0;   // addresses in the network
  int packetFd = -1;
  int icmpFd = -1;
  bool icmpRaw = false;
  int wakeFd = -1;
  uint64_t token = 0;
  uint16_t icmpId = 0;

  // Guards the profile, pendingKnown, the event queue, the listener, threadsRunning and
  // deliveryThread. stopRequested is atomic so that the sweep can test it without the lock, yet it
  // is set under the lock so that no waiter misses the change.
  std::mutex mutex;
  std::condition_variable cond;
  Profile profile;
  std::vector<InetNode> pendingKnown;
  std::deque<Event> events;
  Listener* listener = nullptr;
  std::atomic<bool> stopRequested{false};
  int threadsRunning = 0;
  std::thread::id deliveryThread;

  ~Core() {
    closeFd(packetFd);
    closeFd(icmpFd);
    closeFd(wakeFd);
  }

  // The flag is tested under the lock that stop() holds while it clears the queue, so nothing can
  // be queued after a stop.
  void post(Event e) {
    std::lock_guard<std::mutex> g(mutex);
    if (stopRequested) return;
    events.push_back(std::move(e));
    cond.notify_all();
  }

  // Makes the ppoll() in serviceIo() return early. The result can be ignored: a write fails for a
  // full counter, and then the descriptor is readable anyway.
  void wake() {
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
  }

  void threadEnded() {
    std::lock_guard<std::mutex> g(mutex);
    --threadsRunning;
    cond.notify_all();
  }

  void deliveryLoop(const std::weak_ptr<InetNetworkDiscoverer>& owner);
  void networkLoop();
};

namespace {

void dispatch(InetNetworkDiscoverer::Listener& l, InetNetworkDiscoverer& s, const Event& e) {
  switch (e.kind) {
    case Event::Up: l.discoveryInetNodeUp(s, e.node, e.time); break;
    case Event::Changed: l.discoveryInetNodeChanged(s, e.node, e.previous, e.time); break;
    case Event::Down: l.discoveryInetNodeDown(s, e.node, e.time); break;
    case Event::Failed: l.discoveryRoundFailed(s, e.error); break;
    case Event::Started: l.discoveryStarted(s); break;
    case Event::RoundStarted: l.discoveryRoundStarted(s); break;
    case Event::Progress: l.discoveryProgress(s, e.value); break;
    case Event::Completed: l.discoveryRoundCompleted(s, e.value); break;
    case Event::Watching: l.discoveryWatching(s); break;
  }
}

}  // namespace

// Ends when a stop is requested or the scanner no longer exists. An exception from the listener is
// logged and the loop goes on, as it would otherwise end the process.
void InetNetworkDiscoverer::Core::deliveryLoop(const std::weak_ptr<InetNetworkDiscoverer>& owner) {
  for (;;) {
    Event e;
    {
      std::unique_lock<std::mutex> g(mutex);
      cond.wait(g, [&] { return stopRequested || !events.empty(); });
      if (stopRequested) break;
      // The event is moved out under the lock and delivered without it, so a listener may call
      // methods that take the mutex, such as stop() or setProfile().
      e = std::move(events.front());
      events.pop_front();
    }
    // Holding the scanner while its listener runs: its destructor can then never
    // wait for this thread in the middle of a call (the call may be blocked on a
    // lock that the destroying thread holds).
    std::shared_ptr<InetNetworkDiscoverer> self = owner.lock();
    // Tested again because stop() may have come after the event was taken; such an event is
    // dropped.
    if (!self || stopRequested) break;
    try {
      dispatch(*listener, *self, e);
    } catch (const base::Exception& ex) {
      logger()->logText(system::Logger::Level::Warning, nullptr, "Scanner listener failed: " + ex.what());
    } catch (const std::exception& ex) {
      logger()->logText(system::Logger::Level::Warning, nullptr,
                        std::string("Scanner listener failed: ") + ex.what());
    } catch (...) {
      logger()->logText(system::Logger::Level::Warning, nullptr, "Scanner listener failed");
    }
    self.reset();  // may run the destructor here, which then detaches this thread
  }
  std::lock_guard<std::mutex> g(mutex);
  // All exits of the loop lead here. The count drops under the lock, so awaitTermination() sees it
  // together with the stop flag.
  events.clear();
  --threadsRunning;
  cond.notify_all();
}

// ---------------------------------------------------------------------------
// The network thread: one loop over probes, answers and timers.

namespace {

class Sweeper {
 public:
  explicit Sweeper(InetNetworkDiscoverer::Core& core) : c(core) {}
  void run();

 private:
  // What the scanner knows about one address of the network.
  struct Slot {
    uint8_t mac[probe::MAC_LENGTH];
    // Can be set before the address ever answered, when a known node brought its hardware address
    // along.
    bool hasMac;
    bool seen;       // answered at some time
    bool down;       // reported down since
    bool roundSeen;  // answered in the current round
    bool awaiting;   // a watch probe is unanswered
    bool target;     // one of the addresses swept
    uint8_t misses;
  };
  // A TCP connect still under way. Its entry in m_connects owns the socket, which is closed when
  // the connect ends, expires or is abandoned.
  struct Connect {
    int fd;
    uint32_t offset;
    Steady::time_point deadline;
  };

  bool stopping() const { return c.stopRequested.load(); }
  void takeKnownNodes();
  bool runRound();  // false when stopped
  void watchUntil(Steady::time_point end);
  // Sends the probe of one address; false on a hard error (message in m_error).
  enum SendResult { SENT, RETRY, FAILED };
  // SENT lets the caller go on to the next address, RETRY has it try the same one again about a
  // millisecond later, and FAILED ends probing for this round or watch phase.
  SendResult sendProbe(uint32_t offset);
  // Waits for answers up to `until` (or the first timer), handling them.
  void serviceIo(Steady::time_point until);
  void readPackets();
  void readIcmp();
  void finishConnects(const std::vector<pollfd>& fds, std::size_t first);
  void expireConnects(Steady::time_point now);
  void closeConnects();
  void sighting(uint32_t offset, const uint8_t* mac);
  InetNode nodeOf(uint32_t offset, bool withSlotMac) const;
  void progress(unsigned percent);
  uint32_t addressOf(uint32_t offset) const { return c.base + offset; }
  bool offsetOf(uint32_t ip, uint32_t& offset) const {
    if (ip - c.base >= c.size) return false;
    offset = ip - c.base;
    return true;
  }

  InetNetworkDiscoverer::Core& c;
  InetNetworkDiscoverer::Profile m_profile;
  std::vector<Slot> m_slots;
  std::vector<uint32_t> m_targets;  // every address swept, in order
  std::vector<uint32_t> m_known;    // offsets of known nodes, probed first
  std::vector<Connect> m_connects;
  bool m_inRound = false;
  unsigned m_nodesUp = 0;
  // Kept apart from m_nodesUp, which also counts the own interface and nodes outside the sweep.
  // Compared with the number of targets, it lets a pass end early.
  std::size_t m_seenTargets = 0;  // swept addresses that answered in this round
  unsigned m_nextTen = 0;
  std::string m_error;
};

// Posts each step of ten once per round and never goes back. After 17 percent, a call with 42
// posts 20, 30 and 40, and 50 is next.
void Sweeper::progress(unsigned percent) {
  percent = std::min(percent, 100u);
  while (m_nextTen <= percent) {
    c.post({Event::Progress, {}, {}, {}, {}, m_nextTen});
    m_nextTen += 10;
  }
}

// Only ARP hears hardware addresses by itself. On the other layers one in the slot can only come
// from a known node, so sighting() leaves it out of the reported node there.
InetNode Sweeper::nodeOf(uint32_t offset, bool withSlotMac) const {
  const Slot& s = m_slots[offset];
  net::HardwareAddressPtr hw;
  if (withSlotMac && s.hasMac) hw = new net::HardwareAddress(s.mac, probe::MAC_LENGTH);
  return InetNode(ipv4(addressOf(offset)), hw);
}

// Answers from all layers arrive here, with a null mac from ICMP and TCP. Any answer clears the
// misses. In a round the first one from an address is always reported, even if it was up before;
// while watching, only an address that was not up is. A changed hardware address is reported in
// both phases.
void Sweeper::sighting(uint32_t offset, const uint8_t* mac) {
  Slot& s = m_slots[offset];
  s.awaiting = false;
  s.misses = 0;
  const bool macChanged = mac && s.hasMac && std::memcmp(mac, s.mac, probe::MAC_LENGTH) != 0;
  // Taken before the slot is overwritten below, so a Changed event can carry the old hardware
  // address.
  const InetNode previous = nodeOf(offset, true);
  const bool wasUp = s.seen && !s.down;
  bool report = false;
  if (m_inRound) {
    report = !s.roundSeen || macChanged;
    if (!s.roundSeen) {
      ++m_nodesUp;
      // A known node may sit on an offset that is not swept, such as the network address. Counting
      // it here could end the wait before all targets have answered.
      if (s.target) ++m_seenTargets;
    }
    s.roundSeen = true;
  } else {
    report = !wasUp || macChanged;
  }
  if (mac) {
    std::memcpy(s.mac, mac, probe::MAC_LENGTH);
    s.hasMac = true;
  }
  s.seen = true;
  s.down = false;
  if (!report) return;
  const InetNode node = nodeOf(offset, c.layer == InetNetworkDiscoverer::DATA_LINK_LAYER);
  // Changed takes the place of Up, so one sighting posts at most one event.
  if (macChanged)
    c.post({Event::Changed, node, previous, TimeStamp::now(), {}, 0});
  else
    c.post({Event::Up, node, {}, TimeStamp::now(), {}, 0});
}

// Swapping the list out keeps the lock short. Nodes that are not IPv4, lie outside the network or
// are the scanner itself are skipped. Those taken while watching are probed first from the next
// round on.
void Sweeper::takeKnownNodes() {
  std::vector<InetNode> known;
  {
    std::lock_guard<std::mutex> g(c.mutex);
    known.swap(c.pendingKnown);
  }
  for (const InetNode& n : known) {
    uint32_t off;
    if (!n.hasAddress() || n.getAddress()->getFamily() != net::InetAddress::IPv4 ||
        !offsetOf(hostOrder(*n.getAddress()), off) || (c.hasOwnIp && addressOf(off) == c.ownIp))
      continue;
    Slot& s = m_slots[off];
    // A hardware address from a known node counts only until the address has answered, so it never
    // overwrites one heard on the network.
    if (n.hasHardwareAddress() && n.getHardwareAddress()->size() == probe::MAC_LENGTH && !s.seen) {
      std::memcpy(s.mac, n.getHardwareAddress()->data(), probe::MAC_LENGTH);
      s.hasMac = true;
    }
    if (std::find(m_known.begin(), m_known.end(), off) == m_known.end()) m_known.push_back(off);
  }
}

Sweeper::SendResult Sweeper::sendProbe(uint32_t offset) {
  const uint32_t ip = addressOf(offset);
  if (c.layer == InetNetworkDiscoverer::DATA_LINK_LAYER) {
    uint8_t frame[probe::ARP_FRAME_SIZE];
    probe::buildArpRequest(frame, c.ownMac, c.hasOwnIp ? c.ownIp : 0, ip);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = c.ifindex;
    to.sll_halen = probe::MAC_LENGTH;
    // Sent to the Ethernet broadcast address, as the hardware address of the target is what the
    // request asks for.
    std::memset(to.sll_addr, 0xFF, probe::MAC_LENGTH);
    if (::sendto(c.packetFd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
      return SENT;
    const int e = errno;
    // A full queue or a signal passes, so these errors do not end the round.
    if (e == EAGAIN || e == ENOBUFS || e == EINTR) return RETRY;
    m_error = "Sending ARP on " + c.ifname + " failed: " + errnoText(e);
    return FAILED;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  if (c.layer == InetNetworkDiscoverer::NETWORK_LAYER) {
    uint8_t echo[probe::ECHO_SIZE];
    // The sequence number holds the offset without loss, since a network of at most 65536
    // addresses has offsets up to 65535.
    probe::buildEchoRequest(echo, c.icmpId, uint16_t(offset), c.token);
    if (::sendto(c.icmpFd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
      return SENT;
    const int e = errno;
    if (e == EAGAIN || e == ENOBUFS || e == EINTR) return RETRY;
    // Per-destination refusals (no route, filtered) just mean no answer.
    if (e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == EPERM || e == EACCES ||
        e == EINVAL)
      return SENT;
    m_error = "Sending ICMP echo failed: " + errnoText(e);
    return FAILED;
  }
  // Transport layer: a connect to every port; a live host accepts or refuses.
  if (!m_connects.empty() && m_connects.size() + m_profile.ports.size() > m_profile.connections)
    return RETRY;
  // Here all ports of the address fit under the limit on connects: with 5 ports and a limit of 64,
  // RETRY starts at 60 open ones. With none open the limit is not applied, or a port list longer
  // than it would never be tried.
  const auto deadline = Steady::now() + toSteady(m_profile.timeout);
  for (uint16_t port : m_profile.ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int e = errno;
      // Descriptors or memory ran out, which connects that end can relieve. The ones begun for
      // this address stay in m_connects, and the retry starts again from the first port.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return RETRY;
      m_error = "Opening a TCP socket failed: " + errnoText(e);
      return FAILED;
    }
    const linger hard{1, 0};  // reset on close: no TIME_WAIT left behind per probe
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    to.sin_port = htons(port);
    // The answer came at once, so the remaining ports need no try. Connects already begun for this
    // address run on and end in finishConnects() or expireConnects().
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == ECONNREFUSED) {
      ::close(fd);
      sighting(offset, nullptr);
      return SENT;
    }
    // The socket now belongs to m_connects, and serviceIo() will see how the connect ends.
    if (errno == EINPROGRESS) {
      m_connects.push_back({fd, offset, deadline});
      continue;
    }
    ::close(fd);  // unreachable and the like: no answer on this port
  }
  return SENT;
}

// Reads what is waiting on a non-blocking socket (bounded, so that a flood
// cannot starve the probes), handing each datagram and its sender to fn.
template <class Address, class Fn>
void drain(int fd, Fn&& fn) {
  uint8_t buf[2048];
  for (int i = 0; i < 4096; ++i) {
    Address from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // The usual way out: on a non-blocking socket an empty queue is reported as an error.
    if (n < 0) return;
    fn(buf, std::size_t(n), from);
  }
}

void Sweeper::readPackets() {
  drain<sockaddr_ll>(c.packetFd, [&](const uint8_t* buf, std::size_t n, const sockaddr_ll& from) {
    probe::ArpSighting a;
    // The option that hides outgoing frames is set without checking that it took effect, so they
    // are filtered here as well.
    if (from.sll_pkttype == PACKET_OUTGOING || !probe::parseArpFrame(buf, n, a)) return;
    uint32_t off;
    // A sender address of zero is used by a host that is still checking whether an address is
    // free; it does not own one yet.
    if (a.senderIp == 0 || (c.hasOwnIp && a.senderIp == c.ownIp) || !offsetOf(a.senderIp, off)) return;
    // Frames from the own interface can carry another of its addresses, which the comparison with
    // ownIp would let through.
    if (std::memcmp(a.senderMac, c.ownMac, probe::MAC_LENGTH) == 0) return;
    const net::HardwareAddress hw(a.senderMac, probe::MAC_LENGTH);
    if (hw.isZero() || hw.isMulticast()) return;
    sighting(off, a.senderMac);
  });
}

void Sweeper::readIcmp() {
  drain<sockaddr_in>(c.icmpFd, [&](const uint8_t* buf, std::size_t n, const sockaddr_in& from) {
    // A raw socket gets a copy of the ICMP replies for the whole machine, so the identifier must
    // match. On a datagram socket the kernel sets its own identifier and sorts the replies, so -1
    // is passed. The token is given in both cases.
    if (!probe::parseEchoReply(buf, n, c.icmpRaw, c.icmpRaw ? c.icmpId : -1, c.token)) return;
    uint32_t off;
    const uint32_t ip = ntohl(from.sin_addr.s_addr);
    if ((c.hasOwnIp && ip == c.ownIp) || !offsetOf(ip, off)) return;
    // The slot comes from the address of the sender, not from the sequence number in the reply.
    sighting(off, nullptr);
  });
}

// The entry fds[first + i] belongs to m_connects[i], so nothing between building the list in
// serviceIo() and this call may add or remove connects.
void Sweeper::finishConnects(const std::vector<pollfd>& fds, std::size_t first) {
  std::vector<Connect> still;
  still.reserve(m_connects.size());
  for (std::size_t i = 0; i < m_connects.size(); ++i) {
    const Connect& k = m_connects[i];
    const short ev = fds[first + i].revents;
    if (!(ev & (POLLOUT | POLLERR | POLLHUP))) {
      still.push_back(k);
      continue;
    }
    // Being ready only says that the connect has ended; SO_ERROR says how. Accepted and refused
    // both prove a live host, while errors such as unreachable do not.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ::close(k.fd);
    if (err == 0 || err == ECONNREFUSED) sighting(k.offset, nullptr);
  }
  m_connects.swap(still);
}

// A connect that ran out of time is closed without a sighting, since silence proves nothing.
void Sweeper::expireConnects(Steady::time_point now) {
  auto end = std::remove_if(m_connects.begin(), m_connects.end(), [&](const Connect& k) {
    if (k.deadline > now) return false;
    ::close(k.fd);
    return true;
  });
  m_connects.erase(end, m_connects.end());
}

void Sweeper::closeConnects() {
  for (const Connect& k : m_connects) ::close(k.fd);
  m_connects.clear();
}

// The place where the network thread sleeps during a sweep. It returns at the given time, at the
// earliest connect deadline, on traffic or after wake(), so callers must look at the clock again.
void Sweeper::serviceIo(Steady::time_point until) {
  std::vector<pollfd> fds;
  fds.push_back({c.wakeFd, POLLIN, 0});
  const int ioFd = c.layer == InetNetworkDiscoverer::DATA_LINK_LAYER ? c.packetFd
                   : c.layer == InetNetworkDiscoverer::NETWORK_LAYER ? c.icmpFd
                                                                      : -1;
  // On the transport layer this is -1, which ppoll() skips. The entry stays so that the indexes 0
  // and 1 hold for every layer.
  fds.push_back({ioFd, POLLIN, 0});
  const std::size_t first = fds.size();
  for (const Connect& k : m_connects) fds.push_back({k.fd, POLLOUT, 0});
  auto now = Steady::now();
  auto wait = until > now ? until - now : Steady::duration::zero();
  for (const Connect& k : m_connects) wait = std::min(wait, k.deadline > now ? k.deadline - now : Steady::duration::zero());
  // Splits the wait into seconds and the rest: 1.25 s becomes 1 and 250000000. Whole milliseconds
  // would be too coarse for rates above 1000 probes a second.
  const timespec ts{time_t(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                    long((wait % std::chrono::seconds(1)) / std::chrono::nanoseconds(1))};
  const int r = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
  if (r > 0) {
    // Reading resets the counter; left as it is, it would make each later ppoll() return at once.
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(c.wakeFd, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      if (c.layer == InetNetworkDiscoverer::DATA_LINK_LAYER) readPackets();
      else readIcmp();
    }
    if (!m_connects.empty()) finishConnects(fds, first);
  }
  // Comes after finishConnects(), so a connect that ended just before its deadline is still judged
  // by its outcome. It also runs when nothing was ready.
  expireConnects(Steady::now());
}

// Returns false only for a stop. A round that failed posts its error and returns true, so that
// run() goes on to watch and tries another round later.
bool Sweeper::runRound() {
  takeKnownNodes();
  m_inRound = true;
  m_nodesUp = 0;
  m_seenTargets = 0;
  m_nextTen = 0;
  for (Slot& s : m_slots) s.roundSeen = false;
  c.post({Event::RoundStarted, {}, {}, {}, {}, 0});
  progress(0);
  if (c.hasOwnIp) {
    // The scanner's own interface is a node of the network as well.
    ++m_nodesUp;
    // The only report of the own address: it is not among the targets, and the readers drop frames
    // that come from it.
    c.post({Event::Up, InetNode(ipv4(c.ownIp), c.ownHw), {}, TimeStamp::now(), {}, 0});
  }
  // Known nodes first, then the whole network in address order.
  std::vector<uint32_t> order = m_known;
  // Marks what the known nodes already put into the order, so that no address is probed twice in a
  // pass.
  std::vector<bool> inOrder(c.size, false);
  for (uint32_t k : order) inOrder[k] = true;
  for (uint32_t t : m_targets)
    if (!inOrder[t]) order.push_back(t);

  // One retry makes two passes; from the second on, only addresses still silent in this round are
  // probed.
  const unsigned passes = m_profile.retries + 1;
  const auto interval = std::chrono::duration<double>(1.0 / m_profile.rate);
  const auto timeout = toSteady(m_profile.timeout);
  bool failed = false;
  for (unsigned pass = 0; pass < passes && !failed; ++pass) {
    std::vector<uint32_t> targets;
    if (pass == 0) targets = order;
    else
      for (uint32_t t : order)
        if (!m_slots[t].roundSeen) targets.push_back(t);
    const double passShare = 100.0 / passes;
    const auto passStart = Steady::now();
    std::size_t sent = 0;
    while (sent < targets.size()) {
      if (stopping()) return false;
      const auto now = Steady::now();
      // How many probes should be out by now. At 200 a second the interval is 5 ms, so 12 ms into
      // the pass it is 2 + 1 = 3; the added one lets the first go at once. After a delay the loop
      // catches up.
      const auto due = std::size_t(std::chrono::duration<double>(now - passStart) / interval) + 1;
      bool retry = false;
      while (sent < std::min(due, targets.size())) {
        const uint32_t t = targets[sent];
        if (pass > 0 && m_slots[t].roundSeen) {  // answered meanwhile
          ++sent;
          continue;
        }
        const SendResult r = sendProbe(t);
        if (r == RETRY) {
          // The position does not move, so the same address is tried next.
          retry = true;
          break;
        }
        if (r == FAILED) {
          failed = true;
          break;
        }
        ++sent;
      }
      if (failed) break;
      // Sending fills the first half of a pass and waiting the second. With two passes, half of
      // the second one sent gives 50 * (1 + 0.25) = 62 percent.
      progress(unsigned(passShare * (pass + 0.5 * double(sent) / double(targets.size()))));
      // After a retry the thread pauses for a millisecond; otherwise it waits until the next probe
      // is due, counted from the start of the pass so that small delays do not add up.
      const auto next = retry ? Steady::now() + std::chrono::milliseconds(1)
                              : passStart + std::chrono::duration_cast<Steady::duration>(interval * double(sent));
      // A time already past becomes a wait of zero, which still reads the answers that have
      // arrived, so sending at full speed does not keep them waiting.
      serviceIo(std::max(next, Steady::now()));
    }
    if (failed) break;
    // Answers may still be under way: wait the time-out (connects: until each
    // has ended or timed out), or less when every address has answered.
    const auto waitStart = Steady::now();
    const auto waitEnd = waitStart + timeout;
    for (;;) {
      if (stopping()) return false;
      const auto now = Steady::now();
      // Also ends the wait at once when there is nothing to sweep, as in a /32 that is the own
      // address.
      if (m_seenTargets == m_targets.size() && m_connects.empty()) break;  // nothing left to hear
      if (c.layer == InetNetworkDiscoverer::TRANSPORT_LAYER) {
        if (m_connects.empty()) break;
      } else if (now >= waitEnd) {
        // Answers that came in time may still wait unread when this thread
        // got to run only after the time-out: they count for the pass.
        serviceIo(now);
        break;
      }
      const double f = std::min(1.0, std::chrono::duration<double>(now - waitStart) / timeout);
      progress(unsigned(passShare * (pass + 0.5 + 0.5 * f)));
      // Waits at most 50 ms at a time, so that progress moves on in a silent network.
      serviceIo(std::min(waitEnd, now + std::chrono::milliseconds(50)));
    }
    progress(unsigned(passShare * (pass + 1)));
  }
  // After a hard error connects may still be open; they are dropped without a verdict. When a stop
  // returns earlier, run() closes them.
  closeConnects();
  m_inRound = false;
  if (failed) {
    c.post({Event::Failed, {}, {}, {}, m_error, 0});
    return !stopping();
  }
  progress(100);
  c.post({Event::Completed, {}, {}, {}, {}, m_nodesUp});
  return !stopping();
}

// Probes one target at a time, in a circle, until the next round is due. At 2 probes a second, 254
// targets take 127 seconds to come round. A rate of 0 sends nothing, but incoming traffic is still
// read, so hosts heard by ARP are reported all the same.
void Sweeper::watchUntil(Steady::time_point end) {
  c.post({Event::Watching, {}, {}, {}, {}, 0});
  const unsigned rate = m_profile.watchRate;
  std::size_t cursor = 0;
  auto nextProbe = Steady::now();
  bool broken = false;  // a hard send error: keep listening, stop probing
  while (!stopping() && Steady::now() < end) {
    takeKnownNodes();
    auto now = Steady::now();
    if (rate > 0 && !broken && !m_targets.empty() && now >= nextProbe) {
      const uint32_t t = m_targets[cursor];
      Slot& s = m_slots[t];
      if (s.awaiting && s.misses < 255) ++s.misses;
      // Down is reported once, as the flag stays set until sighting() clears it. An address that
      // has never answered cannot go down.
      if (s.seen && !s.down && s.misses >= m_profile.watchMisses) {
        s.down = true;
        c.post({Event::Down, nodeOf(t, c.layer == InetNetworkDiscoverer::DATA_LINK_LAYER), {},
                TimeStamp::now(), {}, 0});
      }
      const SendResult r = sendProbe(t);
      if (r == FAILED) {
        logger()->logText(system::Logger::Level::Warning, nullptr, "Watching stops probing: " + m_error);
        broken = true;
      } else if (r == SENT) {
        s.awaiting = true;
        // The cursor moves on only after a probe went out, so an address that met RETRY is not
        // passed over.
        cursor = (cursor + 1) % m_targets.size();
        // Counted from the last due time and not from now, so that small delays do not lower the
        // average rate.
        nextProbe += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / rate));
        if (nextProbe < now - std::chrono::seconds(1)) nextProbe = now;  // no bursts after a stall
      } else {
        nextProbe = now + std::chrono::milliseconds(1);
      }
    }
    // The loop looks again after 200 ms at the latest, even if nothing wakes it.
    auto until = std::min(end, now + std::chrono::milliseconds(200));
    if (rate > 0 && !broken) until = std::min(until, std::max(nextProbe, now));
    serviceIo(until);
  }
  closeConnects();
}

void Sweeper::run() {
  c.post({Event::Started, {}, {}, {}, {}, 0});
  std::string why;
  if (!InetNetworkDiscoverer::isScannable(*c.network, &why)) {
    c.post({Event::Failed, {}, {}, {}, why, 0});
    // The thread waits here for stop(), so a network that cannot be swept still leaves a scanner
    // that is started and is ended in the usual way.
    std::unique_lock<std::mutex> g(c.mutex);
    c.cond.wait(g, [&] { return c.stopRequested.load(); });
    return;
  }
  {
    std::lock_guard<std::mutex> g(c.mutex);
    // Copied once for the whole run: a setProfile() that comes later does not change a sweep under
    // way.
    m_profile = c.profile;
  }
  // With an empty list the transport layer would open no connect, and no host would ever be found.
  if (m_profile.ports.empty()) m_profile.ports = InetNetworkDiscoverer::Profile::defaults(c.layer).ports;
  // One slot per address, all flags false. The check above must come first, as it limits this to
  // 65536 slots.
  m_slots.assign(c.size, Slot{});
  // Hosts of the network: without the network and broadcast addresses, except
  // on /31 and /32 where every address is a host (RFC 3021).
  const uint32_t firstHost = c.size > 2 ? 1 : 0;
  const uint32_t lastHost = c.size > 2 ? uint32_t(c.size - 2) : uint32_t(c.size - 1);
  m_targets.reserve(c.size);
  for (uint64_t off = firstHost; off <= lastHost; ++off)
    if (!(c.hasOwnIp && addressOf(uint32_t(off)) == c.ownIp)) {
      m_targets.push_back(uint32_t(off));
      m_slots[off].target = true;
    }
  while (!stopping()) {
    const auto roundStart = Steady::now();
    logger()->debug("Sweeping %s (%s)", c.network->toString().c_str(),
                    InetNetworkDiscoverer::layerName(c.layer));
    if (!runRound()) break;
    // The interval runs from the start of the round. If the round took longer, watching ends right
    // after it was announced and the next round begins.
    watchUntil(roundStart + toSteady(m_profile.roundInterval));
  }
  closeConnects();
}

}  // namespace

// An exception leaving a thread would end the process, so it becomes a Failed event. The thread is
// counted as ended either way, but the scanner is not stopped by it.
void InetNetworkDiscoverer::Core::networkLoop() {
  try {
    Sweeper(*this).run();
  } catch (const std::bad_alloc&) {
    post({Event::Failed, {}, {}, {}, "Out of memory while scanning", 0});
  } catch (...) {
    post({Event::Failed, {}, {}, {}, "The scanner failed unexpectedly", 0});
  }
  threadEnded();
}

// ---------------------------------------------------------------------------
// The scanner object

const char* InetNetworkDiscoverer::layerName(int layer) {
  switch (layer) {
    case DATA_LINK_LAYER: return "data-link layer";
    case NETWORK_LAYER: return "network layer";
    case TRANSPORT_LAYER: return "transport layer";
    default: return "unknown";
  }
}

const char* InetNetworkDiscoverer::profilePrefix(int layer) {
  switch (layer) {
    case NETWORK_LAYER: return "networkdiscovery.profile.network.";
    case TRANSPORT_LAYER: return "networkdiscovery.profile.transport.";
    default: return "networkdiscovery.profile.data-link.";
  }
}

// The family is tested first, since the shift only makes sense for prefixes up to 32. A /15 is
// refused with 131072 addresses. If why is given it is written in both cases, empty when the
// network can be scanned.
bool InetNetworkDiscoverer::isScannable(const net::InetNetwork& network, std::string* why) {
  std::string reason;
  if (network.getFamily() != net::InetAddress::IPv4) {
    reason = "IPv6 network " + network.toString() + " cannot be swept address by address";
  } else if (network.getPrefixLength() < 16) {
    reason = "Network " + network.toString() + " is too large to scan: it has " +
             std::to_string(uint64_t(1) << (32 - network.getPrefixLength())) +
             " addresses, at most a /16 (65536 addresses) is scanned";
  }
  if (why) *why = reason;
  return reason.empty();
}

// Hands out a shared pointer because start() relies on shared_from_this(). A network that cannot
// be swept is accepted here and reported as a failed round once started.
std::shared_ptr<InetNetworkDiscoverer> InetNetworkDiscoverer::create(const net::InetNetworkPtr& network,
                                                                      int lowestLayer) {
  if (!network) TARNWICK_THROW(base::IllegalArgumentException, "The network to scan is missing");
  return std::shared_ptr<InetNetworkDiscoverer>(new InetNetworkDiscoverer(network, lowestLayer));
}

// A layer whose socket cannot be had is no error: the next one up is tried, and m_layerReason
// collects why the lower ones were not used.
InetNetworkDiscoverer::InetNetworkDiscoverer(net::InetNetworkPtr network, int lowestLayer)
    : m_network(std::move(network)), m_core(std::make_shared<Core>()) {
  Core& c = *m_core;
  c.network = m_network;
  // For IPv6 the base and the size stay 0; isScannable() refuses such a network before run() uses
  // them.
  if (m_network->getFamily() == net::InetAddress::IPv4) {
    c.base = hostOrder(*m_network->getAddress());
    c.size = uint64_t(1) << (32 - m_network->getPrefixLength());
  }
  std::random_device rd;
  // Random for each scanner, so that an echo reply meant for another process or scanner is told
  // apart from its own.
  c.token = uint64_t(rd()) << 32 | rd();
  c.icmpId = uint16_t(rd());
  c.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c.wakeFd < 0) TARNWICK_THROW(base::IOException, "eventfd failed: " + errnoText(errno));

  // The interface that carries the network: an address of it inside the network,
  // one whose own network is exactly this one preferred.
  net::NetworkInterface::Ptr nif;
  net::InetAddressPtr ownAddress;
  bool exactFound = false;
  for (const auto& candidate : net::NetworkInterface::getNetworkInterfaces()) {
    for (const auto& entry : candidate->getInterfaceAddresses()) {
      if (!entry.getAddress() || !m_network->contains(entry.getAddress())) continue;
      const bool exact = entry.getNetwork() && entry.getNetwork()->equals(*m_network);
      if (nif && (exactFound || !exact)) continue;
      nif = candidate;
      ownAddress = entry.getAddress();
      exactFound = exact;
    }
  }
  if (nif) {
    m_interfaceName = c.ifname = nif->getName();
    c.ifindex = nif->getIndex();
    c.ownHw = nif->getHardwareAddress();
    if (ownAddress->getFamily() == net::InetAddress::IPv4) {
      c.hasOwnIp = true;
      c.ownIp = hostOrder(*ownAddress);
    }
  }

  if (lowestLayer <= DATA_LINK_LAYER) {
    if (m_network->getFamily() != net::InetAddress::IPv4)
      m_layerReason = "ARP serves IPv4 networks only";
    else if (!nif)
      m_layerReason = "no interface has an address in " + m_network->toString();
    else if (nif->getHardwareType() != ARPHRD_ETHER || !c.ownHw || c.ownHw->size() != probe::MAC_LENGTH)
      m_layerReason = "interface " + c.ifname + " is not an Ethernet link";
    else if (!nif->isUp())
      m_layerReason = "interface " + c.ifname + " is down";
    else {
      std::memcpy(c.ownMac, c.ownHw->data(), probe::MAC_LENGTH);
      c.packetFd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
      if (c.packetFd < 0) {
        m_layerReason = "no packet socket: " + errnoText(errno);
      } else {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ARP);
        // Binding limits the socket to ARP frames of the interface that carries the network.
        at.sll_ifindex = c.ifindex;
        if (::bind(c.packetFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
          m_layerReason = "binding the packet socket to " + c.ifname + " failed: " + errnoText(errno);
          // m_layer is not changed on this path, so the ICMP attempt below follows if the caller
          // allows that layer.
          closeFd(c.packetFd);
        } else {
          // Both options are a bonus and their results are not checked. The larger buffer holds
          // bursts of answers that arrive between two reads.
          const int one = 1, big = 1 << 20;
          ::setsockopt(c.packetFd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
          ::setsockopt(c.packetFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
          m_layer = DATA_LINK_LAYER;
        }
      }
    }
  }
  if (m_layer != DATA_LINK_LAYER && lowestLayer <= NETWORK_LAYER) {
    // The raw socket needs a privilege; the datagram kind needs only that the system allows it for
    // the user's group. icmpRaw remembers which one it is, because a raw socket delivers the IP
    // header in front of the reply.
    c.icmpFd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    c.icmpRaw = c.icmpFd >= 0;
    if (c.icmpFd < 0) c.icmpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (c.icmpFd >= 0) {
      const int big = 1 << 20;
      ::setsockopt(c.icmpFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      m_layer = NETWORK_LAYER;
    } else if (m_layerReason.empty()) {
      m_layerReason = "no ICMP socket: " + errnoText(errno);
    } else {
      m_layerReason += "; no ICMP socket: " + errnoText(errno);
    }
  }
  // The reason only explains why ARP is not used. If it is empty on a higher layer, no lower one
  // failed: the caller left them out through lowestLayer.
  if (m_layer == DATA_LINK_LAYER) m_layerReason.clear();
  if (m_layerReason.empty() && m_layer != DATA_LINK_LAYER) m_layerReason = "lower layers skipped";
  c.layer = m_layer;
  // The defaults depend on the layer actually reached, not on the one asked for.
  c.profile = Profile::defaults(m_layer);
}

// Joins both threads, except when the delivery thread runs this itself. Once detached it touches
// only the Core, which it owns a share of.
InetNetworkDiscoverer::~InetNetworkDiscoverer() {
  stop();
  for (std::thread* t : {&m_networkThread, &m_deliveryThread}) {
    if (!t->joinable()) continue;
    // The delivery thread may be the one letting go of the last reference,
    // right after a listener call; it ends by itself once this returns.
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

bool InetNetworkDiscoverer::isStopRequested() const { return m_core->stopRequested.load(); }

void InetNetworkDiscoverer::loadProfile(const system::Properties& properties, const std::string& prefix) {
  setProfile(Profile::fromProperties(properties, prefix, m_layer));
}

void InetNetworkDiscoverer::setProfile(const Profile& profile) {
  std::lock_guard<std::mutex> g(m_core->mutex);
  m_core->profile = profile;
}

InetNetworkDiscoverer::Profile InetNetworkDiscoverer::getProfile() const {
  std::lock_guard<std::mutex> g(m_core->mutex);
  return m_core->profile;
}

// Nodes added before start() wait in the list for the first round. The wake-up lets a watching
// sweeper take them without finishing its sleep.
void InetNetworkDiscoverer::addKnownNode(const InetNode& node) {
  {
    std::lock_guard<std::mutex> g(m_core->mutex);
    m_core->pendingKnown.push_back(node);
  }
  m_core->wake();
}

void InetNetworkDiscoverer::start(Listener* listener) {
  if (!listener) TARNWICK_THROW(base::NullPointerException, "The scanner needs a listener");
  // The delivery thread gets only a weak pointer; a shared one would keep the scanner alive as
  // long as its thread runs, and the destructor would never be reached.
  std::weak_ptr<InetNetworkDiscoverer> weak = shared_from_this();
  auto core = m_core;
  {
    std::lock_guard<std::mutex> g(core->mutex);
    if (m_started || core->stopRequested)
      TARNWICK_THROW(base::IllegalStateException, "The scanner of " + m_network->toString() +
                                                      (m_started ? " is already started" : " was stopped"));
    core->listener = listener;
    // Set before the threads exist, since a thread may end and count itself off right after it was
    // made.
    core->threadsRunning = 2;
    m_started = true;
  }
  try {
    m_deliveryThread = std::thread([core, weak] { core->deliveryLoop(weak); });
    {
      std::lock_guard<std::mutex> g(core->mutex);
      // Stored before the network thread starts to post events, so awaitTermination() recognises
      // the delivery thread from the first listener call on.
      core->deliveryThread = m_deliveryThread.get_id();
    }
    m_networkThread = std::thread([core] { core->networkLoop(); });
  } catch (const std::system_error& e) {
    // No thread to be had: end what started and leave the scanner stopped.
    stop();
    if (m_deliveryThread.joinable()) m_deliveryThread.join();
    {
      std::lock_guard<std::mutex> g(core->mutex);
      // The network thread never ran, so its share of the count must be taken off here, or
      // awaitTermination() would wait for it for ever.
      core->threadsRunning = 0;
      core->cond.notify_all();
    }
    TARNWICK_THROW(base::RuntimeException, std::string("Cannot start the scanner's threads: ") + e.what());
  }
}

// Only asks for the end and does not wait, so a listener may call it, and calling it again does no
// harm. Events not yet delivered are dropped.
void InetNetworkDiscoverer::stop() {
  {
    std::lock_guard<std::mutex> g(m_core->mutex);
    m_core->stopRequested = true;
    m_core->events.clear();
    m_core->cond.notify_all();
  }
  m_core->wake();
}

// Does not stop anything itself: it waits until stop() was called and both threads have ended, and
// gives false when the time runs out. The delivery thread gets false at once, as it would be
// waiting for itself. A scanner that was never started counts as ended once stopped.
bool InetNetworkDiscoverer::awaitTermination(const TimeStamp& timeout) {
  std::unique_lock<std::mutex> g(m_core->mutex);
  if (m_started && std::this_thread::get_id() == m_core->deliveryThread) return false;
  auto done = [&] { return m_core->stopRequested && m_core->threadsRunning == 0; };
  if (timeout.isMax()) {
    m_core->cond.wait(g, done);
    return true;
  }
  return m_core->cond.wait_for(g, toSteady(timeout), done);
}

}  // namespace tarnwick::discovery
