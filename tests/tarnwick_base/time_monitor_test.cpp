/*
 * Checks the limits, conversions and text of TimeStamp, then that deadline waits on a Monitor run
 * on the installed clock instead of real time. A ScopedClock puts a clock in place,
 * TimeStamp::now() reads it, and a Waiter blocks on its own thread until the test moves that clock
 * or notifies. The wait's result comes back through a future. A clock has to be installed before a
 * deadline is computed from now(), and it has to stay installed until the waiter has finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tarnwick/base/Clock.h"
#include "tarnwick/base/Monitor.h"
#include "tarnwick/base/TimeStamp.h"

using tarnwick::base::Clock;
using tarnwick::base::ManualClock;
using tarnwick::base::Monitor;
using tarnwick::base::ScaledClock;
using tarnwick::base::ScopedClock;
using tarnwick::base::TimeStamp;

namespace {
const TimeStamp MAX = TimeStamp::m_TIME_MAX;
const TimeStamp MIN = TimeStamp::m_TIME_MIN;

// The signed parameter lets the tests write negative times. Unsigned values go to fromMilliSeconds
// directly, where UINT64_MAX has to stay positive.
TimeStamp ms(int64_t v) { return TimeStamp::fromMilliSeconds(v); }

// Real-time bound for things that must happen "soon"; generous for loaded CI.
constexpr auto kSoon = std::chrono::seconds(10);
}  // namespace

// Nanoseconds stay in 0..999999999 and the seconds carry the sign: 1.6 s + 0.6 s gives (2,
// 200000000), and 250 ms - 1000 ms gives (-1, 250000000), which is -1 s plus 0.25 s. The limits
// act as infinities, so taking a finite amount from MAX leaves MAX. UINT64_MAX ms has to give
// 18446744073709551 s and 615000000 ns.
TEST(TimeStamp, ArithmeticSaturatesAtTheLimits) {
  struct Case {
    const char* what;
    TimeStamp got, want;
  } cases[] = {
      {"now + max is max", TimeStamp::fromSeconds(1700000000) + MAX, MAX},
      {"max + max is max", MAX + MAX, MAX},
      {"max - finite stays max", MAX - TimeStamp::fromSeconds(5), MAX},
      {"min - finite stays min", MIN - TimeStamp::fromSeconds(5), MIN},
      {"overflow by a second", TimeStamp(std::numeric_limits<int64_t>::max() - 1, 0) +
                                   TimeStamp::fromSeconds(3), MAX},
      {"underflow", TimeStamp(std::numeric_limits<int64_t>::min() + 1, 0) -
                        TimeStamp::fromSeconds(3), MIN},
      {"-max is min", -MAX, MIN},
      {"nanos carry", TimeStamp(1, 600000000) + TimeStamp(0, 600000000), TimeStamp(2, 200000000)},
      {"negative result borrows", ms(250) - ms(1000), TimeStamp(-1, 250000000)},
      {"2^64-1 ms does not wrap", TimeStamp::fromMilliSeconds(UINT64_MAX),
       TimeStamp(static_cast<int64_t>(UINT64_MAX / 1000), (UINT64_MAX % 1000) * 1000000)},
      {"seconds beyond the range saturate", TimeStamp::fromSeconds(UINT64_MAX) +
                                                TimeStamp::fromSeconds(UINT64_MAX), MAX},
      {"huge nanos normalise", TimeStamp(0, 3 * TimeStamp::NANOS_PER_SECOND + 5), TimeStamp(3, 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what << ": " << c.got.getSeconds() << "s " << c.got.getNanoSeconds();
  }
}

TEST(TimeStamp, ConversionsAndComparison) {
  EXPECT_EQ(TimeStamp::fromMilliSeconds(10000), TimeStamp::fromSeconds(10));
  EXPECT_EQ(ms(1234).toMilliSeconds(), 1234);
  // In borrowed form this is -1 s plus 999000000 ns, so the sum has to be -1000 + 999 = -1.
  EXPECT_EQ(ms(-1).toMilliSeconds(), -1);
  // The part below a millisecond is cut off, not rounded up to 4000.
  EXPECT_EQ(TimeStamp(3, 999999999).toMilliSeconds(), 3999);
  EXPECT_EQ(MAX.toMilliSeconds(), std::numeric_limits<int64_t>::max());
  EXPECT_LT(ms(1), ms(2));
  EXPECT_LT(MIN, TimeStamp());
  // The largest whole second is still an ordinary finite time; MAX has to sort after it.
  EXPECT_GT(MAX, TimeStamp::fromSeconds(INT64_MAX));
  // Milliseconds as the kit computes them: seconds * 1000 + nanoseconds / 1000000.
  TimeStamp t(1700000000, 123456789);
  EXPECT_EQ(t.getSeconds() * 1000 + t.getNanoSeconds() / 1000000, 1700000000123);
}

// The argument of toUtcString is the number of fraction digits, and 0 drops the point as well.
// Durations split off whole days: 90061 s is 86400 + 3600 + 60 + 1, so "1d 01:01:01.000". A
// negative duration prints its magnitude behind a minus sign, although -1.5 s is held as -2 s plus
// 500000000 ns.
TEST(TimeStamp, TextForms) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {TimeStamp::fromMilliSeconds(60000).toUtcString(0), "1970-01-01 00:01:00"},
      {TimeStamp(1700000000, 123456789).toUtcString(3), "2023-11-14 22:13:20.123"},
      {TimeStamp(1700000000, 5).toUtcString(9), "2023-11-14 22:13:20.000000005"},
      {ms(2345).toDurationString(), "00:00:02.345"},
      {TimeStamp::fromSeconds(90061).toDurationString(), "1d 01:01:01.000"},
      {(ms(0) - ms(1500)).toDurationString(), "-00:00:01.500"},
      {MAX.toDurationString(), "infinite"},
      {TimeStamp(1700000000, 0).toStrftimeString(TimeStamp::TZ_UTC, "%Y-%m-%d %H:%M:%S"),
       "2023-11-14 22:13:20"},
      {TimeStamp(1700000000, 0).toStrftimeString(TimeStamp::TZ_UTC, ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Local forms follow TZ; with TZ unset in the test environment only the shape is fixed.
  EXPECT_EQ(TimeStamp(1700000000, 0).toString().size(), std::string("2023-11-14 22:13:20.000").size());
  EXPECT_FALSE(TimeStamp::now().toStrftimeString(TimeStamp::TZ_LOCAL_ZONE, "%Z").empty());
}

TEST(Clock, ReplacedClockDrivesNow) {
  // The test keeps its own pointer so that it can move the clock after handing it to the scope.
  auto manual = std::make_shared<ManualClock>(TimeStamp::fromSeconds(5000));
  {
    ScopedClock scope(manual);
    EXPECT_EQ(TimeStamp::now(), TimeStamp::fromSeconds(5000));
    manual->advance(ms(1500));
    EXPECT_EQ(TimeStamp::now(), TimeStamp(5001, 500000000));
  }
  // Restored: the real clock is far beyond 5000 s after the epoch.
  EXPECT_GT(TimeStamp::now(), TimeStamp::fromSeconds(1600000000));
}

// A waiter on its own thread; reports the result of Monitor::wait(deadline).
struct Waiter {
  Monitor monitor;
  std::atomic<bool> started{false};
  // Declared last, so destroyed first: the destructor of a future from std::async blocks until its
  // task has ended, which keeps monitor and started alive while the thread uses them.
  std::future<bool> result;
  void start(const TimeStamp& deadline) {
    // The async policy is needed because a deferred task would run only at get(), and the loop
    // below would spin forever.
    result = std::async(std::launch::async, [this, deadline] {
      Monitor::Lock lock(monitor);
      // Set with the lock held. After start() returns, another thread can take the lock only once
      // wait() has released it, so a notification sent under the lock cannot come too early.
      started = true;
      return monitor.wait(deadline);
    });
    while (!started) std::this_thread::yield();
  }
};

TEST(Monitor, DeadlinesFollowTheManualClock) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock scope(manual);
  // Declared after the scope, so the waiter is gone before the previous clock returns.
  Waiter w;
  w.start(TimeStamp::now() + TimeStamp::fromSeconds(5));
  manual->advance(TimeStamp::fromSeconds(4));
  // With the clock short of the deadline the waiter stays put, however long real time runs.
  EXPECT_EQ(w.result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // 4 s + 1 s lands exactly on the deadline, which already counts as expired. Nobody calls
  // notifyAll(), so moving the clock has to be enough to end the wait.
  manual->advance(TimeStamp::fromSeconds(1));
  ASSERT_EQ(w.result.wait_for(kSoon), std::future_status::ready);
  EXPECT_FALSE(w.result.get());
}

TEST(Monitor, NotifyEndsADeadlineWaitWithTrue) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock scope(manual);
  // The manual clock never moves here, so the notification alone can end either wait; MAX stands
  // for a wait without a time limit.
  for (TimeStamp deadline : {TimeStamp::now() + TimeStamp::fromSeconds(60), MAX}) {
    Waiter w;
    w.start(deadline);
    {
      Monitor::Lock lock(w.monitor);  // the waiter is inside wait() once it released the lock
      w.monitor.notifyAll();
    }
    ASSERT_EQ(w.result.wait_for(kSoon), std::future_status::ready);
    EXPECT_TRUE(w.result.get());
  }
}

// No other thread exists to notify, so a wait that blocked on these deadlines would hang the test.
TEST(Monitor, PastDeadlineReturnsFalseAtOnce) {
  Monitor m;
  Monitor::Lock lock(m);
  EXPECT_FALSE(m.wait(TimeStamp::now() - ms(1)));
  EXPECT_FALSE(m.wait(TimeStamp()));
  EXPECT_FALSE(m.wait(MIN));
}

TEST(Monitor, ScaledClockTurnsSecondsIntoMilliseconds) {
  ScopedClock scope(std::make_shared<ScaledClock>(1000.0));
  Waiter w;
  TimeStamp start = TimeStamp::now();
  w.start(start + TimeStamp::fromSeconds(5));  // 5 ms of real time
  ASSERT_EQ(w.result.wait_for(kSoon), std::future_status::ready);
  EXPECT_FALSE(w.result.get());
  // Measured on the scaled clock, this shows that the wait did not end early.
  EXPECT_GE(TimeStamp::now() - start, TimeStamp::fromSeconds(5));
}
