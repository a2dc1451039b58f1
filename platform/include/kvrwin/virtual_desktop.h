// The built-in virtual desktop: what only Windows has (monitors, screen pixels,
// and later input, clipboard and desktops) held in memory for the process.
// Tests drive it through this interface; `make run` serves its test pattern.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kvr::vdesk {

struct MonitorDef {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;
  std::string deviceName;  // "\\\\.\\DISPLAY1" style
};

// Calls of the platform layer whose failures tests can set.
enum class Call : int {
  GetDC,
  ReleaseDC,
  CreateCompatibleDC,
  DeleteDC,
  CreateDIBSection,
  SelectObject,
  DeleteObject,
  BitBlt,
  EnumDisplayMonitors,
  GetVersionExA,
  GetThreadDesktop,
  OpenInputDesktop,
  GetUserObjectInformationA,
  SetThreadDesktop,
  CloseDesktop,
  SendInput,
  keybd_event,
  MapVirtualKeyA,
  VkKeyScanW,
  GetAsyncKeyState,
  GetKeyboardLayout,
  OpenClipboard,
  CloseClipboard,
  EmptyClipboard,
  SetClipboardData,
  GetClipboardData,
  GlobalAlloc,
  GlobalLock,
  GlobalUnlock,
  GlobalFree,
  MultiByteToWideChar,
  WideCharToMultiByte,
  kCount
};

// What GetVersionExA reports.
struct VersionRecord {
  std::uint32_t platformId = 2;  // VER_PLATFORM_WIN32_NT
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 19045;
  std::string servicePack;
};

struct Area {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class VirtualDesktop {
 public:
  static VirtualDesktop& instance();

  // Replaces the monitor layout; the pixel store is resized to the union of the
  // monitors and cleared to black.
  void setMonitors(std::vector<MonitorDef> monitors);
  std::vector<MonitorDef> monitors() const;
  // Union of all monitors in desktop coordinates (origin may be negative).
  Area virtualScreen() const;

  // Pixels are BGRX (0x00RRGGBB as a little-endian uint32), desktop coordinates.
  void fillRect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t bgrx);
  void setPixel(std::int32_t x, std::int32_t y, std::uint32_t bgrx);
  std::uint32_t pixel(std::int32_t x, std::int32_t y) const;  // 0 off-monitor
  // Copies the area (desktop coordinates) into dst (top-down rows of `stride`
  // bytes); pixels on no monitor read black. Returns false for a bad area.
  bool read(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint8_t* dst,
            std::size_t stride) const;
  // Paints the fixed test pattern that `make run` serves.
  void paintTestPattern();
  // Incremented on every pixel change, for tests.
  std::uint64_t generation() const;

  // Puts the desktop back to its start state: one 1920x1080 monitor at (0,0),
  // no failures set, call counts zero, version 10.0, the desktops "Default" and
  // "Winlogon" with "Default" as the input desktop and every thread on it;
  // the input state (virtual_input.h) and the clipboard (virtual_clipboard.h)
  // go back to their start states too.
  void reset();

  // --- Failures and call counts ---
  // After `skip` further calls succeed, the next `times` calls (-1: every one)
  // fail with `error`.
  void failCall(Call call, std::uint32_t error, int skip = 0, int times = -1);
  void clearFailures();
  // Used by the platform layer on every call: counts it and tells whether it
  // must fail, and with which error.
  bool shouldFail(Call call, std::uint32_t& error);
  std::uint64_t callCount(Call call) const;

  // --- Version record ---
  void setVersion(const VersionRecord& version);
  VersionRecord version() const;

  // --- Desktops ---
  // Desktop handles are numbers that are never reused; 1 is the process's
  // initial desktop handle, on "Default", which every thread starts on.
  static constexpr std::uintptr_t kInitialDesktop = 1;
  void addDesktop(const std::string& name);
  bool setInputDesktop(const std::string& name);  // false for an unknown name
  std::string inputDesktop() const;
  std::uintptr_t openInputDesktop();  // a new handle on the input desktop
  bool desktopName(std::uintptr_t handle, std::string& name) const;
  std::uintptr_t threadDesktop(std::uint32_t threadId) const;
  bool setThreadDesktop(std::uint32_t threadId, std::uintptr_t handle);
  // 0, or the Windows error: 6 for an unknown handle, 170 for one in use or the initial one.
  std::uint32_t closeDesktop(std::uintptr_t handle);
  bool threadOnInputDesktop(std::uint32_t threadId) const;
  void forgetThread(std::uint32_t threadId);

 private:
  VirtualDesktop();
  bool onMonitor(std::int32_t x, std::int32_t y) const;
  mutable std::shared_mutex lock_;
  std::vector<MonitorDef> monitors_;
  Area bounds_;
  std::vector<std::uint32_t> pixels_;
  std::uint64_t generation_ = 0;

  struct Failure {
    std::uint32_t error = 0;
    int skip = 0;
    int times = 0;  // -1: forever
  };
  void resetState();
  mutable std::mutex stateLock_;
  Failure failures_[int(Call::kCount)];
  std::uint64_t calls_[int(Call::kCount)] = {};
  VersionRecord version_;
  std::vector<std::string> desktopNames_;
  std::string inputDesktop_;
  std::map<std::uintptr_t, std::string> desktopHandles_;
  std::map<std::uint32_t, std::uintptr_t> threadDesktops_;
  std::uintptr_t nextDesktopHandle_ = kInitialDesktop + 1;
};

}  // namespace kvr::vdesk
