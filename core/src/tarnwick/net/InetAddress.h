// IP addresses. InetAddress holds the bytes (4 for IPv4, 16 for IPv6); the two
// subclasses add what only their family has. Family 0 is IPv4, 1 is IPv6.
// Held through intrusive pointers; parse() gives null on bad input.
#pragma once
#include <sys/socket.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarnwick/base/RefCounted.h"

namespace tarnwick::net {

class InetAddress;
class Inet4Address;
class Inet6Address;
using InetAddressPtr = boost::intrusive_ptr<InetAddress>;

class InetAddress : public base::ref_counted_object {
 public:
  enum Family { IPv4 = 0, IPv6 = 1 };
  static constexpr std::size_t MAX_ADDRESS_LENGTH = 16;

  ~InetAddress() override;

  // Dotted-quad IPv4 ("192.168.1.7"; no leading zeros, no shorthands) or IPv6
  // text (RFC 4291 forms, optionally "%scope" with an interface name or index).
  // Null for anything else, blanks included.
  static InetAddressPtr parse(std::string_view text);
  // 4 bytes: IPv4, 16 bytes: IPv6, any other length: null.
  static InetAddressPtr fromBytes(const uint8_t* data, std::size_t length, uint32_t scopeId = 0);
  // AF_INET / AF_INET6 socket addresses; null for other families.
  static InetAddressPtr fromSockaddr(const sockaddr* sa);
  // 0.0.0.0 or ::
  static InetAddressPtr anyAddress(Family family);

  Family getFamily() const { return m_length == 4 ? IPv4 : IPv6; }
  // The AF_ constant of the family.
  int getAddressFamily() const { return m_length == 4 ? AF_INET : AF_INET6; }
  std::size_t getAddressLength() const { return m_length; }
  const uint8_t* data() const { return m_bytes; }
  // Copies the bytes into out; returns their number, 0 when capacity is short.
  std::size_t getAddress(uint8_t* out, std::size_t capacity) const;
  // Appends the bytes to any sink with write(bytes, length), such as an OutputBuffer.
  template <class Sink>
    requires(!std::is_pointer_v<Sink>)
  void getAddress(Sink& out) const {
    if constexpr (requires(Sink& s, const uint8_t* p) { s.write(p, 0u); })
      out.write(m_bytes, static_cast<unsigned>(m_length));
    else
      out.write(reinterpret_cast<const char*>(m_bytes), static_cast<unsigned>(m_length));
  }

  // Canonical text: dotted quad, or RFC 5952 IPv6 (lower case, longest zero run
  // compressed); the IPv6 scope is not part of it.
  std::string toString() const;

  bool isAnyLocalAddress() const;   // 0.0.0.0, ::
  bool isLoopbackAddress() const;   // 127.0.0.0/8, ::1
  bool isLinkLocalAddress() const;  // 169.254.0.0/16, fe80::/10
  bool isSiteLocalAddress() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isMulticastAddress() const;  // 224.0.0.0/4, ff00::/8

  // IPv4 before IPv6, then by the bytes; <0, 0 or >0. The scope is not compared.
  int compare(const InetAddress& other) const;
  bool equals(const InetAddress& other) const { return compare(other) == 0; }
  friend bool operator==(const InetAddress& a, const InetAddress& b) { return a.equals(b); }
  friend std::strong_ordering operator<=>(const InetAddress& a, const InetAddress& b) {
    return a.compare(b) <=> 0;
  }

  // Order of intrusive pointers by the addresses they hold (null first).
  struct PtrLess {
    bool operator()(const InetAddressPtr& a, const InetAddressPtr& b) const {
      if (!a || !b) return !a && b;
      return a->compare(*b) < 0;
    }
  };

 protected:
  InetAddress(const uint8_t* bytes, std::size_t length);
  uint8_t m_bytes[MAX_ADDRESS_LENGTH] = {};
  std::size_t m_length;
};

class Inet4Address : public InetAddress {
 public:
  static constexpr std::size_t LENGTH = 4;
  explicit Inet4Address(const uint8_t bytes[LENGTH]) : InetAddress(bytes, LENGTH) {}
  // From a host-order value: 0xC0A80107 is 192.168.1.7.
  explicit Inet4Address(uint32_t hostOrder);
  // Reads its 4 bytes from a reader with read(n) returning a view, such as
  // rawdata::InputBuffer; the reader's own check throws when fewer are left.
  template <class Reader>
    requires requires(Reader& r) { r.read(4u).getData(); }
  explicit Inet4Address(Reader&& in)
      : InetAddress(reinterpret_cast<const uint8_t*>(in.read(LENGTH).getData()), LENGTH) {}
  uint32_t toUInt32() const;  // host order
};

class Inet6Address : public InetAddress {
 public:
  static constexpr std::size_t LENGTH = 16;
  explicit Inet6Address(const uint8_t bytes[LENGTH], uint32_t scopeId = 0)
      : InetAddress(bytes, LENGTH), m_scopeId(scopeId) {}
  // Reads its 16 bytes from a reader, as Inet4Address does.
  template <class Reader>
    requires requires(Reader& r) { r.read(16u).getData(); }
  explicit Inet6Address(Reader&& in)
      : InetAddress(reinterpret_cast<const uint8_t*>(in.read(LENGTH).getData()), LENGTH), m_scopeId(0) {}
  uint32_t getScopeId() const { return m_scopeId; }
  bool isIPv4MappedAddress() const;

 private:
  uint32_t m_scopeId;
};

}  // namespace tarnwick::net
