/*
 * Implements waitable timers and Sleep as absolute sleeps on a POSIX clock. Setting a timer only
 * records a clock and a due time; no thread or kernel timer runs, and the waiting thread does the
 * sleeping itself. Relative times go to the monotonic clock and absolute ones to the wall clock.
 */
#include "kvrwin/timer.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "handle_object.h"

namespace {

using kvr::win::HandleObject;

constexpr std::int64_t kNsPerSec = 1000000000;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;

// Whole seconds and the remainder are added apart, so that even INT64_MAX ns does not overflow. A
// negative ns works too: 5.2 s plus -1.5 s gives 4 s and -300000000 ns, which the borrow turns
// into 3.7 s.
timespec addNs(timespec t, std::int64_t ns) {
  std::int64_t total = std::int64_t(t.tv_nsec) + ns % kNsPerSec;
  t.tv_sec += time_t(ns / kNsPerSec + total / kNsPerSec);
  t.tv_nsec = long(total % kNsPerSec);
  if (t.tv_nsec < 0) {
    t.tv_nsec += kNsPerSec;
    t.tv_sec -= 1;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps on `clock` until the absolute time `until`, retrying after signals.
void sleepUntil(clockid_t clock, const timespec& until) {
  while (::clock_nanosleep(clock, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

class TimerObject final : public HandleObject {
 public:
  explicit TimerObject(bool manualReset) : manualReset_(manualReset) {}

  void set(clockid_t clock, timespec due) {
    std::lock_guard guard(lock_);
    armed_ = true;
    clock_ = clock;
    due_ = due;
  }
  void cancel() {
    std::lock_guard guard(lock_);
    armed_ = false;
  }

  DWORD wait(DWORD ms) override {
    bool armed;
    clockid_t clock;
    timespec due;
    {
      // Copied in a scope of its own: the sleep must not hold the lock, and cancel() below takes
      // it again. A wait already sleeping keeps the due time it copied.
      std::lock_guard guard(lock_);
      armed = armed_;
      clock = clock_;
      due = due_;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec limit = addNs(now, std::int64_t(ms) * 1000000);
    if (!armed) {
      // A timer that was never set never signals.
      if (ms == INFINITE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      sleepUntil(CLOCK_MONOTONIC, limit);
      return WAIT_TIMEOUT;
    }
    if (ms != INFINITE) {
      // Compare on the monotonic clock; an absolute wall-clock due time is
      // converted once, which is what a bounded wait needs.
      timespec dueMono = due;
      if (clock == CLOCK_REALTIME) {
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        const std::int64_t delta = (std::int64_t(due.tv_sec) - wall.tv_sec) * kNsPerSec + (due.tv_nsec - wall.tv_nsec);
        dueMono = addNs(now, delta);
      }
      // A due time equal to the limit still counts as signalled. One already past gives a negative
      // delta, and the sleep below returns at once.
      if (before(limit, dueMono)) {
        sleepUntil(CLOCK_MONOTONIC, limit);
        return WAIT_TIMEOUT;
      }
    }
    sleepUntil(clock, due);
    // An auto-reset timer is disarmed by the wait it satisfies, so the next wait finds it unset
    // until it is set again.
    if (!manualReset_) cancel();
    return WAIT_OBJECT_0;
  }

 private:
  std::mutex lock_;
  bool manualReset_;
  bool armed_ = false;
  clockid_t clock_ = CLOCK_MONOTONIC;
  timespec due_{};
};

}  // namespace

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCSTR name) {
  if (name != nullptr) {  // named timers are shared between processes on Windows
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kvr::win::registerObject(new TimerObject(manualReset != FALSE));
}

// Zero or negative due times are relative, in 100-ns units: -10000000 is one second from now.
// Positive ones are absolute file times. Periods and completion routines are refused before the
// timer is touched, so its earlier setting stays.
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      LPVOID, BOOL) {
  auto* t = dynamic_cast<TimerObject*>(kvr::win::objectOf(timer));
  if (!t) return FALSE;
  if (dueTime == nullptr || periodMs != 0 || completion != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::int64_t due = dueTime->QuadPart;
  if (due <= 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // -due is at most 2^63 100-ns units; in ns that overflows, so cap it at
    // about 292 years, which no caller waits for.
    const std::int64_t units = due == INT64_MIN ? INT64_MAX : -due;
    const std::int64_t ns = units > INT64_MAX / 100 ? INT64_MAX : units * 100;
    t->set(CLOCK_MONOTONIC, addNs(now, ns));
  } else {
    const std::int64_t unixUnits = due - kFileTimeEpochOffset;
    timespec abs{};
    abs.tv_sec = time_t(unixUnits / 10000000);
    abs.tv_nsec = long(unixUnits % 10000000) * 100;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 unit gives 0 s and
    // -100 ns, then -1 s and 999999900 ns.
    if (abs.tv_nsec < 0) {
      abs.tv_nsec += kNsPerSec;
      abs.tv_sec -= 1;
    }
    t->set(CLOCK_REALTIME, abs);
  }
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer) {
  auto* t = dynamic_cast<TimerObject*>(kvr::win::objectOf(timer));
  if (!t) return FALSE;
  t->cancel();
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The deadline is fixed once, so a signal that interrupts the sleep does not lengthen it.
  sleepUntil(CLOCK_MONOTONIC, addNs(now, std::int64_t(milliseconds) * 1000000));
}
