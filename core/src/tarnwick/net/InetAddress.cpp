/*
 * Builds IPv4 and IPv6 addresses from text, raw bytes or socket structures, and classifies, prints
 * and orders them. The factories pick the subclass, and the shared methods then tell the families
 * apart by m_length, 4 or 16. Bytes are kept in network order, so prefix tests can start at
 * m_bytes[0] and byte comparison matches numeric order.
 */
#include "tarnwick/net/InetAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "tarnwick/system/NumberFormat.h"

namespace tarnwick::net {

InetAddress::InetAddress(const uint8_t* bytes, std::size_t length) : m_length(length) {
  // Null input copies nothing, which lets the integer constructor of Inet4Address fill m_bytes
  // itself.
  if (bytes && length) std::memcpy(m_bytes, bytes, length);
}

InetAddress::~InetAddress() = default;

InetAddressPtr InetAddress::parse(std::string_view text) {
  // Longest sensible text: a full IPv6 form with an embedded IPv4 part and a scope.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN + IF_NAMESIZE) return nullptr;
  std::string s(text);
  if (s.find_first_of(" \t\r\n") != std::string::npos) return nullptr;
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return nullptr;
    return new Inet4Address(buf);
  }
  uint32_t scope = 0;
  size_t pct = s.find('%');
  if (pct != std::string::npos) {
    std::string zone = s.substr(pct + 1);
    // The zone has to come off first, because inet_pton does not accept a '%' suffix.
    s.resize(pct);
    if (zone.empty()) return nullptr;
    // A number is taken as the scope directly, as in "fe80::1%2". Other zones are looked up as
    // interface names on this machine, where index 0 means there is none.
    if (!system::NumberFormat::parse(zone, scope)) {
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return nullptr;
    }
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return nullptr;
  return new Inet6Address(buf, scope);
}

InetAddressPtr InetAddress::fromBytes(const uint8_t* data, std::size_t length, uint32_t scopeId) {
  if (!data) return nullptr;
  if (length == Inet4Address::LENGTH) return new Inet4Address(data);
  if (length == Inet6Address::LENGTH) return new Inet6Address(data, scopeId);
  return nullptr;
}

InetAddressPtr InetAddress::fromSockaddr(const sockaddr* sa) {
  if (!sa) return nullptr;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    return new Inet4Address(reinterpret_cast<const uint8_t*>(&in.sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    // A plain sockaddr is smaller than sockaddr_in6, so sa must point to storage of the full size
    // for its family. Copying also avoids relying on its alignment.
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    return new Inet6Address(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), in6.sin6_scope_id);
  }
  return nullptr;
}

InetAddressPtr InetAddress::anyAddress(Family family) {
  static const uint8_t zeros[16] = {};
  if (family == IPv4) return new Inet4Address(zeros);
  return new Inet6Address(zeros);
}

std::size_t InetAddress::getAddress(uint8_t* out, std::size_t capacity) const {
  // A short buffer gets nothing, not a truncated address.
  if (!out || capacity < m_length) return 0;
  std::memcpy(out, m_bytes, m_length);
  return m_length;
}

std::string InetAddress::toString() const {
  char buf[INET6_ADDRSTRLEN];
  // Only the address bytes are printed, so "fe80::1%2" comes back as "fe80::1".
  if (!inet_ntop(getAddressFamily(), m_bytes, buf, sizeof buf)) return {};
  return buf;
}

bool InetAddress::isAnyLocalAddress() const {
  return std::all_of(m_bytes, m_bytes + m_length, [](uint8_t b) { return b == 0; });
}

bool InetAddress::isLoopbackAddress() const {
  if (m_length == 4) return m_bytes[0] == 127;
  static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(m_bytes, loop, 16) == 0;
}

bool InetAddress::isLinkLocalAddress() const {
  if (m_length == 4) return m_bytes[0] == 169 && m_bytes[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match (fe80::/10).
  return m_bytes[0] == 0xfe && (m_bytes[1] & 0xc0) == 0x80;
}

bool InetAddress::isSiteLocalAddress() const {
  if (m_length == 4)
    return m_bytes[0] == 10 || (m_bytes[0] == 172 && (m_bytes[1] & 0xf0) == 16) ||
           (m_bytes[0] == 192 && m_bytes[1] == 168);
  return (m_bytes[0] & 0xfe) == 0xfc;
}

bool InetAddress::isMulticastAddress() const {
  if (m_length == 4) return (m_bytes[0] & 0xf0) == 0xe0;
  return m_bytes[0] == 0xff;
}

int InetAddress::compare(const InetAddress& other) const {
  // Any IPv4 address sorts before any IPv6 one. The scope plays no part here.
  if (m_length != other.m_length) return m_length < other.m_length ? -1 : 1;
  int r = std::memcmp(m_bytes, other.m_bytes, m_length);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

Inet4Address::Inet4Address(uint32_t hostOrder) : InetAddress(nullptr, 0) {
  m_length = LENGTH;
  // The highest byte goes first: 0x7F000001 becomes 127, 0, 0, 1.
  for (int i = 0; i < 4; ++i) m_bytes[i] = static_cast<uint8_t>(hostOrder >> (24 - 8 * i));
}

uint32_t Inet4Address::toUInt32() const {
  // Widening before the shift matters: a first byte of 128 or more would not fit a signed int once
  // shifted by 24.
  return (uint32_t{m_bytes[0]} << 24) | (uint32_t{m_bytes[1]} << 16) | (uint32_t{m_bytes[2]} << 8) |
         m_bytes[3];
}

bool Inet6Address::isIPv4MappedAddress() const {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Only the 12 prefix bytes are compared; the last four hold the IPv4 address, as in
  // ::ffff:10.0.0.1.
  return std::memcmp(m_bytes, prefix, 12) == 0;
}

}  // namespace tarnwick::net
