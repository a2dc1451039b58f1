/*
 * Turns addresses and prefix lengths into networks by masking bits byte by byte, the same way for
 * both families. Networks come into being through create, which clears the host bits first, and
 * parse ends there too. The other operations rely on that normal form: contains masks a candidate
 * and tests for equality, back sets the host bits again, and getKind asks contains about a table
 * of known ranges.
 */
#include "tarnwick/net/InetNetwork.h"

#include <cstring>

#include "tarnwick/system/NumberFormat.h"

namespace tarnwick::net {

namespace {
// Keeps the first `prefix` bits of bytes[0..len), clears (or, with fill, sets) the rest.
void applyPrefix(uint8_t* bytes, std::size_t len, unsigned prefix, bool fill) {
  for (std::size_t i = 0; i < len; ++i) {
    unsigned bitsHere = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
    uint8_t mask = static_cast<uint8_t>(bitsHere == 0 ? 0 : 0xff << (8 - bitsHere));
    bytes[i] = fill ? static_cast<uint8_t>(bytes[i] | ~mask) : static_cast<uint8_t>(bytes[i] & mask);
  }
}

// Works on a copy, so the given address stays unchanged. An IPv6 scope is lost here, because only
// the bytes go to fromBytes.
InetAddressPtr withPrefix(const InetAddress& a, unsigned prefix, bool fill) {
  uint8_t b[InetAddress::MAX_ADDRESS_LENGTH];
  std::size_t len = a.getAddress(b, sizeof b);
  applyPrefix(b, len, prefix, fill);
  return InetAddress::fromBytes(b, len);
}

struct Range {
  const char* network;
  int kind;
};
}  // namespace

InetNetworkPtr InetNetwork::create(const InetAddressPtr& address, unsigned prefixLength) {
  if (!address || prefixLength > 8 * address->getAddressLength()) return nullptr;
  return new InetNetwork(withPrefix(*address, prefixLength, false), prefixLength);
}

InetNetworkPtr InetNetwork::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string_view prefixText = text.substr(slash + 1);
  // Three digits hold at most 999, so the value cannot overflow; create then rejects one too long
  // for the family, such as 33 for IPv4.
  unsigned prefix = 0;
  // Digits only: NumberFormat would also take a sign.
  if (prefixText.empty() || prefixText.size() > 3 ||
      prefixText.find_first_not_of("0123456789") != std::string_view::npos ||
      !system::NumberFormat::parse(prefixText, prefix))
    return nullptr;
  return create(InetAddress::parse(text.substr(0, slash)), prefix);
}

int InetNetwork::prefixLengthOfMask(const InetAddress& mask) {
  uint8_t b[InetAddress::MAX_ADDRESS_LENGTH];
  std::size_t len = mask.getAddress(b, sizeof b);
  int prefix = 0;
  bool ended = false;
  for (std::size_t i = 0; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (b[i] >> bit) & 1;
      if (set && ended) return -1;
      if (set) ++prefix;
      else ended = true;
    }
  }
  return prefix;
}

InetAddressPtr InetNetwork::back() const { return withPrefix(*m_address, m_prefixLength, true); }

InetAddressPtr InetNetwork::getNetmask() const {
  uint8_t b[InetAddress::MAX_ADDRESS_LENGTH];
  std::size_t len = m_address->getAddressLength();
  std::memset(b, 0xff, len);
  applyPrefix(b, len, m_prefixLength, false);
  return InetAddress::fromBytes(b, len);
}

bool InetNetwork::contains(const InetAddress& address) const {
  // Must come first: the prefix length and the stored bytes only make sense for an address of the
  // same length.
  if (address.getFamily() != getFamily()) return false;
  return withPrefix(address, m_prefixLength, false)->equals(*m_address);
}

int InetNetwork::compare(const InetNetwork& other) const {
  int r = m_address->compare(*other.m_address);
  if (r) return r;
  if (m_prefixLength == other.m_prefixLength) return 0;
  return m_prefixLength < other.m_prefixLength ? -1 : 1;
}

int InetNetwork::getKind() const {
  static const Range ranges[] = {
      {"127.0.0.0/8", KIND_LOOPBACK},     {"::1/128", KIND_LOOPBACK},
      {"169.254.0.0/16", KIND_LINK_LOCAL}, {"fe80::/10", KIND_LINK_LOCAL},
      {"10.0.0.0/8", KIND_PRIVATE},        {"172.16.0.0/12", KIND_PRIVATE},
      {"192.168.0.0/16", KIND_PRIVATE},    {"100.64.0.0/10", KIND_PRIVATE},
      {"fc00::/7", KIND_PRIVATE},          {"224.0.0.0/4", KIND_MULTICAST},
      {"ff00::/8", KIND_MULTICAST},
  };
  for (const auto& r : ranges) {
    InetNetworkPtr n = parse(r.network);
    // The whole network must lie inside the range.
    if (n->getFamily() == getFamily() && m_prefixLength >= n->m_prefixLength && n->contains(*m_address))
      return r.kind;
  }
  if (m_address->isAnyLocalAddress() && m_prefixLength == 0) return KIND_UNKNOWN;
  return KIND_PUBLIC;
}

std::string InetNetwork::toString() const {
  return m_address->toString() + "/" + std::to_string(m_prefixLength);
}

}  // namespace tarnwick::net
