/*
 * Holds a device's addresses in an ordered set that the constructor fills with its first entry and
 * addAddress extends. As these methods never remove one, firstAddress and describe can use the
 * first entry without a check.
 */
#include "Device.h"

#include "tarnwick/base/Exception.h"

namespace tarnwick::wexo::kit {

Device::Device(const net::InetAddressPtr& address, const net::HardwareAddressPtr& hardwareAddress,
               const std::string& vendor)
    : m_hardwareAddress(hardwareAddress), m_vendor(vendor) {
  // The address set is never empty: firstAddress relies on it.
  if (!address) TARNWICK_THROW(base::NullPointerException, "a device needs an address");
  m_addresses.insert(address);
}

Device::~Device() = default;

DevicePtr Device::createDhcpOnly(const net::HardwareAddressPtr& hardwareAddress) {
  return DevicePtr(new Device(net::InetAddress::anyAddress(net::InetAddress::IPv4), hardwareAddress));
}

bool Device::hasAddress(const net::InetAddressPtr& address) const {
  return address && m_addresses.count(address) != 0;
}

bool Device::addAddress(const net::InetAddressPtr& address) {
  if (!address) return false;
  return m_addresses.insert(address).second;
}

std::string Device::describe() const {
  std::string text = firstAddress()->toString();
  if (m_addresses.size() > 1) text += "+";
  if (m_hardwareAddress) text += " (" + m_hardwareAddress->toString() + ")";
  if (!m_name.empty()) text += " (" + m_name + ")";
  if (!m_vendor.empty()) text += " [" + m_vendor + "]";
  return text;
}

}  // namespace tarnwick::wexo::kit
