/*
 * Takes a snapshot of the display monitors through a Windows enumeration callback and answers
 * count and area queries from that stored list, without asking Windows again.
 */
#include "MonitorListGrabber.h"

namespace {
BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT rect, LPARAM data) {
  auto* list = reinterpret_cast<std::vector<MonitorInfo>*>(data);
  // Edges become origin and size: left -1920 and right 0 give x -1920, width 1920.
  if (list != nullptr && rect != nullptr)
    list->push_back(MonitorInfo{monitor, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top});
  // TRUE keeps the enumeration going; FALSE would end it at this monitor.
  return TRUE;
}
}  // namespace

MonitorListGrabber::MonitorListGrabber() { enumerate(); }

void MonitorListGrabber::enumerate() {
  // Without this, a repeated enumeration would append every monitor a second time.
  monitors_.clear();
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&monitors_));
}

std::int32_t MonitorListGrabber::monitorCount() { return std::int32_t(monitors_.size()); }

GrabArea& MonitorListGrabber::monitorArea(GrabArea& out, std::int32_t index) {
  out = GrabArea{};
  if (index >= 0 && std::size_t(index) < monitors_.size()) {
    const auto& m = monitors_[std::size_t(index)];
    out = GrabArea{m.x, m.y, m.width, m.height};
  }
  return out;
}

GrabArea& MonitorListGrabber::virtualScreenArea(GrabArea& out) {
  out = GrabArea{};
  const std::int32_t count = monitorCount();
  for (std::int32_t i = 0; i < count; ++i) {
    GrabArea m;
    out = out.united(monitorArea(m, i));
  }
  return out;
}
