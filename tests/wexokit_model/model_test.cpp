/*
 * Checks the model of a discovery round: how a Device collects addresses and describes itself in
 * one line, and how a KitNetwork keeps its devices in a map keyed by hardware address. The tests
 * build their input from text with ip and mac, and report feeds a network so that a second report
 * for a known hardware address extends the device already there. The other tests cover the state
 * of a fresh network, the text of an unset interface address and the reference count of a device
 * once its network is gone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/base/Exception.h"
#include "tarnwick/wexo/kit/Device.h"
#include "tarnwick/wexo/kit/KitNetwork.h"

using namespace tarnwick::wexo::kit;
using tarnwick::net::HardwareAddress;
using tarnwick::net::HardwareAddressPtr;
using tarnwick::net::InetAddress;
using tarnwick::net::InetAddressPtr;

namespace {
InetAddressPtr ip(const char* s) { return InetAddress::parse(s); }
HardwareAddressPtr mac(const char* s) { return HardwareAddress::parse(s); }

// What the engine does with a node report: one device per hardware address.
void report(KitNetwork& net, const char* address, const char* hw) {
  auto key = mac(hw);
  // The lookup goes by address value, not by pointer: key is a newly parsed object, yet a second
  // report with the same text finds the earlier entry.
  auto it = net.m_devices.find(key);
  if (it == net.m_devices.end())
    net.m_devices.emplace(key, DevicePtr(new Device(ip(address), key)));
  else
    it->second->addAddress(ip(address));
}
}  // namespace

TEST(Device, DescribeCombinations) {
  struct Case {
    std::vector<const char*> addresses;
    const char* hw;
    const char* name;
    const char* vendor;
    const char* text;
  } cases[] = {
      {{"192.168.1.7"}, nullptr, "", "", "192.168.1.7"},
      {{"192.168.1.8", "192.168.1.7"}, "02:00:00:aa:bb:01", "printer.lan", "",
       "192.168.1.7+ (02:00:00:AA:BB:01) (printer.lan)"},
      {{"10.0.0.5"}, "02:00:00:aa:bb:02", "", "Acme", "10.0.0.5 (02:00:00:AA:BB:02) [Acme]"},
      {{"fe80::1", "10.0.0.9"}, nullptr, "host", "Acme", "10.0.0.9+ (host) [Acme]"},
  };
  for (const auto& c : cases) {
    // A null hw builds a device without a hardware address, whose text then has no bracketed
    // address part. The vendor goes in through the constructor, while the name is a plain field
    // set later.
    DevicePtr d(new Device(ip(c.addresses[0]), c.hw ? mac(c.hw) : nullptr, c.vendor));
    for (size_t i = 1; i < c.addresses.size(); ++i) EXPECT_TRUE(d->addAddress(ip(c.addresses[i])));
    d->m_name = c.name;
    EXPECT_EQ(d->describe(), c.text);
  }
}

TEST(Device, AddressSetAndConstruction) {
  DevicePtr d(new Device(ip("192.168.1.20"), mac("02:00:00:00:00:01")));
  EXPECT_TRUE(d->m_vendor.empty());
  EXPECT_TRUE(d->m_name.empty());
  EXPECT_FALSE(d->m_netbiosInfo || d->m_snmpInfo || d->m_dhcpInfo || d->m_userAgents);
  EXPECT_FALSE(d->addAddress(ip("192.168.1.20")));  // equal address, other object
  EXPECT_FALSE(d->addAddress(nullptr));
  EXPECT_TRUE(d->addAddress(ip("192.168.1.3")));
  EXPECT_EQ(d->firstAddress()->toString(), "192.168.1.3");
  EXPECT_TRUE(d->hasAddress(ip("192.168.1.20")));
  EXPECT_FALSE(d->hasAddress(ip("192.168.1.21")));
  EXPECT_FALSE(d->hasAddress(nullptr));
  EXPECT_TRUE(d->addAddress(ip("::1")));
  EXPECT_EQ(d->firstAddress()->toString(), "192.168.1.3");  // IPv4 before IPv6
  EXPECT_EQ(d->getAddresses().size(), 3u);

  EXPECT_THROW(Device(nullptr, mac("02:00:00:00:00:01")), tarnwick::base::NullPointerException);

  DevicePtr dhcp = Device::createDhcpOnly(mac("02:00:00:00:00:09"));
  EXPECT_EQ(dhcp->getAddresses().size(), 1u);
  EXPECT_EQ(dhcp->describe(), "0.0.0.0 (02:00:00:00:00:09)");
}

TEST(KitNetwork, DevicesKeyedAndOrderedByHardwareAddress) {
  KitNetwork net;
  EXPECT_TRUE(net.m_startTime.isZero());
  EXPECT_FALSE(net.m_network || net.m_gateway || net.m_dnsServer || net.m_interfaceHardwareAddress);
  EXPECT_FALSE(net.m_internetInfo.valid);
  EXPECT_TRUE(net.m_devices.empty());

  report(net, "192.168.1.7", "02:00:00:00:00:05");
  report(net, "192.168.1.8", "02:00:00:00:00:05");  // same device, second address
  report(net, "192.168.1.9", "02:00:00:00:00:04");  // differs only in the last byte
  report(net, "192.168.1.10", "02:00:00:00:00");    // a shorter prefix sorts first
  report(net, "192.168.1.11", "01:ff:ff:ff:ff:ff:ff");
  ASSERT_EQ(net.m_devices.size(), 4u);
  std::vector<std::string> order;
  for (const auto& [hw, dev] : net.m_devices) order.push_back(hw->toString());
  // The first byte outweighs the rest, so 01:FF:FF:FF:FF:FF leads although its other bytes are the
  // largest.
  EXPECT_EQ(order, (std::vector<std::string>{"01:FF:FF:FF:FF:FF:FF", "02:00:00:00:00", "02:00:00:00:00:04",
                                             "02:00:00:00:00:05"}));
  EXPECT_EQ(net.findDevice(mac("02:00:00:00:00:05"))->describe(), "192.168.1.7+ (02:00:00:00:00:05)");
  EXPECT_FALSE(net.findDevice(mac("02:00:00:00:00:06")));
  EXPECT_FALSE(net.findDevice(nullptr));
}

TEST(KitNetwork, InterfaceWithoutHardwareAddressHasEmptyText) {
  KitNetwork net;
  EXPECT_EQ(net.interfaceHardwareAddressText(), "");
  net.m_interfaceHardwareAddress = mac("02:00:00:00:00:01");
  EXPECT_EQ(net.interfaceHardwareAddressText(), "02:00:00:00:00:01");
}

TEST(KitNetwork, LastReferenceReleasesTheDevices) {
  DevicePtr kept(new Device(ip("10.0.0.1"), mac("02:00:00:00:00:01")));
  {
    auto net = std::make_shared<KitNetwork>();
    net->m_devices.emplace(kept->getHardwareAddress(), kept);
    // One reference is kept and the other sits in the map. The key needs no reference to the
    // device.
    EXPECT_EQ(kept->use_count(), 2);
  }
  // The end of the block destroyed the network and its map. A count still at 2 would mean that
  // something else held on to the device.
  EXPECT_EQ(kept->use_count(), 1);
}
