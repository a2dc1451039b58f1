// What the resolvers and passive listeners learn about one device. The
// records are plain data, shared through intrusive pointers between the
// resolver that fills them and the device model that holds them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "tarnwick/base/RefCounted.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"

namespace tarnwick::net {

// NetBIOS node status.
struct NetbiosInfo : base::ref_counted_object {
  std::string name;
  std::string domain;
  std::string user;
  HardwareAddressPtr hardwareAddress;
  bool fileServer = false;
  bool domainController = false;
};

// SNMP system group.
struct SnmpInfo : base::ref_counted_object {
  std::string sysObjectId;
  std::string sysName;
  std::string sysDescr;
  std::string sysContact;
  std::string sysLocation;
  int32_t sysServices = -1;
};

// mDNS: the device's name and its services, each with its TXT entries.
struct BonjourInfo : base::ref_counted_object {
  std::string name;
  std::map<std::string, std::map<std::string, std::string>> services;
};

// UPnP device description.
struct UpnpInfo : base::ref_counted_object {
  std::string friendlyName;
  std::string manufacturer;
  std::string model;
  std::vector<std::string> deviceTypes;
  std::vector<std::string> serviceTypes;
};

// DHCPv4 request of a client: its parameter request list, vendor class and host name.
struct DhcpInfo : base::ref_counted_object {
  std::vector<uint8_t> params;
  std::string vendor;
  std::string hostName;
  base::TimeStamp lastSeen;
};

// DHCPv6 request of a client.
struct Dhcp6Info : base::ref_counted_object {
  std::vector<uint16_t> options;
  std::vector<uint16_t> optionRequest;
  std::string vendor;
  std::string hostName;
  uint32_t enterpriseNumber = 0;
  base::TimeStamp lastSeen;
};

// One HTTP user agent seen from a device.
struct HttpUserAgentInfo : base::ref_counted_object {
  std::string userAgent;
  InetAddressPtr address;
  HardwareAddressPtr hardwareAddress;
  base::TimeStamp lastSeen;
};

using NetbiosInfoPtr = boost::intrusive_ptr<NetbiosInfo>;
using SnmpInfoPtr = boost::intrusive_ptr<SnmpInfo>;
using BonjourInfoPtr = boost::intrusive_ptr<BonjourInfo>;
using UpnpInfoPtr = boost::intrusive_ptr<UpnpInfo>;
using DhcpInfoPtr = boost::intrusive_ptr<DhcpInfo>;
using Dhcp6InfoPtr = boost::intrusive_ptr<Dhcp6Info>;
using HttpUserAgentInfoPtr = boost::intrusive_ptr<HttpUserAgentInfo>;

}  // namespace tarnwick::net
