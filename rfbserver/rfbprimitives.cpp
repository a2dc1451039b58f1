/*
 * Formats and prints log lines, wraps recursive mutexes and counted conditions, and provides a
 * sleep and a monotonic clock. The printf-style log functions funnel into rfbWriteLogV, which
 * formats the text first and then holds one shared mutex while it writes. A condition counts its
 * signals under its internal mutex, and a waiter compares that count with the value it saw on
 * entry.
 */
#include "rfbprimitives.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "kvrwin/timer.h"

namespace {

std::atomic<bool> g_logEnabled{true};

// Created on first use; C++ makes that initialisation safe against two threads
// logging their first line at once.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::string formatV(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  // This first pass consumes the copy, so args is still fresh for a second pass. n excludes the
  // terminator: 511 characters fit the stack buffer, 512 take the heap path.
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (std::size_t(n) < sizeof small) return std::string(small, std::size_t(n));
  std::string out(std::size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(std::size_t(n));
  return out;
}

}  // namespace

void rfbWriteLogV(const char* format, va_list args) {
  if (!g_logEnabled.load(std::memory_order_relaxed)) return;
  // Formatting and stream output may change errno, and callers may still want to read it after
  // logging.
  const int savedErrno = errno;
  const std::string message = formatV(format, args);
  {
    std::lock_guard guard(logMutex());
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char stamp[256];
    const std::size_t len = std::strftime(stamp, sizeof stamp, "%d/%m/%Y %X ", &local);
    std::cout.write(stamp, std::streamsize(len));
    std::cout.write(message.data(), std::streamsize(message.size()));
    std::cout.flush();
  }
  errno = savedErrno;
}

void rfbWriteLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  rfbWriteLogV(format, args);
  va_end(args);
}

void rfbLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  rfbWriteLogV(format, args);
  va_end(args);
}

void rfbLogSystemError(const char* text) {
  const int err = errno;
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not be in buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  rfbWriteLog("%s: %s\n", text, msg);
  errno = err;
}

// Does not consult g_logEnabled, so this text appears even while the log is switched off.
void rfbWriteUnstamped(const char* text) {
  std::lock_guard guard(logMutex());
  std::cout << text;
  std::cout.flush();
}

void rfbSetLogEnabled(bool enabled) { g_logEnabled.store(enabled); }
bool rfbIsLogEnabled() { return g_logEnabled.load(); }

rfbMutex rfbCreateMutex() { return new std::recursive_mutex(); }
void rfbLockMutex(rfbMutex mutex) { mutex->lock(); }
void rfbUnlockMutex(rfbMutex mutex) { mutex->unlock(); }
void rfbDestroyMutex(rfbMutex* mutex) {
  if (mutex == nullptr) return;
  delete *mutex;
  *mutex = nullptr;
}

rfbCondition rfbCreateCondition() { return new rfbConditionObject(); }

void rfbSignalCondition(rfbCondition c) {
  std::lock_guard guard(c->internal);
  ++c->signals;
  c->cv.notify_one();
}

void rfbBroadcastCondition(rfbCondition c) {
  std::lock_guard guard(c->internal);
  // One increment is enough for all waiters, since each compares the count with its own snapshot.
  ++c->signals;
  c->cv.notify_all();
}

void rfbWaitCondition(rfbCondition c, rfbMutex mutex) {
  std::unique_lock inner(c->internal);
  // The snapshot must precede the unlock: a signaller needs the internal mutex, so its increment
  // can only come after this value is read.
  const std::uint64_t seen = c->signals;
  mutex->unlock();
  c->cv.wait(inner, [&] { return c->signals != seen; });
  // Release the internal mutex first; a thread that signals while holding the caller's mutex would
  // otherwise deadlock with this one.
  inner.unlock();
  mutex->lock();
}

bool rfbTimedWaitCondition(rfbCondition c, rfbMutex mutex, std::int64_t micros) {
  std::unique_lock inner(c->internal);
  const std::uint64_t seen = c->signals;
  mutex->unlock();
  const bool signalled =
      c->cv.wait_for(inner, std::chrono::microseconds(micros < 0 ? 0 : micros), [&] { return c->signals != seen; });
  inner.unlock();
  mutex->lock();
  // This is the predicate's final result, so a signal counted just as the time runs out still
  // gives true.
  return signalled;
}

void rfbDestroyCondition(rfbCondition* c) {
  if (c == nullptr) return;
  delete *c;
  *c = nullptr;
}

void rfbSleepMicros(std::int64_t micros) {
  if (micros <= 0) return;
  // Keeps the multiplication by 10 below from overflowing.
  if (micros > INT64_MAX / 10) micros = INT64_MAX / 10;
  HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  if (timer == nullptr) return;
  LARGE_INTEGER due;
  due.QuadPart = -(micros * 10);  // relative, in 100-ns units
  if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) WaitForSingleObject(timer, INFINITE);
  CloseHandle(timer);
}

rfbClockValue rfbClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return rfbClockValue{std::int64_t(ts.tv_sec), std::int64_t(ts.tv_nsec / 1000)};
}

std::int64_t rfbClockDiffMicros(const rfbClockValue& a, const rfbClockValue& b) {
  // The microsecond part may be negative: from {1, 900000} to {2, 100000} gives 1000000 - 800000 =
  // 200000.
  return (b.seconds - a.seconds) * 1000000 + (b.microseconds - a.microseconds);
}
