/*
 * Turns raw bytes from the network into bounded, printable text and formats or tests hardware
 * addresses.
 */
#include "tarnwick/discovery/wire/bytes.h"

#include <cstdio>

namespace tarnwick::discovery::wire {

std::string cleanText(std::string_view raw, size_t cap) {
  std::string s;
  s.reserve(raw.size() < cap ? raw.size() : cap);
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    s += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  s = s.substr(b, e - b + 1);
  // Blanks are trimmed first, so leading ones do not use up the cap. With cap 4, "abc" plus a
  // two-byte character has its continuation byte at index 4; the cut moves to 3 and "abc" remains.
  if (s.size() > cap) {
    size_t cut = cap;
    // Step back over continuation bytes so a multi-byte character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

std::string macText(const MacAddress& mac) {
  // Six pairs and five colons make 17 characters, plus the terminator.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

bool macIsZero(const MacAddress& mac) {
  for (uint8_t b : mac)
    if (b) return false;
  return true;
}

}  // namespace tarnwick::discovery::wire
