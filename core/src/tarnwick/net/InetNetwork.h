// An IP network: an address with its prefix length, always normalised so the
// host bits are zero ("10.1.2.3/8" becomes "10.0.0.0/8"). Text form "a/len".
#pragma once
#include <string>
#include <string_view>

#include "tarnwick/net/InetAddress.h"

namespace tarnwick::net {

class InetNetwork;
using InetNetworkPtr = boost::intrusive_ptr<InetNetwork>;

class InetNetwork : public base::ref_counted_object {
 public:
  // What kind of network this is, by the address range it lies in.
  enum Kind { KIND_UNKNOWN = 0, KIND_LOOPBACK = 1, KIND_PRIVATE = 2, KIND_PUBLIC = 3,
              KIND_LINK_LOCAL = 4, KIND_MULTICAST = 5 };

  // Null when address is null or the prefix is longer than the address.
  static InetNetworkPtr create(const InetAddressPtr& address, unsigned prefixLength);
  // "address/prefix" with a decimal prefix of 0..32 (IPv4) or 0..128 (IPv6); null otherwise.
  static InetNetworkPtr parse(std::string_view text);
  // The prefix length of a contiguous netmask (255.255.255.0 -> 24), or -1.
  static int prefixLengthOfMask(const InetAddress& mask);

  InetAddress::Family getFamily() const { return m_address->getFamily(); }
  // The network address (host bits zero).
  const InetAddressPtr& getAddress() const { return m_address; }
  const InetAddressPtr& front() const { return m_address; }
  // The last address of the network.
  InetAddressPtr back() const;
  InetAddressPtr getNetmask() const;
  unsigned getPrefixLength() const { return m_prefixLength; }
  int getKind() const;

  bool contains(const InetAddress& address) const;
  bool contains(const InetAddressPtr& address) const { return address && contains(*address); }
  // By family, then address, then prefix length.
  int compare(const InetNetwork& other) const;
  bool equals(const InetNetwork& other) const { return compare(other) == 0; }
  friend bool operator==(const InetNetwork& a, const InetNetwork& b) { return a.equals(b); }

  std::string toString() const;

 private:
  InetNetwork(InetAddressPtr address, unsigned prefixLength)
      : m_address(std::move(address)), m_prefixLength(prefixLength) {}

  InetAddressPtr m_address;
  unsigned m_prefixLength;
};

}  // namespace tarnwick::net
