// TimeStamp is both an instant (seconds and nanoseconds since the Unix epoch,
// wall clock) and a duration. Arithmetic saturates: m_TIME_MAX and m_TIME_MIN
// behave as plus and minus infinity, so "now + m_TIME_MAX" means "never".
#pragma once
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>

namespace tarnwick::base {

class TimeStamp {
 public:
  static constexpr int64_t NANOS_PER_SECOND = 1000000000;

  // Time-zone modes of toStrftimeString: local time (0 and 1; 1 is meant for
  // zone names such as "%Z"), or UTC.
  enum TimeZoneMode { TZ_LOCAL = 0, TZ_LOCAL_ZONE = 1, TZ_UTC = 2 };

  constexpr TimeStamp() noexcept : m_seconds(0), m_nanos(0) {}
  // Any split of seconds and nanoseconds; normalised, saturating.
  TimeStamp(int64_t seconds, int64_t nanos) noexcept;

  static const TimeStamp m_TIME_MAX;
  static const TimeStamp m_TIME_MIN;
  static const TimeStamp m_TIME_ZERO;

  // The current instant of the process clock (Clock::get(), replaceable by tests).
  static TimeStamp now();

  template <std::integral T>
  static TimeStamp fromSeconds(T s) noexcept {
    return fromUnits(s, NANOS_PER_SECOND);
  }
  template <std::integral T>
  static TimeStamp fromMilliSeconds(T ms) noexcept {
    return fromUnits(ms, 1000000);
  }
  template <std::integral T>
  static TimeStamp fromMicroSeconds(T us) noexcept {
    return fromUnits(us, 1000);
  }
  template <std::integral T>
  static TimeStamp fromNanoSeconds(T ns) noexcept {
    return fromUnits(ns, 1);
  }
  static TimeStamp fromSecondsDouble(double s) noexcept;

  int64_t getSeconds() const noexcept { return m_seconds; }
  // 0 to 999999999, also for negative values (-0.25 s is -1 s + 750000000 ns).
  int32_t getNanoSeconds() const noexcept { return m_nanos; }
  // Totals, saturating at the int64 range.
  int64_t toMilliSeconds() const noexcept;
  int64_t toMicroSeconds() const noexcept;
  int64_t toNanoSeconds() const noexcept;
  double toSecondsDouble() const noexcept;

  bool isMax() const noexcept { return *this == m_TIME_MAX; }
  bool isMin() const noexcept { return *this == m_TIME_MIN; }
  bool isZero() const noexcept { return m_seconds == 0 && m_nanos == 0; }

  TimeStamp operator+(const TimeStamp& o) const noexcept;
  TimeStamp operator-(const TimeStamp& o) const noexcept;
  TimeStamp operator-() const noexcept;
  TimeStamp& operator+=(const TimeStamp& o) noexcept { return *this = *this + o; }
  TimeStamp& operator-=(const TimeStamp& o) noexcept { return *this = *this - o; }
  friend constexpr bool operator==(const TimeStamp&, const TimeStamp&) = default;
  friend constexpr auto operator<=>(const TimeStamp&, const TimeStamp&) = default;

  // Local wall-clock text "YYYY-MM-DD HH:MM:SS.mmm".
  std::string toString() const;
  // UTC text "YYYY-MM-DD HH:MM:SS" with `precision` (0 to 9) fraction digits.
  std::string toUtcString(int precision = 3) const;
  // Duration text: "[-][Dd ]HH:MM:SS.mmm"; "infinite" / "-infinite" at the limits.
  std::string toDurationString() const;
  // strftime() of this instant in the given zone mode; empty on a bad format.
  std::string toStrftimeString(int timeZoneMode, const std::string& format) const;

 private:
  constexpr TimeStamp(int64_t s, int32_t ns, int) noexcept : m_seconds(s), m_nanos(ns) {}
  static TimeStamp fromUnits(int64_t v, int64_t nanosPerUnit) noexcept;
  static TimeStamp fromUnits(uint64_t v, int64_t nanosPerUnit) noexcept;
  template <std::integral T>
  static TimeStamp fromUnits(T v, int64_t nanosPerUnit) noexcept {
    if constexpr (std::is_signed_v<T>)
      return fromUnits(static_cast<int64_t>(v), nanosPerUnit);
    else
      return fromUnits(static_cast<uint64_t>(v), nanosPerUnit);
  }

  int64_t m_seconds;
  int32_t m_nanos;
};

inline constexpr TimeStamp TimeStamp::m_TIME_MAX{std::numeric_limits<int64_t>::max(), 999999999, 0};
inline constexpr TimeStamp TimeStamp::m_TIME_MIN{std::numeric_limits<int64_t>::min(), 0, 0};
inline constexpr TimeStamp TimeStamp::m_TIME_ZERO{};

}  // namespace tarnwick::base
