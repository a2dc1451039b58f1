// Ranks the networks this machine could scan: one entry per address of every
// interface, best first. Loopback interfaces and loopback, unspecified and
// multicast addresses are never ranked.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/net/NetworkInterfaceDetails.h"

namespace tarnwick::net {

class NetworkSelector {
 public:
  struct RankedNetwork {
    std::shared_ptr<NetworkInterface> interface;
    std::shared_ptr<NetworkInterfaceDetails> details;
    InetNetworkPtr network;  // the address's network (null when its mask was unusable)
    std::string name;         // interface name
    std::string description;  // interface description
    std::string address;      // the address's text
    std::string reason;       // why it ranks where it does, e.g. "default route, IPv4, running"
    int32_t rank = 0;         // higher is better
  };

  // Fills `networks`, best first (equal ranks keep interface and address order).
  // Interfaces that are down are left out unless includeInactive. False when the
  // interfaces could not be read.
  static bool getAvailableNetworks(std::vector<RankedNetwork>& networks, bool includeInactive);
};

}  // namespace tarnwick::net
