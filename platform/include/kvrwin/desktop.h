// Desktops (input desktop, thread desktops) and display monitors.
#pragma once
#include "kvrwin/gdi.h"
#include "kvrwin/types.h"

struct HDESK__;
struct HMONITOR__;
using HDESK = HDESK__*;
using HMONITOR = HMONITOR__*;
using ACCESS_MASK = DWORD;

#define UOI_FLAGS 1
#define UOI_NAME 2
#define UOI_TYPE 3

#define DESKTOP_READOBJECTS 0x0001u
#define DESKTOP_CREATEWINDOW 0x0002u
#define DESKTOP_CREATEMENU 0x0004u
#define DESKTOP_HOOKCONTROL 0x0008u
#define DESKTOP_JOURNALRECORD 0x0010u
#define DESKTOP_JOURNALPLAYBACK 0x0020u
#define DESKTOP_ENUMERATE 0x0040u
#define DESKTOP_WRITEOBJECTS 0x0080u
#define DESKTOP_SWITCHDESKTOP 0x0100u
#define GENERIC_WRITE 0x40000000u

#define ERROR_BUSY 170u

DWORD GetCurrentThreadId();
HDESK GetThreadDesktop(DWORD threadId);
HDESK OpenInputDesktop(DWORD flags, BOOL inherit, ACCESS_MASK access);
BOOL GetUserObjectInformationA(HANDLE object, int index, PVOID info, DWORD length, LPDWORD lengthNeeded);
BOOL SetThreadDesktop(HDESK desktop);
// Fails with ERROR_BUSY for a desktop some thread is using and for the
// process's initial desktop handle, as Windows does.
BOOL CloseDesktop(HDESK desktop);

typedef BOOL(CALLBACK* MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);
// Only the whole virtual screen (hdc NULL) is enumerated; a clip rectangle
// limits the monitors reported to those it meets.
BOOL EnumDisplayMonitors(HDC hdc, LPCRECT clip, MONITORENUMPROC callback, LPARAM data);
