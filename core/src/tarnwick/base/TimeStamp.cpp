/*
 * Keeps times as whole seconds plus a nanosecond part of 0 to 999999999 and converts, adds and
 * prints them. Factories, unusual constructor input and finite arithmetic go through a 128-bit
 * nanosecond total, which is split back into the pair with saturation at both limits. Calendar
 * texts read the pair through the C time functions, and two of them fall back to the duration text
 * when no calendar date exists.
 */
#include "tarnwick/base/TimeStamp.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "tarnwick/base/Clock.h"

namespace tarnwick::base {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Total nanoseconds of seconds + nanos as a wide integer, for exact arithmetic.
__int128 toWide(const TimeStamp& t) {
  return static_cast<__int128>(t.getSeconds()) * TimeStamp::NANOS_PER_SECOND + t.getNanoSeconds();
}

// Splits a wide nanosecond total back, saturating to the representable range.
TimeStamp fromWide(__int128 total) {
  // The extra 999999999 makes this the exact total of m_TIME_MAX. Both bounds are near 9.2e27, far
  // inside 128 bits.
  const __int128 maxTotal = static_cast<__int128>(kMax) * TimeStamp::NANOS_PER_SECOND + 999999999;
  const __int128 minTotal = static_cast<__int128>(kMin) * TimeStamp::NANOS_PER_SECOND;
  if (total >= maxTotal) return TimeStamp::m_TIME_MAX;
  if (total <= minTotal) return TimeStamp::m_TIME_MIN;
  __int128 s = total / TimeStamp::NANOS_PER_SECOND;
  __int128 ns = total % TimeStamp::NANOS_PER_SECOND;
  // C++ division truncates toward zero, so a negative remainder borrows one second: -250000000 ns
  // gives 0 s and -250000000 ns, then -1 s and 750000000 ns.
  if (ns < 0) {
    ns += TimeStamp::NANOS_PER_SECOND;
    s -= 1;
  }
  return TimeStamp(static_cast<int64_t>(s), static_cast<int64_t>(ns));
}

bool brokenDown(int64_t seconds, bool utc, std::tm& tm) {
  // Guards the cast where time_t is narrower than 64 bits. A year too large for tm makes the C
  // call return null, which also yields false.
  if (seconds > std::numeric_limits<time_t>::max() || seconds < std::numeric_limits<time_t>::min())
    return false;
  time_t t = static_cast<time_t>(seconds);
  return (utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) != nullptr;
}

std::string formatTm(const std::tm& tm, const char* fmt) {
  char buf[256];
  // strftime returns 0 when the text does not fit, so the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}
}  // namespace

TimeStamp::TimeStamp(int64_t seconds, int64_t nanos) noexcept : m_seconds(0), m_nanos(0) {
  // Values already in range are stored directly. fromWide relies on this branch, since its own
  // constructor call must not lead back into it.
  if (nanos >= 0 && nanos < NANOS_PER_SECOND) {
    m_seconds = seconds;
    m_nanos = static_cast<int32_t>(nanos);
    return;
  }
  *this = fromWide(static_cast<__int128>(seconds) * NANOS_PER_SECOND + nanos);
}

TimeStamp TimeStamp::now() { return Clock::get()->now(); }

TimeStamp TimeStamp::fromUnits(int64_t v, int64_t nanosPerUnit) noexcept {
  return fromWide(static_cast<__int128>(v) * nanosPerUnit);
}

// Kept apart from the signed overload so that values above the int64 range stay positive.
TimeStamp TimeStamp::fromUnits(uint64_t v, int64_t nanosPerUnit) noexcept {
  return fromWide(static_cast<__int128>(v) * nanosPerUnit);
}

TimeStamp TimeStamp::fromSecondsDouble(double s) noexcept {
  if (std::isnan(s)) return TimeStamp();
  // This bound lies just below 2^63, which keeps the later cast to int64_t defined.
  if (s >= 9.2e18) return m_TIME_MAX;
  if (s <= -9.2e18) return m_TIME_MIN;
  double whole = std::floor(s);
  // Rounding can reach a full second: 0.9999999999 gives 1000000000 ns, which the constructor
  // carries to 1 s.
  int64_t ns = static_cast<int64_t>(std::llround((s - whole) * 1e9));
  return TimeStamp(static_cast<int64_t>(whole), ns);
}

static int64_t clampWide(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

int64_t TimeStamp::toMilliSeconds() const noexcept {
  __int128 w = toWide(*this);
  // Floor division, so -0.5 ms gives -1 like the seconds field does.
  __int128 q = w / 1000000;
  if (w % 1000000 < 0) --q;
  return clampWide(q);
}

int64_t TimeStamp::toMicroSeconds() const noexcept {
  __int128 w = toWide(*this);
  __int128 q = w / 1000;
  // -1500 ns divides to -1 with remainder -500, so the result becomes -2.
  if (w % 1000 < 0) --q;
  return clampWide(q);
}

int64_t TimeStamp::toNanoSeconds() const noexcept { return clampWide(toWide(*this)); }

double TimeStamp::toSecondsDouble() const noexcept {
  return static_cast<double>(m_seconds) + m_nanos / 1e9;
}

// Opposite infinities cancel to zero, hence m_TIME_MAX - m_TIME_MAX is zero too.
TimeStamp TimeStamp::operator+(const TimeStamp& o) const noexcept {
  // The limits are sticky: infinity plus anything finite stays infinity.
  if (isMax() || o.isMax()) return (isMin() || o.isMin()) ? TimeStamp() : m_TIME_MAX;
  if (isMin() || o.isMin()) return m_TIME_MIN;
  return fromWide(toWide(*this) + toWide(o));
}

TimeStamp TimeStamp::operator-() const noexcept {
  // Plain negation would end one nanosecond above m_TIME_MIN and no longer count as infinite.
  if (isMax()) return m_TIME_MIN;
  if (isMin()) return m_TIME_MAX;
  return fromWide(-toWide(*this));
}

TimeStamp TimeStamp::operator-(const TimeStamp& o) const noexcept { return *this + (-o); }

std::string TimeStamp::toString() const {
  std::tm tm{};
  if (!brokenDown(m_seconds, false, tm)) return toDurationString();
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(m_nanos / 1000000));
  return formatTm(tm, "%Y-%m-%d %H:%M:%S") + frac;
}

std::string TimeStamp::toUtcString(int precision) const {
  std::tm tm{};
  if (!brokenDown(m_seconds, true, tm)) return toDurationString();
  std::string s = formatTm(tm, "%Y-%m-%d %H:%M:%S");
  if (precision > 0) {
    // Only nine digits exist to copy. They are cut, not rounded, so the seconds never need a
    // carry.
    if (precision > 9) precision = 9;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09d", static_cast<int>(m_nanos));
    s += '.';
    s.append(digits, static_cast<size_t>(precision));
  }
  return s;
}

std::string TimeStamp::toDurationString() const {
  if (isMax()) return "infinite";
  if (isMin()) return "-infinite";
  __int128 w = toWide(*this);
  bool negative = w < 0;
  // The fields are taken from the magnitude, so -0.25 s prints as "-00:00:00.250".
  if (negative) w = -w;
  unsigned __int128 totalMs = static_cast<unsigned __int128>(w) / 1000000;
  unsigned ms = static_cast<unsigned>(totalMs % 1000);
  unsigned __int128 totalS = totalMs / 1000;
  unsigned sec = static_cast<unsigned>(totalS % 60);
  unsigned min = static_cast<unsigned>((totalS / 60) % 60);
  unsigned hours = static_cast<unsigned>((totalS / 3600) % 24);
  unsigned long long days = static_cast<unsigned long long>(totalS / 86400);
  char buf[64];
  // 90061500 ms prints as "1d 01:01:01.500"; below one day the day part is dropped.
  if (days)
    std::snprintf(buf, sizeof buf, "%s%llud %02u:%02u:%02u.%03u", negative ? "-" : "", days, hours,
                  min, sec, ms);
  else
    std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u.%03u", negative ? "-" : "", hours, min, sec,
                  ms);
  return buf;
}

std::string TimeStamp::toStrftimeString(int timeZoneMode, const std::string& format) const {
  std::tm tm{};
  // Any mode other than TZ_UTC means local time. An instant without a calendar date gives an empty
  // string here, not the duration text.
  if (format.empty() || !brokenDown(m_seconds, timeZoneMode == TZ_UTC, tm)) return {};
  return formatTm(tm, format.c_str());
}

}  // namespace tarnwick::base
