// What the resolvers learn about a device: one record per protocol, held
// through intrusive pointers. Plain data; a resolver fills a record once and
// never changes it after handing it out.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tarnwick/base/RefCounted.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"

namespace tarnwick::discovery {

// NetBIOS node status of a host.
struct NetbiosInfo : base::ref_counted_object {
  net::InetAddressPtr address;              // the host asked
  std::string name;                         // the workstation name
  std::string domain;                       // workgroup or domain; may be empty
  std::string user;                         // the logged-on user; may be empty
  net::HardwareAddressPtr hardwareAddress;  // as the host reports it; may be absent
  bool fileServer = false;
  bool domainController = false;
  base::TimeStamp time;                     // when the answer came
};

// The system group of a host's SNMP agent.
struct SnmpInfo : base::ref_counted_object {
  net::InetAddressPtr address;
  std::string sysOid;       // sysObjectID, dotted
  std::string name;         // sysName
  std::string description;  // sysDescr
  std::string contact;      // sysContact
  std::string location;     // sysLocation
  uint32_t services = 0;    // sysServices
  base::TimeStamp time;
};

// One DNS-SD service instance a host announces.
struct BonjourService {
  std::string name;                        // instance and type, "Office._ipp._tcp.local"
  std::string host;                        // target host name; may be empty
  uint16_t port = 0;
  std::map<std::string, std::string> txt;  // TXT record, by key
};

struct BonjourInfo : base::ref_counted_object {
  net::InetAddressPtr address;
  std::string name;                                // the host's mDNS name
  std::map<std::string, BonjourService> services;  // by service name
  std::string model;                               // from device-info TXT data; may be empty
  std::string os;                                  // may be empty
  base::TimeStamp time;
};

// A UPnP root device's description.
struct UpnpInfo : base::ref_counted_object {
  net::InetAddressPtr address;
  std::string name;   // friendlyName
  std::string make;   // manufacturer
  std::string model;  // modelName
  std::set<std::string> deviceTypes;
  std::set<std::string> serviceTypes;
  std::string location;  // the description's URL
  base::TimeStamp time;
};

// What a DHCPv4 client says about itself.
struct DhcpInfo : base::ref_counted_object {
  net::HardwareAddressPtr hardwareAddress;  // the client's (chaddr)
  net::InetAddressPtr address;              // requested or assigned; may be absent
  std::string params;                       // parameter request list, "1,3,6,15"
  std::string vendor;                       // vendor class identifier
  std::string hostname;                     // host name option
  base::TimeStamp time;                     // when it was seen
};

// What a DHCPv6 client says about itself.
struct Dhcp6Info : base::ref_counted_object {
  net::HardwareAddressPtr hardwareAddress;  // from the client's DUID or link address
  net::InetAddressPtr address;              // the sender's link-local address
  std::string options;                      // option codes present, "1,3,6,8,16"
  std::string optionRequest;                // option request list, "23,24,17"
  uint32_t enterpriseNumber = 0;            // vendor class enterprise number; 0: none
  std::string vendor;
  std::string hostname;                     // client FQDN option
  base::TimeStamp time;
};

// One HTTP user-agent text seen from a device.
struct HttpUserAgentInfo : base::ref_counted_object {
  net::HardwareAddressPtr hardwareAddress;
  net::InetAddressPtr address;
  std::string userAgent;
  base::TimeStamp time;  // last seen
};

using NetbiosInfoPtr = boost::intrusive_ptr<NetbiosInfo>;
using SnmpInfoPtr = boost::intrusive_ptr<SnmpInfo>;
using BonjourInfoPtr = boost::intrusive_ptr<BonjourInfo>;
using UpnpInfoPtr = boost::intrusive_ptr<UpnpInfo>;
using DhcpInfoPtr = boost::intrusive_ptr<DhcpInfo>;
using Dhcp6InfoPtr = boost::intrusive_ptr<Dhcp6Info>;
using HttpUserAgentInfoPtr = boost::intrusive_ptr<HttpUserAgentInfo>;

}  // namespace tarnwick::discovery

// The device model names the records from the address family's namespace.
namespace tarnwick::net {
using discovery::BonjourInfo;
using discovery::BonjourInfoPtr;
using discovery::Dhcp6Info;
using discovery::Dhcp6InfoPtr;
using discovery::DhcpInfo;
using discovery::DhcpInfoPtr;
using discovery::HttpUserAgentInfo;
using discovery::HttpUserAgentInfoPtr;
using discovery::NetbiosInfo;
using discovery::NetbiosInfoPtr;
using discovery::SnmpInfo;
using discovery::SnmpInfoPtr;
using discovery::UpnpInfo;
using discovery::UpnpInfoPtr;
}  // namespace tarnwick::net
