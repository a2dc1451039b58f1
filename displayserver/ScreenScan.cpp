#include "ScreenScan.h"

#include <iostream>
#include <stdexcept>

#include "kvrwin/virtual_desktop.h"
#include "windows.h"

InterimPatternScan::InterimPatternScan(MarkRect markRect) : markRect_(std::move(markRect)) {}

std::int32_t InterimPatternScan::init(const GrabArea& requested, std::int32_t type) {
  if (!haveGrabber_) {
    haveGrabber_ = true;
    type_ = type;
    // The built-in desktop shows its test pattern to whoever connects.
    kvr::vdesk::VirtualDesktop::instance().paintTestPattern();
  }
  GrabArea area = requested;
  if (area.isNone()) {
    // An RDP-fed capture knows no monitor before its session delivers one.
    if (type_ == 3)
      area = GrabArea{};
    else
      area = GrabArea{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                      GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
  // RFB describes a frame buffer in 16-bit sizes; a larger area cannot be served.
  if (area.width <= 0 || area.height <= 0 || area.width > 65535 || area.height > 65535) {
    std::cerr << "Error: Can't get grabbing rectangle" << std::endl;
    return 16;
  }
  if (area.width != area_.width || area.height != area_.height || frame_.empty()) {
    try {
      std::vector<std::uint8_t> frame(std::size_t(area.width) * std::size_t(area.height) * 4, 0);
      frame_.swap(frame);
    } catch (const std::exception&) {  // bad_alloc, or more than a vector can hold
      std::cerr << "Error: Can't get grabbing rectangle" << std::endl;
      return 16;
    }
    grabbedGeneration_ = 0;
  }
  area_ = area;
  return 0;
}

void InterimPatternScan::grabFull() {
  auto& desk = kvr::vdesk::VirtualDesktop::instance();
  grabbedGeneration_ = desk.generation();
  desk.read(area_.x, area_.y, area_.width, area_.height, frame_.data(), std::size_t(area_.width) * 4);
}

void InterimPatternScan::refreshAll() {
  if (!hasFrame()) return;
  grabFull();
  markRect_(0, 0, area_.width, area_.height);
}

void InterimPatternScan::update() {
  // The built-in desktop tells that something changed, not where: grab it all.
  if (!hasFrame() || kvr::vdesk::VirtualDesktop::instance().generation() == grabbedGeneration_) return;
  refreshAll();
}
