// What the discovery engine uses of the outside world, behind small
// interfaces: the machine's interfaces and routes, the network scanner, the
// per-address resolvers, the passive DHCP and user-agent listeners, the
// internet check and the output processors. The engine's round logic stays
// the same whether these are the base library's real objects
// (EngineServices::library()) or stand-ins that a test controls.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/discovery/InetNode.h"
#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/net/NetworkInterface.h"
#include "tarnwick/rawdata/WriteBuffer.h"
#include "tarnwick/system/Properties.h"
#include "tarnwick/wexo/kit/DefaultNetworkSelection.h"
#include "tarnwick/wexo/kit/Device.h"
#include "tarnwick/wexo/kit/InternetCheck.h"
#include "tarnwick/wexo/kit/KitNetwork.h"

namespace tarnwick::net {
class NetworkInterfaceDetails;
}

namespace tarnwick::wexo::kit {

class DiscoveryOutputProcessor;

// The network scanner of one round. Its notifications arrive on its own
// threads, never from inside start, stop or addKnownNode, so the engine may
// hold its lock while it calls those.
class RoundScanner {
 public:
  enum Layer { DATA_LINK_LAYER = 0, NETWORK_LAYER = 1, TRANSPORT_LAYER = 2 };

  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void discoveryInetNodeUp(RoundScanner& scanner, const discovery::InetNode& node,
                                     const base::TimeStamp& time) = 0;
    virtual void discoveryInetNodeChanged(RoundScanner& scanner, const discovery::InetNode& node,
                                          const discovery::InetNode& previous, const base::TimeStamp& time) = 0;
    virtual void discoveryInetNodeDown(RoundScanner& scanner, const discovery::InetNode& node,
                                       const base::TimeStamp& time) = 0;
    virtual void discoveryRoundFailed(RoundScanner& scanner, const std::string& error) = 0;
    virtual void discoveryStarted(RoundScanner& scanner) = 0;
    virtual void discoveryRoundStarted(RoundScanner& scanner) = 0;
    virtual void discoveryProgress(RoundScanner& scanner, unsigned percent) = 0;
    virtual void discoveryRoundCompleted(RoundScanner& scanner, unsigned nodesUp) = 0;
    virtual void discoveryWatching(RoundScanner& scanner) = 0;
  };

  virtual ~RoundScanner() = default;
  virtual int getLayer() const = 0;
  // Reads the scanner's profile from the keys under prefix.
  virtual void loadProfile(const system::Properties& properties, const std::string& prefix) = 0;
  virtual void addKnownNode(const discovery::InetNode& node) = 0;
  virtual void start(Listener* listener) = 0;
  // Only signals; the threads end later.
  virtual void stop() = 0;
  // Never called with the engine lock held.
  virtual bool awaitTermination(const base::TimeStamp& timeout) = 0;
};

// The five resolvers of one round (NetBIOS, SNMP, UPnP, Bonjour, reverse DNS).
class RoundResolvers {
 public:
  virtual ~RoundResolvers() = default;
  // Queues the address with NetBIOS, SNMP, reverse DNS and Bonjour, in this order.
  virtual void resolve(const net::InetAddressPtr& address) = 0;
  // Shuts all five down (NetBIOS, SNMP, UPnP, Bonjour, reverse DNS).
  virtual void shutdown() = 0;
  // Waits without limit until each of them has ended, in the same order.
  virtual void awaitTermination() = 0;
  // What each resolver learnt about the address: NetBIOS, UPnP, Bonjour, SNMP
  // and the reverse-DNS name go into the device.
  virtual void collect(Device& device, const net::InetAddressPtr& address) = 0;
};

// The passive DHCP listener, kept across rounds.
class DhcpListener {
 public:
  virtual ~DhcpListener() = default;
  // Hardware addresses of the DHCPv4 records seen at or after `since`, in order.
  virtual std::vector<net::HardwareAddressPtr> seenSince(const base::TimeStamp& since) = 0;
  // The DHCP and DHCPv6 records of that hardware address go into the device.
  virtual void collect(Device& device, const net::HardwareAddressPtr& hardwareAddress) = 0;
  virtual void shutdown() = 0;
  virtual void awaitTermination() = 0;
};

// The passive HTTP user-agent capture, kept from its creation to the end.
class UserAgentListener {
 public:
  virtual ~UserAgentListener() = default;
  virtual void collect(Device& device, const net::HardwareAddressPtr& hardwareAddress,
                       const net::InetAddressPtr& address) = 0;
  virtual unsigned long getCacheSize() const = 0;
  virtual void shutdown() = 0;
  virtual void awaitTermination() = 0;
};

// An internet check under way since its creation.
class InternetCheck {
 public:
  virtual ~InternetCheck() = default;
  // Waits for the check and copies its record.
  virtual void getResult(net::InternetInfo& info) = 0;
};

// One interface as the round's checks see it.
struct InterfaceFacts {
  std::string name;
  net::HardwareAddressPtr hardwareAddress;   // may be absent
  std::optional<net::InterfaceAddress> ipv4;  // the first IPv4 address, if any
};

class EngineServices {
 public:
  using HardwareAddressSet = DefaultNetworkSelection::HardwareAddressSet;

  virtual ~EngineServices() = default;

  // The interface to scan when none is configured ("" when there is none);
  // the hardware addresses of this machine's interfaces go into `local`.
  virtual std::string selectDefaultInterface(HardwareAddressSet& local) = 0;
  virtual std::optional<InterfaceFacts> findInterface(const std::string& name) = 0;
  virtual std::shared_ptr<net::NetworkInterfaceDetails> getInterfaceDetails(const std::string& name) = 0;
  virtual net::InetAddressPtr findDefaultGateway() = 0;
  virtual net::InetAddressPtr lookupDnsServer() = 0;

  virtual std::shared_ptr<RoundScanner> createScanner(const net::InetNetworkPtr& network) = 0;
  virtual std::shared_ptr<InternetCheck> startInternetCheck() = 0;
  virtual std::shared_ptr<DhcpListener> createDhcpListener(const net::InetNetworkPtr& network,
                                                           const base::TimeStamp& lifetime) = 0;
  virtual std::shared_ptr<UserAgentListener> createUserAgentListener(const std::string& interfaceName,
                                                                     uint32_t cacheLifetimeSeconds) = 0;
  virtual std::shared_ptr<RoundResolvers> createRoundResolvers(const net::InetNetworkPtr& network,
                                                               const std::string& snmpCommunity) = 0;
  // The processors that turn a finished round into pages. userAgent: the
  // kit's user-agent text, which they put into the pages.
  virtual std::vector<std::shared_ptr<DiscoveryOutputProcessor>> createOutputProcessors(
      const std::string& userAgent) = 0;

  // The base library's real objects.
  static std::shared_ptr<EngineServices> library();
};

}  // namespace tarnwick::wexo::kit
