/*
 * Answers Windows queries for the computer name, the date and time and the uptime from POSIX
 * calls, keeping no state of its own. The two calendar functions read the realtime clock, split it
 * as UTC or local time and share one helper that fills the structure. The file time comes straight
 * from the seconds, and the tick count uses the monotonic clock, so setting the wall clock does
 * not move it.
 */
#include "kvrwin/sysinfo.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;

void fill(LPSYSTEMTIME out, const tm& t, long ns) {
  out->wYear = WORD(t.tm_year + 1900);
  out->wMonth = WORD(t.tm_mon + 1);
  out->wDayOfWeek = WORD(t.tm_wday);
  out->wDay = WORD(t.tm_mday);
  out->wHour = WORD(t.tm_hour);
  out->wMinute = WORD(t.tm_min);
  out->wSecond = WORD(t.tm_sec > 59 ? 59 : t.tm_sec);  // a leap second reads as :59
  out->wMilliseconds = WORD(ns / 1000000);
}

}  // namespace

// On success size is the length without the terminator; for a short or null buffer it is the room
// needed with it. Host "desk.lan" gives "DESK": 4 on success, 5 on failure.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  // NetBIOS names are upper case and at most 15 characters; the first label of
  // the host name is what Windows would show.
  std::size_t len = std::strcspn(host, ".");
  if (len > MAX_COMPUTERNAME_LENGTH) len = MAX_COMPUTERNAME_LENGTH;
  if (buffer == nullptr || *size < len + 1) {
    *size = DWORD(len + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const char c = host[i];
    buffer[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  buffer[len] = 0;
  *size = DWORD(len);
  return TRUE;
}

void GetSystemTime(LPSYSTEMTIME time) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  fill(time, t, ts.tv_nsec);
}

void GetLocalTime(LPSYSTEMTIME time) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::localtime_r(&ts.tv_sec, &t);
  fill(time, t, ts.tv_nsec);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // One second and 500 ns after the start of 1970 gives 10000000 + 5 + the offset.
  const std::uint64_t v = std::uint64_t(std::int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kFileTimeEpochOffset);
  time->dwLowDateTime = DWORD(v & 0xFFFFFFFFu);
  time->dwHighDateTime = DWORD(v >> 32);
}

ULONGLONG GetTickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ULONGLONG(ts.tv_sec) * 1000 + ULONGLONG(ts.tv_nsec / 1000000);
}
