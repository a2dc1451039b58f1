// One discovered device of a round: its addresses, hardware address and what
// the resolvers said about it. Data only; the engine decides what goes in.
#pragma once
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "tarnwick/base/RefCounted.h"
#include "tarnwick/discovery/ResolverInfo.h"
#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/system/System.h"

namespace tarnwick::wexo::kit {

class Device : public base::ref_counted_object {
 public:
  using AddressSet = std::set<net::InetAddressPtr, net::InetAddress::PtrLess>;

  // address must not be null; hardwareAddress may be.
  Device(const net::InetAddressPtr& address, const net::HardwareAddressPtr& hardwareAddress,
         const std::string& vendor);
  Device(const net::InetAddressPtr& address, const net::HardwareAddressPtr& hardwareAddress)
      : Device(address, hardwareAddress, std::string()) {}
  ~Device() override;

  // A device known only from DHCP traffic: it has no address yet, so it gets 0.0.0.0.
  static boost::intrusive_ptr<Device> createDhcpOnly(const net::HardwareAddressPtr& hardwareAddress);

  // The smallest address.
  const net::InetAddressPtr& firstAddress() const { return *m_addresses.begin(); }
  bool hasAddress(const net::InetAddressPtr& address) const;
  // True when the address was not there before; a null address is ignored.
  bool addAddress(const net::InetAddressPtr& address);
  const AddressSet& getAddresses() const { return m_addresses; }
  const net::HardwareAddressPtr& getHardwareAddress() const { return m_hardwareAddress; }

  // "first address[+][ (hardware address)][ (name)][ [vendor]]" for log lines.
  std::string describe() const;

  std::shared_ptr<system::System::InfoPlatform> m_platform;  // this machine's own device only
  AddressSet m_addresses;
  net::HardwareAddressPtr m_hardwareAddress;
  std::string m_name;
  std::string m_vendor;
  net::NetbiosInfoPtr m_netbiosInfo;
  net::UpnpInfoPtr m_upnpInfo;
  net::BonjourInfoPtr m_bonjourInfo;
  net::SnmpInfoPtr m_snmpInfo;
  net::DhcpInfoPtr m_dhcpInfo;
  net::Dhcp6InfoPtr m_dhcp6Info;
  std::shared_ptr<std::vector<net::HttpUserAgentInfoPtr>> m_userAgents;
};

using DevicePtr = boost::intrusive_ptr<Device>;

}  // namespace tarnwick::wexo::kit
