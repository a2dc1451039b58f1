// Library primitives: the log, mutexes and conditions, the microsecond sleep and
// the library clock. Every thread of the library and of the application uses
// them.
#pragma once
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>

// Log lines go to standard output, each prefixed with the local time formatted
// "%d/%m/%Y %X " and flushed at once; one mutex keeps lines whole across threads.
// The message carries its own line end.
void rfbWriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rfbWriteLogV(const char* format, va_list args);
// Same as rfbWriteLog; the short name reads better in protocol code.
void rfbLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs "<text>: <message of the thread's errno>\n". errno is left unchanged.
void rfbLogSystemError(const char* text);
// Writes text to standard output without a time stamp, under the log mutex so
// that it never lands inside another thread's log line; flushed at once.
void rfbWriteUnstamped(const char* text);
void rfbSetLogEnabled(bool enabled);
bool rfbIsLogEnabled();

// A library mutex is recursive.
typedef std::recursive_mutex* rfbMutex;
rfbMutex rfbCreateMutex();
void rfbLockMutex(rfbMutex mutex);
void rfbUnlockMutex(rfbMutex mutex);
void rfbDestroyMutex(rfbMutex* mutex);  // frees and clears the handle; null is fine

// A condition has a mutex of its own, so a signal that comes while the waiter
// is between releasing the caller's mutex and sleeping is not lost. Spurious
// wake-ups are possible: every waiter re-tests its predicate.
struct rfbConditionObject {
  std::mutex internal;
  std::condition_variable cv;
  std::uint64_t signals = 0;
};
typedef rfbConditionObject* rfbCondition;
rfbCondition rfbCreateCondition();
void rfbSignalCondition(rfbCondition condition);  // wakes one waiter
void rfbBroadcastCondition(rfbCondition condition);
// Releases `mutex` (held exactly once by the caller), waits for a signal, takes
// `mutex` again.
void rfbWaitCondition(rfbCondition condition, rfbMutex mutex);
// The same with a limit; false when the time ran out without a signal.
bool rfbTimedWaitCondition(rfbCondition condition, rfbMutex mutex, std::int64_t micros);
void rfbDestroyCondition(rfbCondition* condition);  // frees and clears the handle

// Sleeps for n microseconds on a waitable timer (n <= 0 returns at once).
void rfbSleepMicros(std::int64_t micros);

// The library clock: monotonic, so round-trip and idle times never jump with the
// wall clock. Its origin is arbitrary; only differences mean anything.
struct rfbClockValue {
  std::int64_t seconds;
  std::int64_t microseconds;  // 0..999999
};
rfbClockValue rfbClockNow();
// Microseconds from a to b.
std::int64_t rfbClockDiffMicros(const rfbClockValue& a, const rfbClockValue& b);
