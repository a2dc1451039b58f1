// Computer name and system time.
#pragma once
#include "kvrwin/types.h"

#define MAX_COMPUTERNAME_LENGTH 15

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

// The host name, truncated to MAX_COMPUTERNAME_LENGTH characters as NetBIOS
// names are. *size is in characters: in, the buffer size; out, the length
// written (without the terminator), or the size needed on failure.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

void GetSystemTime(LPSYSTEMTIME time);            // UTC
void GetLocalTime(LPSYSTEMTIME time);             // local time zone
void GetSystemTimeAsFileTime(LPFILETIME time);    // 100-ns units since 1601 UTC
ULONGLONG GetTickCount64();                       // monotonic milliseconds
