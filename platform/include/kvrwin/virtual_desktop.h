// The built-in virtual desktop: what only Windows has (monitors, screen pixels,
// and later input, clipboard and desktops) held in memory for the process.
// Tests drive it through this interface; `make run` serves its test pattern.
#pragma once
#include <cstdint>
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

  // Puts the desktop back to its start state: one 1920x1080 monitor at (0,0).
  void reset();

 private:
  VirtualDesktop();
  bool onMonitor(std::int32_t x, std::int32_t y) const;
  mutable std::shared_mutex lock_;
  std::vector<MonitorDef> monitors_;
  Area bounds_;
  std::vector<std::uint32_t> pixels_;
  std::uint64_t generation_ = 0;
};

}  // namespace kvr::vdesk
