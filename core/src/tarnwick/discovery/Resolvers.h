// The resolvers of the discovery family. Active ones are asked per address
// while a round runs and read when it is collected; passive ones listen to the
// network for as long as they live and call their listener on their own thread.
//
// These are the resolvers' interfaces and stores; the protocol work (queries,
// capture) is added on top of them, so for now they find nothing: resolve()
// only queues, results stay empty and shutting down returns at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/discovery/AddressResolver.h"
#include "tarnwick/discovery/ResolverInfo.h"
#include "tarnwick/net/InetNetwork.h"

namespace tarnwick::discovery {

// NetBIOS node status (UDP 137) of each address.
class NetbiosResolver : public AddressResolver<NetbiosInfoPtr> {
 public:
  NetbiosResolver() = default;
};

// SNMP system group (UDP 161) of each address, asked with one community.
class SnmpResolver : public AddressResolver<SnmpInfoPtr> {
 public:
  explicit SnmpResolver(std::string community) : m_community(std::move(community)) {}
  const std::string& getCommunity() const { return m_community; }

 private:
  std::string m_community;
};

// PTR names of the addresses of one network; the result is the name, "" when none.
class ReverseDnsScanner : public AddressResolver<std::string> {
 public:
  explicit ReverseDnsScanner(net::InetNetworkPtr network) : m_network(std::move(network)) {}
  const net::InetNetworkPtr& getNetwork() const { return m_network; }

 private:
  net::InetNetworkPtr m_network;
};

// mDNS / DNS-SD names and services of each address.
class BonjourResolver : public AddressResolver<BonjourInfoPtr> {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void bonjourInfoReceived(BonjourResolver& resolver, const BonjourInfoPtr& info) = 0;
  };
  // owner: told of each finding; may be null.
  explicit BonjourResolver(net::InetNetworkPtr network, Listener* owner = nullptr)
      : m_network(std::move(network)), m_owner(owner) {}
  const net::InetNetworkPtr& getNetwork() const { return m_network; }

 private:
  net::InetNetworkPtr m_network;
  Listener* m_owner;
};

// UPnP root devices of a network, found through SSDP from construction on.
class UpnpResolver : public ResolverBase {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void upnpInfoReceived(UpnpResolver& resolver, const UpnpInfoPtr& info) = 0;
  };
  // passiveOnly: only listen to announcements, send no searches. owner may be null.
  UpnpResolver(bool passiveOnly, net::InetNetworkPtr network, Listener* owner = nullptr)
      : m_passiveOnly(passiveOnly), m_network(std::move(network)), m_owner(owner) {}
  UpnpInfoPtr getResult(const net::InetAddressPtr& address) const;
  bool isPassiveOnly() const { return m_passiveOnly; }
  const net::InetNetworkPtr& getNetwork() const { return m_network; }

 protected:
  // Stores a finding (one per address; a later one replaces it) and tells the owner.
  void record(const UpnpInfoPtr& info);

 private:
  bool m_passiveOnly;
  net::InetNetworkPtr m_network;
  Listener* m_owner;
  std::map<net::InetAddressPtr, UpnpInfoPtr, net::InetAddress::PtrLess> m_results;
};

// DHCP and DHCPv6 client messages seen on a network, kept per hardware address
// for `lifetime`.
class DhcpResolver : public ResolverBase {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void dhcpInfoReceived(DhcpResolver& resolver, const DhcpInfoPtr& info) = 0;
    virtual void dhcp6InfoReceived(DhcpResolver& resolver, const Dhcp6InfoPtr& info) = 0;
  };
  // listener may be null.
  DhcpResolver(net::InetNetworkPtr network, const base::TimeStamp& lifetime, Listener* listener);

  // The latest record of that hardware address still within its lifetime; null otherwise.
  DhcpInfoPtr getResult(const net::HardwareAddressPtr& hardwareAddress) const;
  Dhcp6InfoPtr getDhcpv6Result(const net::HardwareAddressPtr& hardwareAddress) const;
  // The DHCPv4 records seen at or after `since` (and within their lifetime),
  // ordered by hardware address.
  std::vector<DhcpInfoPtr> getResultsByTime(const base::TimeStamp& since) const;
  const net::InetNetworkPtr& getNetwork() const { return m_network; }
  const base::TimeStamp& getLifetime() const { return m_lifetime; }

 protected:
  // Store a record seen on the wire (its time set, its hardware address present)
  // and tell the listener; called on the resolver's own thread.
  void record(const DhcpInfoPtr& info);
  void record(const Dhcp6InfoPtr& info);

 private:
  template <class Map>
  typename Map::mapped_type find(const Map& map, const net::HardwareAddressPtr& hw) const;
  template <class Map>
  void prune(Map& map);
  // Keeps the record unless it lacks a hardware address or the resolver is shut.
  template <class Map, class Info>
  bool store(Map& map, const Info& info);

  net::InetNetworkPtr m_network;
  base::TimeStamp m_lifetime;
  Listener* m_listener;
  std::map<net::HardwareAddressPtr, DhcpInfoPtr, net::HardwareAddress::PtrLess> m_v4;
  std::map<net::HardwareAddressPtr, Dhcp6InfoPtr, net::HardwareAddress::PtrLess> m_v6;
};

// HTTP user agents seen in traffic on one interface, cached for a lifetime.
class HttpUserAgentSniffer : public ResolverBase {
 public:
  using InfoList = std::vector<HttpUserAgentInfoPtr>;
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void httpUserAgentReceived(HttpUserAgentSniffer& sniffer, const HttpUserAgentInfoPtr& info) = 0;
  };
  // listener may be null.
  HttpUserAgentSniffer(std::string interfaceName, Listener* listener, uint32_t cacheLifetimeSeconds);

  // The agents seen from that hardware address, or, for records without one,
  // from that address; oldest first. Never null.
  std::shared_ptr<InfoList> getResultsByMacIp(const net::HardwareAddressPtr& hardwareAddress,
                                              const net::InetAddressPtr& address) const;
  unsigned long getCacheSize() const;
  const std::string& getInterfaceName() const { return m_interfaceName; }

 protected:
  // One entry per (device, agent text); a repeat refreshes its time.
  void record(const HttpUserAgentInfoPtr& info);

 private:
  void prune();

  std::string m_interfaceName;
  Listener* m_listener;
  base::TimeStamp m_lifetime;
  InfoList m_cache;
};

}  // namespace tarnwick::discovery
