// Small blocking exchanges with deadlines: a UDP query and its answers, and an
// HTTP GET of a bounded document. Nothing here waits longer than it is told.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/discovery/wire/bytes.h"
#include "tarnwick/discovery/wire/http.h"
#include "tarnwick/discovery/wire/ssdp.h"

namespace tarnwick::discovery::wire {

struct Datagram {
  Bytes data;
  std::string fromAddress;  // numeric
  uint16_t fromPort = 0;
};

// A UDP socket of one address family, closed by the destructor.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens a socket for the family of `likeAddress` (a numeric IPv4 or IPv6
  // address), bound to localPort (0: any) on the wildcard address or on
  // bindAddress when given. False with *error set on failure.
  bool open(const std::string& likeAddress, uint16_t localPort = 0, std::string* error = nullptr,
            const std::string& bindAddress = {});
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t localPort() const;

  bool setBroadcast(bool on);
  // Outgoing interface (by its IPv4 address) and hop limit for IPv4 multicast.
  bool setMulticast(const std::string& interfaceAddress, int ttl);
  bool joinGroup(const std::string& group, const std::string& interfaceAddress);

  bool sendTo(const std::string& address, uint16_t port, const uint8_t* data, size_t size, std::string* error = nullptr);
  bool sendTo(const std::string& address, uint16_t port, const Bytes& b, std::string* error = nullptr) {
    return sendTo(address, port, b.data(), b.size(), error);
  }
  // Waits until the deadline for one datagram (polling in short slices so that
  // *cancel, when given, is seen within 50 ms).
  std::optional<Datagram> receive(std::chrono::steady_clock::time_point deadline,
                                  const std::atomic<bool>* cancel = nullptr);

 private:
  int fd_ = -1;
  int family_ = 0;
};

struct UdpExchangeOptions {
  std::chrono::milliseconds timeout{1000};
  size_t maxAnswers = 1;  // stop after this many accepted answers
  uint16_t localPort = 0;
  bool broadcast = false;
  std::string multicastInterface;  // IPv4 address of the interface for multicast
  int multicastTtl = 1;
  std::function<bool(const Datagram&)> accept;  // answers to keep; all when unset
  const std::atomic<bool>* cancel = nullptr;
};

struct UdpExchangeResult {
  bool sent = false;
  std::string error;
  std::vector<Datagram> answers;
};

// Sends `query` once to address:port and collects the answers that `accept`
// keeps until maxAnswers are in or the timeout passes.
UdpExchangeResult udpExchange(const std::string& address, uint16_t port, const Bytes& query,
                              const UdpExchangeOptions& options);

// GET of url with HTTP/1.0; the whole exchange (connect, send, read) ends by the
// timeout. Empty on a failure, a malformed answer or a body over maxBody.
std::optional<HttpResponse> httpGet(const HttpUrl& url, std::chrono::milliseconds timeout, size_t maxBody,
                                    const std::string& userAgent = "tarnwick-discovery/1.0");

}  // namespace tarnwick::discovery::wire
