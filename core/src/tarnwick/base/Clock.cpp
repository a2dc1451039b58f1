/*
 * Holds the process-wide clock and the three kinds that can be installed. A waiter asks the clock
 * how long it may really block, sleeps at most that long and reads now() again, so realWaitFor
 * bounds a sleep and does not promise that the span has passed. The shared pointer is swapped
 * atomically, and a caller that already fetched a clock keeps it alive after a replacement.
 */
#include "tarnwick/base/Clock.h"

#include <atomic>
#include <ctime>

namespace tarnwick::base {

namespace {
// Real waits are sliced so that a jump of the wall clock is noticed.
constexpr std::chrono::nanoseconds kMaxSlice = std::chrono::seconds(1);

// Never destroyed: threads that outlive main() may still read the time.
std::atomic<std::shared_ptr<Clock>>& installed() {
  static auto* clock = new std::atomic<std::shared_ptr<Clock>>(std::make_shared<SystemClock>());
  return *clock;
}

std::chrono::nanoseconds spanToNanos(const TimeStamp& span) {
  // Below one second the nanosecond part is the whole span: 0.25 s gives 250000000. Zero and
  // negative spans mean no wait.
  if (span <= TimeStamp()) return std::chrono::nanoseconds(0);
  if (span >= TimeStamp::fromSeconds(1)) return kMaxSlice;
  return std::chrono::nanoseconds(span.getNanoSeconds());
}
}  // namespace

Clock::~Clock() = default;

std::shared_ptr<Clock> Clock::get() { return installed().load(std::memory_order_acquire); }

void Clock::set(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  installed().store(std::move(clock), std::memory_order_release);
}

TimeStamp Clock::systemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeStamp(ts.tv_sec, ts.tv_nsec);
}

TimeStamp SystemClock::now() const { return systemNow(); }

std::chrono::nanoseconds SystemClock::realWaitFor(const TimeStamp& span) const {
  return spanToNanos(span);
}

ManualClock::ManualClock(const TimeStamp& start) : m_now(start) {}

TimeStamp ManualClock::now() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_now;
}

// The span says nothing about real time here, since only set and advance move this clock, so
// waiters simply poll.
std::chrono::nanoseconds ManualClock::realWaitFor(const TimeStamp&) const {
  return std::chrono::milliseconds(1);
}

void ManualClock::set(const TimeStamp& t) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_now = t;
}

void ManualClock::advance(const TimeStamp& d) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_now += d;
}

// A factor that is zero, negative or NaN becomes 1, which also keeps the division in realWaitFor
// valid.
ScaledClock::ScaledClock(double factor)
    : m_factor(factor > 0 ? factor : 1.0),
      m_origin(systemNow()),
      m_realOrigin(std::chrono::steady_clock::now()) {}

TimeStamp ScaledClock::now() const {
  // Elapsed time comes from the steady clock, so wall clock jumps after construction have no
  // effect. With factor 100, half a real second adds 50 s.
  auto real = std::chrono::steady_clock::now() - m_realOrigin;
  double scaled = std::chrono::duration<double>(real).count() * m_factor;
  return m_origin + TimeStamp::fromSecondsDouble(scaled);
}

std::chrono::nanoseconds ScaledClock::realWaitFor(const TimeStamp& span) const {
  if (span <= TimeStamp()) return std::chrono::nanoseconds(0);
  double real = span.toSecondsDouble() / m_factor;
  if (real >= 1.0) return kMaxSlice;
  // Round up, so that the waiter does not wake a hair before the deadline.
  return std::chrono::nanoseconds(static_cast<int64_t>(real * 1e9) + 1);
}

}  // namespace tarnwick::base
