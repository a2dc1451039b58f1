// The resolvers of the discovery family. Active ones are asked per address
// while a round runs and read when it is collected; passive ones listen to the
// network for as long as they live and call their listener on their own thread.
//
// The active resolvers (NetBIOS, SNMP, reverse DNS, mDNS) ask over UDP from one
// worker each (see AddressResolver and QueryLoop): resolve() only queues, and
// shutdown() ends the worker within a poll slice, whatever the peers do. The
// UPnP resolver searches and listens from its construction on; the DHCP
// resolver and the user-agent sniffer capture with libpcap on their own thread
// and stop it through pcap_breakloop. All of them work in the network namespace
// of the thread that creates them (UPnP, DHCP, sniffer) or that first calls
// resolve() (the others).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/discovery/AddressResolver.h"
#include "tarnwick/discovery/PacketCapture.h"
#include "tarnwick/discovery/ResolverInfo.h"
#include "tarnwick/net/InetNetwork.h"

namespace tarnwick::discovery {

// NetBIOS node status (UDP 137) of each address.
class NetbiosResolver : public AddressResolver<NetbiosInfoPtr> {
 public:
  NetbiosResolver();
};

// SNMP system group (UDP 161) of each address, asked with one community (v2c).
// An agent that does not know the community stays silent: no result.
class SnmpResolver : public AddressResolver<SnmpInfoPtr> {
 public:
  explicit SnmpResolver(std::string community);
  const std::string& getCommunity() const { return m_community; }

 private:
  std::string m_community;
};

// PTR names of the addresses of one network; the result is the name, "" when none.
// The names are asked of the machine's first name server (/etc/resolv.conf at
// construction), or of the first of the servers given.
class ReverseDnsScanner : public AddressResolver<std::string> {
 public:
  explicit ReverseDnsScanner(net::InetNetworkPtr network);
  ReverseDnsScanner(net::InetNetworkPtr network, std::vector<net::InetAddressPtr> servers);
  const net::InetNetworkPtr& getNetwork() const { return m_network; }
  const std::vector<net::InetAddressPtr>& getServers() const { return m_servers; }

 private:
  net::InetNetworkPtr m_network;
  std::vector<net::InetAddressPtr> m_servers;
};

// mDNS / DNS-SD names and services of each address.
class BonjourResolver : public AddressResolver<BonjourInfoPtr> {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void bonjourInfoReceived(BonjourResolver& resolver, const BonjourInfoPtr& info) = 0;
  };
  // owner: told of each finding on the resolver's thread; may be null.
  explicit BonjourResolver(net::InetNetworkPtr network, Listener* owner = nullptr);
  ~BonjourResolver() override;
  const net::InetNetworkPtr& getNetwork() const { return m_network; }

 protected:
  void resultStored(const net::InetAddressPtr& address, const BonjourInfoPtr& info) override;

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
  // passiveOnly: only listen to announcements, send no searches. owner may be
  // null; it is told of each finding on the resolver's thread.
  //
  // Searches go out at once, again after 1.5 s and 4 s and then every minute;
  // announcements are heard on port 1900 when it can be bound. A description
  // is fetched only from the answering device's own address inside the
  // network (wire::fetchableLocation), at most kUpnpMaxDocument bytes within
  // FETCH_TIMEOUT_MS, so shutting down waits at most that long.
  static constexpr int FETCH_TIMEOUT_MS = 1500;
  UpnpResolver(bool passiveOnly, net::InetNetworkPtr network, Listener* owner = nullptr);
  ~UpnpResolver() override;
  UpnpInfoPtr getResult(const net::InetAddressPtr& address) const;
  bool isPassiveOnly() const { return m_passiveOnly; }
  const net::InetNetworkPtr& getNetwork() const { return m_network; }

 protected:
  // Stores a finding (one per address; a later one replaces it) and tells the owner.
  void record(const UpnpInfoPtr& info);

 private:
  void run();

  bool m_passiveOnly;
  net::InetNetworkPtr m_network;
  Listener* m_owner;
  std::map<net::InetAddressPtr, UpnpInfoPtr, net::InetAddress::PtrLess> m_results;
  std::thread m_thread;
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
  // listener may be null. Captures on the interface that carries the network
  // from construction until shutdown(); at most MAX_RECORDS per family are kept
  // (the oldest go first).
  static constexpr size_t MAX_RECORDS = 4096;
  DhcpResolver(net::InetNetworkPtr network, const base::TimeStamp& lifetime, Listener* listener);
  ~DhcpResolver() override;
  void shutdown() override;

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
  bool openCapture();
  void run();
  void frame(const uint8_t* data, size_t size);

  net::InetNetworkPtr m_network;
  base::TimeStamp m_lifetime;
  Listener* m_listener;
  std::map<net::HardwareAddressPtr, DhcpInfoPtr, net::HardwareAddress::PtrLess> m_v4;
  std::map<net::HardwareAddressPtr, Dhcp6InfoPtr, net::HardwareAddress::PtrLess> m_v6;
  PacketCapture m_capture;
  std::thread m_thread;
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
  // listener may be null. Captures TCP on the interface from construction
  // until shutdown(); user-agent texts are capped at wire::kHttpUserAgentCap
  // bytes and the cache at MAX_ENTRIES (the least recently seen go first).
  static constexpr size_t MAX_ENTRIES = 2048;
  HttpUserAgentSniffer(std::string interfaceName, Listener* listener, uint32_t cacheLifetimeSeconds);
  ~HttpUserAgentSniffer() override;
  void shutdown() override;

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
  void run();
  void frame(const uint8_t* data, size_t size);

  std::string m_interfaceName;
  Listener* m_listener;
  base::TimeStamp m_lifetime;
  InfoList m_cache;
  PacketCapture m_capture;
  std::thread m_thread;
};

}  // namespace tarnwick::discovery
