/*
 * Builds ready-made network rounds in memory, so that tests can translate them and compare the
 * result with known values. Text addresses go through two strict parsers, and a small helper files
 * each device under its hardware address and hands it back for the caller to fill. The network's
 * own interface and gateway hardware addresses are set before those two devices are added, because
 * the devices take the same pointers as keys. Each call makes a new network, so a test may change
 * what it gets.
 */
#include "fixture_network.h"

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <stdexcept>

#include "tarnwick/net/InetNetwork.h"

namespace kittest {

// Throws on text that does not parse instead of returning null, since a null hardware address has
// a meaning of its own here: a device known by address only.
net::HardwareAddressPtr mac(const std::string& text) {
  auto m = net::HardwareAddress::parse(text);
  if (!m) throw std::invalid_argument(text);
  return m;
}

// Strict for a similar reason: a null gateway or DNS address just leaves its field out of the
// message, so a typing slip would be hard to trace.
net::InetAddressPtr ip(const std::string& text) {
  auto a = net::InetAddress::parse(text);
  if (!a) throw std::invalid_argument(text);
  return a;
}

namespace {

// A second device with an equal key replaces the first, so a round holds at most one device with a
// null hardware address.
kit::DevicePtr addDevice(kit::KitNetwork& n, const std::string& address, const net::HardwareAddressPtr& hw) {
  kit::DevicePtr d(new kit::Device(ip(address), hw));
  n.m_devices[hw] = d;
  return d;
}

}  // namespace

std::shared_ptr<kit::KitNetwork> fixtureNetwork() {
  auto n = std::make_shared<kit::KitNetwork>();
  // The message carries whole milliseconds: 1700000000 s plus 123456789 ns becomes 1700000000123,
  // which is kStartMillis.
  n->m_startTime = tarnwick::base::TimeStamp(kStartSeconds, 123456789);
  n->m_duration = tarnwick::base::TimeStamp::fromSeconds(12);
  n->m_network = net::InetNetwork::parse("192.168.1.0/24");
  n->m_interfaceName = "eth0";
  n->m_interfaceHardwareAddress = mac("02:00:00:00:00:01");
  n->m_gateway = ip("192.168.1.1");
  n->m_gatewayHardwareAddress = mac("02:00:00:00:00:FE");
  n->m_dnsServer = ip("192.168.1.53");

  auto& i = n->m_internetInfo;
  i.valid = true;
  i.address = ip("203.0.113.7");
  i.hostName = "host-7.isp.example";
  i.countryCode = "IT";
  i.countryCode3 = "ITA";
  i.countryName = "Italy";
  i.countryRegion = "Lombardy";
  i.countryCity = "Milan";
  i.latitude = 45.4642;
  i.longitude = 9.19;
  i.metroCode = -1;
  i.areaCode = 2;
  i.continentCode = "EU";
  i.organization = "Example \"ISP\" / Net";
  i.timezone = "Europe/Rome";

  // This machine's own interface.
  auto own = addDevice(*n, "192.168.1.10", n->m_interfaceHardwareAddress);
  own->m_platform = std::make_shared<tarnwick::system::System::InfoPlatform>();
  own->m_platform->osName = "Debian GNU/Linux";
  own->m_platform->osVersion = "12";
  own->m_platform->manufacturer = "Acme Computers";
  own->m_platform->model = "Desk 5";
  own->m_platform->marketModel = "Desk Series";
  own->m_platform->serialNumber = "SN-42";
  own->m_platform->uuid = "4c4c4544-0000-1010-8000-b7c04f4e4e31";
  own->m_platform->deviceType = "desktop";

  // A printer with two addresses.
  auto printer = addDevice(*n, "192.168.1.21", mac("02:00:00:00:00:20"));
  // Added after .21, yet the translated node must list .20 first, so the order of adding must not
  // show.
  printer->addAddress(ip("192.168.1.20"));
  printer->m_name = "printer.lan";
  printer->m_vendor = "Printer Maker";
  printer->m_netbiosInfo = new net::NetbiosInfo;
  printer->m_netbiosInfo->name = "PRN1";
  printer->m_netbiosInfo->domain = "WORKGROUP";
  printer->m_netbiosInfo->hardwareAddress = mac("02:00:00:00:00:20");
  printer->m_netbiosInfo->fileServer = true;
  printer->m_bonjourInfo = new net::BonjourInfo;
  printer->m_bonjourInfo->name = "Office Printer";
  printer->m_bonjourInfo->services["_ipp._tcp"].name = "_ipp._tcp";
  // The bytes C3 BC are one UTF-8 letter; the second hex escape ends at the r, which is not a hex
  // digit.
  printer->m_bonjourInfo->services["_ipp._tcp"].txt = {{"a", "plain"}, {"a.b", "nested"}, {"note", "B\xC3\xBCro 2"}, {"ty", "Laser 9"}, {"x.y", "1"}, {"x.z", "2"}};
  printer->m_bonjourInfo->services["_http._tcp"].name = "_http._tcp";
  printer->m_snmpInfo = new net::SnmpInfo;
  printer->m_snmpInfo->sysOid = "1.3.6.1.4.1.11.2.3.9.1";
  printer->m_snmpInfo->name = "prn1";
  printer->m_snmpInfo->description = "Laser 9\tv2";
  printer->m_snmpInfo->services = 72;

  // The gateway.
  auto gw = addDevice(*n, "192.168.1.1", n->m_gatewayHardwareAddress);
  gw->m_upnpInfo = new net::UpnpInfo;
  gw->m_upnpInfo->name = "Home Router";
  gw->m_upnpInfo->make = "RouterCo";
  gw->m_upnpInfo->deviceTypes = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1"};
  gw->m_upnpInfo->serviceTypes = {"urn:schemas-upnp-org:service:Layer3Forwarding:1",
                                  "urn:schemas-upnp-org:service:WANIPConnection:1"};
  gw->m_dhcpInfo = new net::DhcpInfo;
  gw->m_dhcpInfo->params = "1,3,6,15,252";
  gw->m_dhcpInfo->hostname = "router";
  gw->m_dhcp6Info = new net::Dhcp6Info;
  gw->m_dhcp6Info->options = "1,3,8";
  gw->m_dhcp6Info->optionRequest = "23,24";
  // Zero stands for no number and must leave the field unset; the dual-stack device below has 311
  // and keeps it.
  gw->m_dhcp6Info->enterpriseNumber = 0;
  gw->m_userAgents = std::make_shared<std::vector<net::HttpUserAgentInfoPtr>>();
  for (const char* ua : {"Mozilla/5.0 (X11)", "curl/7.88"}) {
    net::HttpUserAgentInfoPtr u(new net::HttpUserAgentInfo);
    u->userAgent = ua;
    gw->m_userAgents->push_back(u);
  }

  // Known by address only.
  addDevice(*n, "192.168.1.30", nullptr);

  // Dual stack, with a DHCPv6 enterprise number.
  auto v6 = addDevice(*n, "192.168.1.40", mac("02:00:00:00:00:40"));
  v6->addAddress(ip("fe80::1:2"));
  v6->m_dhcp6Info = new net::Dhcp6Info;
  v6->m_dhcp6Info->enterpriseNumber = 311;
  v6->m_dhcp6Info->vendor = "MSFT 5.0";
  return n;
}

std::shared_ptr<kit::KitNetwork> bulkNetwork(unsigned count) {
  auto n = std::make_shared<kit::KitNetwork>();
  n->m_startTime = tarnwick::base::TimeStamp(kStartSeconds, 0);
  n->m_network = net::InetNetwork::parse("10.20.0.0/16");
  n->m_interfaceName = "eth1";
  n->m_interfaceHardwareAddress = mac("02:AA:00:00:00:01");
  for (unsigned i = 0; i < count; ++i) {
    char hw[32], addr[32];
    std::snprintf(hw, sizeof hw, "02:00:00:%02X:%02X:%02X", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    std::snprintf(addr, sizeof addr, "10.20.%u.%u", (i + 1) / 256, (i + 1) % 256);
    addDevice(*n, addr, mac(hw));
  }
  return n;
}

void useUtc() {
  // The 1 replaces a TZ that is already set, and tzset makes the C library read the new value.
  // Call this before other threads use the environment.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace kittest
