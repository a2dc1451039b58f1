/*
 * Converts hardware addresses between raw bytes and hex text and orders them. Construction cuts
 * input beyond MAX_LENGTH, while parse refuses such text before it gets that far. The other
 * methods only read the stored bytes.
 */
#include "tarnwick/net/HardwareAddress.h"

#include <algorithm>

namespace tarnwick::net {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

HardwareAddress::HardwareAddress(const uint8_t* data, std::size_t size) {
  if (data && size) m_bytes.assign(data, data + std::min(size, MAX_LENGTH));
}

HardwareAddressPtr HardwareAddress::parse(std::string_view text) {
  if (text.empty()) return nullptr;
  char sep = 0;
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    int hi = hexValue(text[i]);
    if (hi < 0) return nullptr;
    int v = hi;
    ++i;
    // The second digit is optional: "A:1B" gives 0x0A and 0x1B. In "ABC" the third digit fails the
    // separator check below.
    if (i < text.size() && hexValue(text[i]) >= 0) v = v * 16 + hexValue(text[i++]);
    bytes.push_back(static_cast<uint8_t>(v));
    if (bytes.size() > MAX_LENGTH) return nullptr;
    if (i == text.size()) break;
    char c = text[i];
    if (c != ':' && c != '-') return nullptr;
    // sep stays 0 until the first separator, which then binds the rest, so "01:02-03" gives null.
    if (sep && c != sep) return nullptr;
    sep = c;
    if (++i == text.size()) return nullptr;  // trailing separator
  }
  return new HardwareAddress(bytes);
}

bool HardwareAddress::isZero() const {
  return std::all_of(m_bytes.begin(), m_bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string HardwareAddress::toString() const {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < m_bytes.size(); ++i) {
    if (i) s += ':';
    s += digits[m_bytes[i] >> 4];
    s += digits[m_bytes[i] & 15];
  }
  return s;
}

int HardwareAddress::compare(const HardwareAddress& other) const {
  // Bytes compare unsigned, and length matters only when one address is a prefix of the other:
  // 01:02 sorts before 01:02:00.
  auto r = std::lexicographical_compare_three_way(m_bytes.begin(), m_bytes.end(),
                                                  other.m_bytes.begin(), other.m_bytes.end());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace tarnwick::net
