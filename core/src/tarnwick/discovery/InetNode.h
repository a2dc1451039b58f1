// A node seen on the network: its IP address and its hardware address, either
// of which may be absent (a node found by ping or TCP has no hardware address).
#pragma once
#include <string>

#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"

namespace tarnwick::discovery {

class InetNode {
 public:
  InetNode() = default;
  InetNode(net::InetAddressPtr address, net::HardwareAddressPtr hardwareAddress)
      : m_address(std::move(address)), m_hardwareAddress(std::move(hardwareAddress)) {}

  const net::InetAddressPtr& getAddress() const { return m_address; }
  const net::HardwareAddressPtr& getHardwareAddress() const { return m_hardwareAddress; }
  bool hasAddress() const { return static_cast<bool>(m_address); }
  bool hasHardwareAddress() const { return m_hardwareAddress && !m_hardwareAddress->isEmpty(); }

  // "10.0.0.7 (02:00:00:00:00:07)"; the part that is absent is left out
  // ("10.0.0.7", "(02:00:00:00:00:07)"); "(none)" when both are.
  std::string toString() const;

  // Same address and same hardware address (absent equals absent).
  bool equals(const InetNode& other) const;
  friend bool operator==(const InetNode& a, const InetNode& b) { return a.equals(b); }

 private:
  net::InetAddressPtr m_address;
  net::HardwareAddressPtr m_hardwareAddress;
};

}  // namespace tarnwick::discovery
