// Base of the desktop grabber: the monitor list, enumerated once at construction.
#pragma once
#include <vector>

#include "Grabber.h"
#include "windows.h"

// One monitor in virtual-screen coordinates, where x and y are negative left of or above the
// primary monitor.
struct MonitorInfo {
  HMONITOR handle = nullptr;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class MonitorListGrabber : public Grabber {
 public:
  MonitorListGrabber();
  std::int32_t monitorCount() override;
  GrabArea& monitorArea(GrabArea& out, std::int32_t index) override;
  GrabArea& virtualScreenArea(GrabArea& out) override;
  const std::vector<MonitorInfo>& monitors() const { return monitors_; }

 protected:
  // Rebuilds the list in place, so indexes and references into monitors() do not survive a call.
  void enumerate();

 private:
  std::vector<MonitorInfo> monitors_;
};
