// Desktops and monitors of the built-in virtual desktop. Handles are the
// desktop's handle numbers; each thread starts on the initial desktop.
#include "kvrwin/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "injected_failure.h"
#include "kvrwin/virtual_desktop.h"

using kvr::vdesk::Call;
using kvr::vdesk::VirtualDesktop;

namespace {

bool failed(Call call) { return kvr::vdesk::injectedFailure(call); }

// Drops the thread's desktop attachment when the thread ends.
struct ThreadRecord {
  // The id is the kernel's thread number, read once when the record is built and kept, so the
  // destructor passes the same id to forgetThread.
  DWORD id = DWORD(gettid());
  ~ThreadRecord() { VirtualDesktop::instance().forgetThread(id); }
};

std::uintptr_t handleNumber(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }
HDESK toHandle(std::uintptr_t n) { return reinterpret_cast<HDESK>(n); }

}  // namespace

// The record is built on a thread's first call, and only then does its destructor run at thread
// exit. SetThreadDesktop takes its id from here, so a thread it attaches is also forgotten when it
// ends.
DWORD GetCurrentThreadId() {
  thread_local ThreadRecord record;
  return record.id;
}

HDESK GetThreadDesktop(DWORD threadId) {
  if (failed(Call::GetThreadDesktop)) return nullptr;
  return toHandle(VirtualDesktop::instance().threadDesktop(threadId));
}

HDESK OpenInputDesktop(DWORD, BOOL, ACCESS_MASK) {
  if (failed(Call::OpenInputDesktop)) return nullptr;
  return toHandle(VirtualDesktop::instance().openInputDesktop());
}

BOOL GetUserObjectInformationA(HANDLE object, int index, PVOID info, DWORD length, LPDWORD lengthNeeded) {
  if (failed(Call::GetUserObjectInformationA)) return FALSE;
  if (index != UOI_NAME) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (!VirtualDesktop::instance().desktopName(handleNumber(object), name)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The size includes the closing zero, so a seven-letter name needs 8. It is stored before the
  // buffer is checked, which lets a caller pass a null buffer, read the size from the failing call
  // and then call again.
  const DWORD needed = DWORD(name.size() + 1);
  if (lengthNeeded != nullptr) *lengthNeeded = needed;
  if (info == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(info, name.c_str(), needed);
  return TRUE;
}

BOOL SetThreadDesktop(HDESK desktop) {
  if (failed(Call::SetThreadDesktop)) return FALSE;
  if (!VirtualDesktop::instance().setThreadDesktop(GetCurrentThreadId(), handleNumber(desktop))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseDesktop(HDESK desktop) {
  if (failed(Call::CloseDesktop)) return FALSE;
  // closeDesktop answers with an error code, not a success flag: 0 means closed, and another value
  // becomes the thread's last error as it is.
  const std::uint32_t error = VirtualDesktop::instance().closeDesktop(handleNumber(desktop));
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL EnumDisplayMonitors(HDC hdc, LPCRECT clip, MONITORENUMPROC callback, LPARAM data) {
  if (failed(Call::EnumDisplayMonitors)) return FALSE;
  if (hdc != nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A snapshot, so that a callback may change the layout without tearing the walk.
  const auto monitors = VirtualDesktop::instance().monitors();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // Right and bottom are exclusive: x = 1920 with width 1920 gives right = 3840. The sums are
    // made in 64 bits because a signed 32-bit overflow would be undefined.
    RECT r{m.x, m.y, LONG(std::int64_t(m.x) + m.width), LONG(std::int64_t(m.y) + m.height)};
    // The overlap is empty when the larger left edge is not below the smaller right edge, and
    // likewise for top and bottom. A monitor spanning 0 to 1920 is skipped for a clip that starts
    // at 1920, as touching edges do not count. The callback receives the whole monitor rectangle,
    // not the clipped part, and a skipped monitor still uses up its handle number.
    if (clip != nullptr && (std::max(r.left, clip->left) >= std::min(r.right, clip->right) ||
                            std::max(r.top, clip->top) >= std::min(r.bottom, clip->bottom)))
      continue;
    // Monitor handles are 1-based positions in the layout.
    if (!callback(reinterpret_cast<HMONITOR>(i + 1), nullptr, &r, data)) break;
  }
  return TRUE;
}
