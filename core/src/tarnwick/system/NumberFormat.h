// NumberFormat reads and writes numbers independent of the global locale (the
// "C" forms): parse accepts the whole text or nothing - an optional sign, digits,
// for floating types also a fraction and an exponent; no blanks, no hex, no
// infinities. Values outside the target type fail.
#pragma once
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnwick::system {

class NumberFormat {
 public:
  template <class T>
  static bool parse(std::string_view text, T& out) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
      text.remove_prefix(1);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    T value{};
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>) {
      // from_chars would take "inf" and "nan"; a configured number never is one.
      char c = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
      if (!(c >= '0' && c <= '9') && c != '.') return false;
      r = std::from_chars(text.data(), end, value, std::chars_format::general);
      if (r.ec != std::errc() || r.ptr != end || !std::isfinite(value)) return false;
    } else {
      r = std::from_chars(text.data(), end, value, 10);
      if (r.ec != std::errc() || r.ptr != end) return false;
    }
    out = value;
    return true;
  }

  template <class T>
  static std::optional<T> parse(std::string_view text) {
    T v{};
    if (!parse(text, v)) return std::nullopt;
    return v;
  }

  // Decimal text; floating values in the shortest form that reads back exactly.
  template <class T>
  static std::string format(T value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
  }
};

}  // namespace tarnwick::system
