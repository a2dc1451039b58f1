// A device that only announces itself, for the tests: run inside a test's
// namespace, it sends an SSDP "ssdp:alive" NOTIFY for `location` from
// <own address> every 200 ms and ends after the given number of seconds.
//   tarnwick_resolvers_announcer <own address> <location> <seconds>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tarnwick/discovery/wire/exchange.h"
#include "tarnwick/discovery/wire/ssdp.h"

using namespace tarnwick::discovery::wire;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string own = argv[1];
  const std::string notify =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " +
      std::string(argv[2]) +
      "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: uuid:kvr-announcer::upnp:rootdevice\r\n\r\n";
  UdpSocket s;
  if (!s.open(own, 0, nullptr, own) || !s.setMulticast(own, 1)) return 3;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  while (std::chrono::steady_clock::now() < end) {
    s.sendTo(kSsdpMulticastV4, kSsdpPort, reinterpret_cast<const uint8_t*>(notify.data()), notify.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
