/*
 * Text helpers and the property reads that rest on them: UTF-8 checking and repair, printf-style
 * formatting, trimming, case mapping and boolean words. One sequence scanner serves both
 * validation and repair, so the two agree on what is well-formed. Boolean parsing trims and
 * lower-cases first, and getBoolean builds on it. Character tests are ASCII only, so the locale
 * plays no part and multi-byte UTF-8 passes through trimming and case mapping unchanged.
 */
#include <cstdio>

#include "tarnwick/system/BooleanFormat.h"
#include "tarnwick/system/FormatPropertiesHelper.h"
#include "tarnwick/system/StringFormat.h"

namespace tarnwick::system {

namespace {
// Unlike std::isspace, this accepts negative char values, which bytes from 0x80 up are where char
// is signed.
bool isSpaceAscii(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed; in
// that case *bad receives the length of the maximal ill-formed subpart (>= 1).
size_t utf8SequenceAt(std::string_view s, size_t i, size_t* bad) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t len;
  // These bounds apply to the second byte only; later ones use the full 80 to BF. C0 and C1 are
  // not accepted as lead bytes because they could only encode values below 0x80.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  // On failure k counts the bytes that were still acceptable, and the offending byte is examined
  // afresh. E2 82 41 fails at k = 2, so two bytes are bad and 41 stands as a letter; ED A0 80
  // fails at k = 1, and A0 and 80 then count as bad one by one.
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      *bad = k;
      return 0;
    }
  }
  return len;
}
}  // namespace

// Empty or blank text matches no word and gives nullopt, so parse falls back to its default.
std::optional<bool> BooleanFormat::tryParse(std::string_view text) {
  std::string t = StringFormat::toLowerAscii(StringFormat::trim(text));
  if (t == "true" || t == "yes" || t == "on" || t == "1" || t == "t" || t == "y") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0" || t == "f" || t == "n") return false;
  return std::nullopt;
}

bool BooleanFormat::parse(std::string_view text, bool defaultValue) {
  return tryParse(text).value_or(defaultValue);
}

std::string BooleanFormat::format(bool value, bool upperCase) {
  if (upperCase) return value ? "TRUE" : "FALSE";
  return value ? "true" : "false";
}

// The output is still UTF-8, with each ill-formed part replaced by U+FFFD: 61 E2 82 62 becomes
// "a", one replacement, "b". Since bad is at least 1, the loop always advances. A replacement
// takes three bytes, so the result can outgrow the reserved size.
std::string StringFormat::utf8_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t bad = 0;
    size_t len = utf8SequenceAt(text, i, &bad);
    if (len) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool StringFormat::isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t len = utf8SequenceAt(text, i, &bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

// The first pass works on a copy because vsnprintf consumes its va_list and the second pass needs
// args intact. A result of 255 characters fits the small buffer; 256 leaves no room for the
// terminator and takes the second pass. A null format or a formatting error gives an empty string.
// Afterwards the caller may only end args.
std::string StringFormat::vformat(const char* fmt, va_list args) {
  if (!fmt) return {};
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte takes the terminator, which the resize below drops again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string StringFormat::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

std::string StringFormat::trim(std::string_view text) {
  while (!text.empty() && isSpaceAscii(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceAscii(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string StringFormat::toUpperAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string StringFormat::toLowerAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string FormatPropertiesHelper::getString(const std::string& key,
                                              const std::string& defaultValue) const {
  return m_properties.getPropertyWithDefault(key, defaultValue);
}

// A key that is present but blank gives an empty string, not the default; the default itself is
// returned untrimmed.
std::string FormatPropertiesHelper::getTrimmedString(const std::string& key,
                                                     const std::string& defaultValue) const {
  auto raw = m_properties.getProperty(key);
  return raw ? StringFormat::trim(*raw) : defaultValue;
}

// With a default of true, " Off " gives false, while "maybe" gives true.
bool FormatPropertiesHelper::getBoolean(const std::string& key, bool defaultValue) const {
  auto raw = m_properties.getProperty(key);
  return raw ? BooleanFormat::parse(*raw, defaultValue) : defaultValue;
}

}  // namespace tarnwick::system
