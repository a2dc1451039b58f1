// The one clock every TimeStamp::now() and every Monitor deadline reads. Tests
// install a ManualClock or a ScaledClock so that rules measured in seconds can
// be exercised in milliseconds.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>

#include "tarnwick/base/TimeStamp.h"

namespace tarnwick::base {

class Clock {
 public:
  virtual ~Clock();
  virtual TimeStamp now() const = 0;
  // The longest real time a waiter may block before it must read now() again,
  // when it waits for `span` of this clock to pass.
  virtual std::chrono::nanoseconds realWaitFor(const TimeStamp& span) const = 0;

  // The installed clock; the system clock unless a test replaced it.
  static std::shared_ptr<Clock> get();
  // Installs a clock; null restores the system clock.
  static void set(std::shared_ptr<Clock> clock);
  // The real wall clock, whatever is installed.
  static TimeStamp systemNow();
};

class SystemClock : public Clock {
 public:
  TimeStamp now() const override;
  std::chrono::nanoseconds realWaitFor(const TimeStamp& span) const override;
};

// Time stands still until the test moves it; waiters notice within a millisecond.
class ManualClock : public Clock {
 public:
  explicit ManualClock(const TimeStamp& start = TimeStamp::fromSeconds(1000000000));
  TimeStamp now() const override;
  std::chrono::nanoseconds realWaitFor(const TimeStamp& span) const override;
  void set(const TimeStamp& t);
  void advance(const TimeStamp& d);

 private:
  mutable std::mutex m_mutex;
  TimeStamp m_now;
};

// Runs `factor` times faster than real time, starting at the real wall clock.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double factor);
  TimeStamp now() const override;
  std::chrono::nanoseconds realWaitFor(const TimeStamp& span) const override;

 private:
  double m_factor;
  TimeStamp m_origin;
  std::chrono::steady_clock::time_point m_realOrigin;
};

// Installs a clock for the lifetime of the object, then restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock) : m_previous(Clock::get()) {
    Clock::set(std::move(clock));
  }
  ~ScopedClock() { Clock::set(m_previous); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> m_previous;
};

}  // namespace tarnwick::base
