/*
 * Sends a UDP query and collects the replies until a deadline, and fetches a document over plain
 * HTTP. The sockets are non-blocking; waiting happens in poll, with msUntil turning the time left
 * into short waits. Addresses must be numeric, as toSockaddr does no name lookup. udpExchange
 * drives UdpSocket in the order open, options, sendTo, receive, while httpGet holds a socket of
 * its own and lets one deadline cover connecting, sending and reading.
 */
#include "tarnwick/discovery/wire/exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick::discovery::wire {
namespace {
using Clock = std::chrono::steady_clock;

// IPv4 is tried first, then IPv6, and callers learn the family from ss_family. Zeroing the whole
// storage leaves the IPv6 scope and flow fields at 0.
bool toSockaddr(const std::string& address, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Reads errno, so it has to run before another call can change it.
std::string errText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// 0 means that the deadline has passed or less than a full millisecond is left. With a slice of
// 50, 1200 ms left give 50 and 30 ms give 30; callers loop until they see 0.
int msUntil(Clock::time_point deadline, int slice) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return int(std::min<long long>(left, slice));
}
}  // namespace

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// likeAddress only selects the address family; nothing is sent to it. With localPort 0 the system
// picks a port, which localPort() then reports.
bool UdpSocket::open(const std::string& likeAddress, uint16_t localPort, std::string* error,
                     const std::string& bindAddress) {
  sockaddr_storage ss;
  socklen_t len;
  if (!toSockaddr(likeAddress, 0, ss, len)) {
    if (error) *error = "not a numeric address: " + likeAddress;
    return false;
  }
  family_ = ss.ss_family;
  fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    if (error) *error = errText("socket");
    return false;
  }
  sockaddr_storage local;
  socklen_t localLen;
  const std::string any = family_ == AF_INET ? "0.0.0.0" : "::";
  if (!toSockaddr(bindAddress.empty() ? any : bindAddress, localPort, local, localLen) || local.ss_family != family_) {
    if (error) *error = "bad bind address: " + bindAddress;
    return false;
  }
  // Has to be set before bind to take effect. It matters for a fixed port, which another socket
  // with the same option may already have bound.
  if (localPort) {
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
    // The text is made before close, which could overwrite errno. Resetting fd_ makes the other
    // methods and the destructor see no descriptor.
    if (error) *error = errText("bind");
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// 0 stands for a socket that is not open or whose address can't be read.
uint16_t UdpSocket::localPort() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool UdpSocket::setBroadcast(bool on) {
  const int v = on;
  return fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

bool UdpSocket::setMulticast(const std::string& interfaceAddress, int ttl) {
  if (fd_ < 0 || family_ != AF_INET) return false;
  // The option is passed as one byte, so without the clamp a ttl of 300 would wrap to 44.
  const unsigned char t = static_cast<unsigned char>(std::clamp(ttl, 0, 255));
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0) return false;
  // With no interface given, the TTL is still set and the system chooses where multicast goes out.
  if (interfaceAddress.empty()) return true;
  in_addr ifa;
  if (inet_pton(AF_INET, interfaceAddress.c_str(), &ifa) != 1) return false;
  return setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) == 0;
}

// The zeroed request stands for the any-address, so an empty interfaceAddress lets the system
// choose the interface. The membership lasts until the socket is closed.
bool UdpSocket::joinGroup(const std::string& group, const std::string& interfaceAddress) {
  if (fd_ < 0 || family_ != AF_INET) return false;
  ip_mreq m{};
  if (inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) return false;
  if (!interfaceAddress.empty() && inet_pton(AF_INET, interfaceAddress.c_str(), &m.imr_interface) != 1) return false;
  return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool UdpSocket::sendTo(const std::string& address, uint16_t port, const uint8_t* data, size_t size,
                       std::string* error) {
  sockaddr_storage ss;
  socklen_t len;
  // The socket keeps the family chosen in open, so an IPv6 target on an IPv4 socket is refused
  // here.
  if (fd_ < 0 || !toSockaddr(address, port, ss, len) || ss.ss_family != family_) {
    if (error) *error = "cannot send to " + address;
    return false;
  }
  // As the socket does not block, a full send buffer counts as an error too and is not waited out.
  if (::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&ss), len) != ssize_t(size)) {
    if (error) *error = errText("sendto");
    return false;
  }
  return true;
}

// Empty for a passed deadline, a cancel and a socket error alike. Reading comes before the
// deadline test, so a datagram already queued is returned even when time is up.
std::optional<Datagram> UdpSocket::receive(Clock::time_point deadline, const std::atomic<bool>* cancel) {
  if (fd_ < 0) return std::nullopt;
  // Larger than the biggest UDP payload, so no datagram is cut short. It takes 64 KiB of the
  // calling thread's stack.
  uint8_t buf[65536];
  while (true) {
    if (cancel && cancel->load()) return std::nullopt;
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A length of 0 is an empty datagram, not the end of a stream as it would be with TCP.
    if (n >= 0) {
      Datagram d;
      d.data.assign(buf, buf + n);
      char text[INET6_ADDRSTRLEN] = "";
      if (from.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        d.fromPort = ntohs(a->sin_port);
      } else if (from.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        d.fromPort = ntohs(a->sin6_port);
      }
      d.fromAddress = text;
      return d;
    }
    // These errors mean only that nothing was read this time. A refusal does not end the wait
    // either, so answers from other hosts can still come in.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) return std::nullopt;
    // Waits of at most 50 ms bound how late a change of cancel is noticed. The outcome of poll is
    // not needed, as the next recvfrom decides.
    const int wait = msUntil(deadline, 50);
    if (wait <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, wait);
  }
}

// When sent is true, an empty list means that no accepted answer came; when it is false, error
// holds the reason.
UdpExchangeResult udpExchange(const std::string& address, uint16_t port, const Bytes& query,
                              const UdpExchangeOptions& o) {
  UdpExchangeResult r;
  UdpSocket s;
  if (!s.open(address, o.localPort, &r.error)) return r;
  if (o.broadcast) s.setBroadcast(true);
  // 1 is the system's default multicast TTL, so with that and no interface there is nothing to
  // set.
  if (!o.multicastInterface.empty() || o.multicastTtl != 1) s.setMulticast(o.multicastInterface, o.multicastTtl);
  if (!s.sendTo(address, port, query, &r.error)) return r;
  r.sent = true;
  // The time starts after sending. Datagrams turned down by accept use up time but do not count
  // towards maxAnswers; with maxAnswers 0 the call returns without waiting.
  const auto deadline = Clock::now() + o.timeout;
  while (r.answers.size() < o.maxAnswers) {
    auto d = s.receive(deadline, o.cancel);
    if (!d) break;
    if (!o.accept || o.accept(*d)) r.answers.push_back(std::move(*d));
  }
  return r;
}

std::optional<HttpResponse> httpGet(const HttpUrl& url, std::chrono::milliseconds timeout, size_t maxBody,
                                    const std::string& userAgent) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_storage ss;
  socklen_t len;
  if (!toSockaddr(url.host, url.port, ss, len)) return std::nullopt;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // An error or hang-up also makes poll return more than 0, so true means only that the next
  // socket call won't have to wait; that call reports the fault. Waits of up to 1000 ms repeat
  // until the deadline.
  auto waitFor = [&](short events) {
    while (true) {
      const int ms = msUntil(deadline, 1000);
      if (ms <= 0) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, ms);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS || !waitFor(POLLOUT)) return std::nullopt;
    // Writable says only that the connection attempt is over. SO_ERROR tells how it went, with 0
    // for connected.
    int err = 0;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return std::nullopt;
  }
  const std::string req = "GET " + url.path + " HTTP/1.0\r\nHost: " + url.host + ":" + std::to_string(url.port) +
                          "\r\nUser-Agent: " + userAgent + "\r\nAccept: text/xml, application/xml, */*\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    // send may take only part of the request, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection closed by the peer would raise SIGPIPE, which ends the process by default.
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(POLLOUT)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // The reply is read off the socket until its framing says it is complete;
  // a failed read or the deadline ends the stream as an improper end.
  class SocketSource final : public net::http::ReplySource {
   public:
    SocketSource(int fd, const std::function<bool(short)>& waitFor) : m_fd(fd), m_waitFor(waitFor) {}
    // 0 stands for an orderly close as well as a failure; improperEnd tells the two apart. Once
    // m_failed is set, later reads return 0 without touching the socket.
    size_t read(char* buf, size_t len) override {
      while (!m_failed) {
        const ssize_t n = ::recv(m_fd, buf, len, 0);
        if (n >= 0) return size_t(n);
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !m_waitFor(POLLIN)) m_failed = true;
      }
      return 0;
    }
    const char* improperEnd() const override { return m_failed ? "the connection failed" : nullptr; }

   private:
    int m_fd;
    const std::function<bool(short)>& m_waitFor;
    bool m_failed = false;
  };
  // SocketSource keeps only a reference to the function, so it needs a named object that outlives
  // it. Passing the lambda directly would bind that reference to a temporary, gone before the
  // first read.
  const std::function<bool(short)> wait = waitFor;
  SocketSource source(fd, wait);
  HttpResponse r;
  std::string error;
  if (!net::http::readHttpReply(source, httpFetchLimits(maxBody), r, error)) return std::nullopt;
  return r;
}

}  // namespace tarnwick::discovery::wire
