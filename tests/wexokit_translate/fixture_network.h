// A small, fully described round for the translation, page and enrichment
// tests: an own interface device with platform facts, a printer answering
// NetBIOS, Bonjour and SNMP, the gateway with UPnP, DHCP, DHCPv6 and user
// agents, a device known without a hardware address, and a dual-stack device.
#pragma once
#include <memory>
#include <string>

#include "tarnwick/wexo/kit/KitNetwork.h"

namespace kittest {

namespace kit = ::tarnwick::wexo::kit;
namespace net = ::tarnwick::net;

inline constexpr int64_t kStartSeconds = 1700000000;  // 2023-11-14 22:13:20 UTC
inline constexpr int64_t kStartMillis = 1700000000123;

net::HardwareAddressPtr mac(const std::string& text);
net::InetAddressPtr ip(const std::string& text);

// The round described above; interface eth0 on 192.168.1.0/24.
std::shared_ptr<kit::KitNetwork> fixtureNetwork();

// A round on 10.20.0.0/16 with n plain devices (hardware 02:00:00:xx:xx:xx,
// address 10.20.x.y), no gateway, no internet information.
std::shared_ptr<kit::KitNetwork> bulkNetwork(unsigned n);

// Pins the local zone to UTC for the whole test process, so that page time
// stamps and zone names are the same on every machine.
void useUtc();

}  // namespace kittest
