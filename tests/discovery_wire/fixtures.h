// Byte builders for the wire fixtures: written independently of the codecs so a
// fault in an encoder can't hide the same fault in its decoder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wirefix {

using Bytes = std::vector<uint8_t>;

// "30 26 02 01" -> bytes; blanks and line breaks are ignored.
inline Bytes hex(std::string_view s) {
  Bytes b;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes be16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be32(unsigned long v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// BER tag-length-value with the shortest length form.
inline Bytes tlv(uint8_t tag, const Bytes& c) {
  Bytes b{tag};
  if (c.size() < 0x80) {
    b.push_back(uint8_t(c.size()));
  } else if (c.size() < 0x100) {
    b.push_back(0x81);
    b.push_back(uint8_t(c.size()));
  } else {
    b.push_back(0x82);
    b.push_back(uint8_t(c.size() >> 8));
    b.push_back(uint8_t(c.size()));
  }
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// DNS name in wire form, uncompressed.
inline Bytes dnsName(std::string_view name) {
  Bytes b;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

inline Bytes dnsHeader(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
  return cat({be16(id), be16(flags), be16(qd), be16(an), be16(ns), be16(ar)});
}

inline Bytes dnsRecord(const Bytes& name, unsigned type, unsigned cls, unsigned long ttl, const Bytes& rdata) {
  return cat({name, be16(type), be16(cls), be32(ttl), be16(unsigned(rdata.size())), rdata});
}

}  // namespace wirefix
