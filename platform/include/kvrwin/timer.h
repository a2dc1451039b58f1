// Waitable timers and sleeps (over clock_nanosleep).
#pragma once
#include "kvrwin/process.h"
#include "kvrwin/types.h"

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef void(CALLBACK* PTIMERAPCROUTINE)(LPVOID arg, DWORD timerLowValue, DWORD timerHighValue);

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// A manual-reset or auto-reset timer; WaitForSingleObject sleeps until it is due.
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCSTR name);
// dueTime in 100-ns units: negative is relative to now, positive is an absolute
// FILETIME (100-ns units since 1601-01-01 UTC). Periods and APCs are not served
// (a non-zero period or a completion routine fails with ERROR_INVALID_PARAMETER).
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs,
                      PTIMERAPCROUTINE completion, LPVOID arg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

void Sleep(DWORD milliseconds);
