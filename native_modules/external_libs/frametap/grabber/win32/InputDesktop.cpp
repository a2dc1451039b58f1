/*
 * Keeps the calling thread attached to whichever desktop currently receives user input. A caller
 * first asks whether the thread's desktop and the input desktop have the same name, and if not,
 * opens the input desktop and moves the thread onto it. Attachment is per thread, so both steps
 * must run on the thread that does the capturing.
 */
#include "InputDesktop.h"

#include <cstring>
#include <string>

#include "CaptureLog.h"

namespace {
// GENERIC_WRITE with the desktop rights the grabber and the input handler use.
constexpr ACCESS_MASK kDesktopAccess = GENERIC_WRITE | DESKTOP_READOBJECTS | DESKTOP_CREATEWINDOW |
                                       DESKTOP_CREATEMENU | DESKTOP_HOOKCONTROL | DESKTOP_WRITEOBJECTS |
                                       DESKTOP_ENUMERATE | DESKTOP_SWITCHDESKTOP;
// The specific rights add up to 0x1CF; 0x10 and 0x20, the journal rights, are left out.
static_assert(kDesktopAccess == 0x400001CF);

using kvr::capture::win32ErrorSuffix;
using kvr::capture::writeLine;
}  // namespace

bool isInputDesktopCurrent() {
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  HDESK input = OpenInputDesktop(0, FALSE, kDesktopAccess);
  // False also covers failure to open or name a desktop, so it does not prove that the desktops
  // differ.
  if (input == nullptr) return false;
  char currentName[256] = {};
  char inputName[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationA(current, UOI_NAME, currentName, sizeof currentName, &needed)) {
    writeLine("unable to GetUserObjectInformation(1): " + win32ErrorSuffix());
    CloseDesktop(input);
    return false;
  }
  if (!GetUserObjectInformationA(input, UOI_NAME, inputName, sizeof inputName, &needed)) {
    writeLine("unable to GetUserObjectInformation(2): " + win32ErrorSuffix());
    CloseDesktop(input);
    return false;
  }
  if (!CloseDesktop(input)) writeLine("unable to close desktop: " + win32ErrorSuffix());
  // Names are compared because two handles to one desktop can have different values.
  return std::strcmp(currentName, inputName) == 0;
}

bool switchToInputDesktop() {
  HDESK desktop = OpenInputDesktop(0, FALSE, kDesktopAccess);
  if (desktop == nullptr) return false;
  if (!SwitchToDesktop(desktop)) {
    CloseDesktop(desktop);
    return false;
  }
  char name[256] = {};
  DWORD needed = 0;
  if (GetUserObjectInformationA(desktop, UOI_NAME, name, sizeof name, &needed))
    writeLine(std::string("switched to ") + name + "\n");
  // On success the handle stays open because the thread now uses it; the next switch closes it as
  // the old one.
  writeLine("switched to input desktop\n");
  return true;
}

bool SwitchToDesktop(HDESK desktop) {
  HDESK old = GetThreadDesktop(GetCurrentThreadId());
  // Attach first, close second: a desktop handle still in use by the thread cannot be closed.
  // Windows refuses the attachment if the thread has windows or hooks on its current desktop.
  if (!SetThreadDesktop(desktop)) {
    writeLine("SwitchToDesktop failed: " + win32ErrorSuffix());
    return false;
  }
  // The handle of the desktop left behind is no longer needed; the initial
  // desktop's handle cannot be closed, which only costs a line.
  if (!CloseDesktop(old)) writeLine("unable to close old desktop: " + win32ErrorSuffix());
  return true;
}
