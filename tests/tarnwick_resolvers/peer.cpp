// Devices for the resolver tests, run inside a test's namespace and ending by
// themselves after the given number of seconds:
//   tarnwick_resolvers_peer announce <own address> <location> <seconds>
//     sends an SSDP "ssdp:alive" NOTIFY for `location` every 200 ms;
//   tarnwick_resolvers_peer echo-relay <own address> <port> <server port> <seconds>
//     a UDP relay in front of a server on <own address>:<server port> that
//     first sends each query back to its sender (same transaction id, but no
//     answer) and then relays the server's real answer.
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "tarnwick/discovery/wire/exchange.h"
#include "tarnwick/discovery/wire/ssdp.h"

using namespace tarnwick::discovery::wire;
using Clock = std::chrono::steady_clock;

namespace {

int announce(const std::string& own, const std::string& location, Clock::time_point end) {
  const std::string notify =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
      "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: uuid:kvr-announcer::upnp:rootdevice\r\n\r\n";
  UdpSocket s;
  if (!s.open(own, 0, nullptr, own) || !s.setMulticast(own, 1)) return 3;
  while (Clock::now() < end) {
    s.sendTo(kSsdpMulticastV4, kSsdpPort, reinterpret_cast<const uint8_t*>(notify.data()), notify.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

int echoRelay(const std::string& own, uint16_t port, uint16_t serverPort, Clock::time_point end) {
  UdpSocket front, back;
  if (!front.open(own, port, nullptr, own) || !back.open(own, 0, nullptr, own)) return 3;
  std::map<uint16_t, Datagram> clients;  // by transaction id: who asked
  while (Clock::now() < end) {
    pollfd p[2] = {{front.fd(), POLLIN, 0}, {back.fd(), POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (auto q = front.receive(Clock::now()); q && q->data.size() >= 2) {
      front.sendTo(q->fromAddress, q->fromPort, q->data);  // the forged "answer"
      back.sendTo(own, serverPort, q->data);
      clients[uint16_t(q->data[0] << 8 | q->data[1])] = *q;
    }
    if (auto a = back.receive(Clock::now()); a && a->data.size() >= 2) {
      auto c = clients.find(uint16_t(a->data[0] << 8 | a->data[1]));
      if (c != clients.end()) front.sendTo(c->second.fromAddress, c->second.fromPort, a->data);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto until = [](const char* seconds) { return Clock::now() + std::chrono::seconds(std::atoi(seconds)); };
  if (mode == "announce" && argc == 5) return announce(argv[2], argv[3], until(argv[4]));
  if (mode == "echo-relay" && argc == 6)
    return echoRelay(argv[2], uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])), until(argv[5]));
  return 2;
}
