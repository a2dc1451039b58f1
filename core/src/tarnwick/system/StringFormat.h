// Text helpers that do not depend on the global locale.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

namespace tarnwick::system {

class StringFormat {
 public:
  // Valid UTF-8 comes back unchanged. Every ill-formed sequence (stray
  // continuation bytes, truncated or overlong forms, surrogates, values above
  // U+10FFFF) is replaced by U+FFFD, one replacement per maximal bad subpart.
  static std::string utf8_decode(std::string_view text);
  static bool isValidUtf8(std::string_view text);
  // printf into a string.
  static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static std::string vformat(const char* fmt, va_list args);
  // Removes ASCII white space (blank, tab, CR, LF, FF, VT) at both ends.
  static std::string trim(std::string_view text);
  static std::string toUpperAscii(std::string_view text);
  static std::string toLowerAscii(std::string_view text);
};

}  // namespace tarnwick::system
