/*
 * Holds the simulated desktop that the Windows calls work against: monitors with one shared pixel
 * buffer, named desktops with handles and thread assignments, the reported version, and failures
 * to inject. Two locks split the state: lock_ guards monitors, bounds, pixels and the generation,
 * with shared access for readers, and stateLock_ guards the rest. Drawing clips to the rectangle
 * around all monitors, while reading shows only what lies on a monitor. Changes to the picture
 * raise the generation, by which a reader can notice them.
 */
#include "kvrwin/virtual_desktop.h"

#include <algorithm>
#include <cstring>

#include "kvrwin/metrics.h"
#include "kvrwin/virtual_clipboard.h"
#include "kvrwin/virtual_input.h"

namespace kvr::vdesk {

VirtualDesktop& VirtualDesktop::instance() {
  static VirtualDesktop desk;
  return desk;
}

VirtualDesktop::VirtualDesktop() { reset(); }

// Holds no lock itself, since setMonitors() and resetState() each take their own. The input and
// clipboard singletons are reset along with the desktop.
void VirtualDesktop::reset() {
  setMonitors({MonitorDef{0, 0, 1920, 1080, true, "\\\\.\\DISPLAY1"}});
  resetState();
  VirtualInput::instance().reset();
  VirtualClipboard::instance().reset();
}

void VirtualDesktop::resetState() {
  std::lock_guard guard(stateLock_);
  for (auto& f : failures_) f = Failure{};
  for (auto& c : calls_) c = 0;
  version_ = VersionRecord{};
  desktopNames_ = {"Default", "Winlogon"};
  inputDesktop_ = "Default";
  desktopHandles_.clear();
  // The initial handle must be in the table: threads without an assignment fall back to it.
  // nextDesktopHandle_ is not rewound here.
  desktopHandles_[kInitialDesktop] = "Default";
  threadDesktops_.clear();
}

// Lets skip calls pass, then fails the next times calls; a negative times fails without end and 0
// turns the failure off. With skip 1 and times 2, the first call passes, the second and third fail
// and the fourth passes.
void VirtualDesktop::failCall(Call call, std::uint32_t error, int skip, int times) {
  std::lock_guard guard(stateLock_);
  failures_[int(call)] = Failure{error, std::max(0, skip), times};
}

void VirtualDesktop::clearFailures() {
  std::lock_guard guard(stateLock_);
  for (auto& f : failures_) f = Failure{};
}

bool VirtualDesktop::shouldFail(Call call, std::uint32_t& error) {
  std::lock_guard guard(stateLock_);
  // Every call is counted, failing or not, and clearFailures() leaves the counts alone.
  ++calls_[int(call)];
  Failure& f = failures_[int(call)];
  if (f.times == 0) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  if (f.times > 0) --f.times;
  error = f.error;
  return true;
}

std::uint64_t VirtualDesktop::callCount(Call call) const {
  std::lock_guard guard(stateLock_);
  return calls_[int(call)];
}

void VirtualDesktop::setVersion(const VersionRecord& version) {
  std::lock_guard guard(stateLock_);
  version_ = version;
}

VersionRecord VirtualDesktop::version() const {
  std::lock_guard guard(stateLock_);
  return version_;
}

void VirtualDesktop::addDesktop(const std::string& name) {
  std::lock_guard guard(stateLock_);
  if (std::find(desktopNames_.begin(), desktopNames_.end(), name) == desktopNames_.end())
    desktopNames_.push_back(name);
}

bool VirtualDesktop::setInputDesktop(const std::string& name) {
  std::lock_guard guard(stateLock_);
  if (std::find(desktopNames_.begin(), desktopNames_.end(), name) == desktopNames_.end()) return false;
  inputDesktop_ = name;
  return true;
}

std::string VirtualDesktop::inputDesktop() const {
  std::lock_guard guard(stateLock_);
  return inputDesktop_;
}

std::uintptr_t VirtualDesktop::openInputDesktop() {
  std::lock_guard guard(stateLock_);
  const std::uintptr_t h = nextDesktopHandle_++;
  // The handle keeps the name of the desktop that has input now; a later switch of the input
  // desktop does not change it.
  desktopHandles_[h] = inputDesktop_;
  return h;
}

bool VirtualDesktop::desktopName(std::uintptr_t handle, std::string& name) const {
  std::lock_guard guard(stateLock_);
  auto it = desktopHandles_.find(handle);
  if (it == desktopHandles_.end()) return false;
  name = it->second;
  return true;
}

std::uintptr_t VirtualDesktop::threadDesktop(std::uint32_t threadId) const {
  std::lock_guard guard(stateLock_);
  auto it = threadDesktops_.find(threadId);
  return it == threadDesktops_.end() ? kInitialDesktop : it->second;
}

bool VirtualDesktop::setThreadDesktop(std::uint32_t threadId, std::uintptr_t handle) {
  std::lock_guard guard(stateLock_);
  if (desktopHandles_.count(handle) == 0) return false;
  threadDesktops_[threadId] = handle;
  return true;
}

std::uint32_t VirtualDesktop::closeDesktop(std::uintptr_t handle) {
  std::lock_guard guard(stateLock_);
  if (desktopHandles_.count(handle) == 0) return 6;  // ERROR_INVALID_HANDLE
  if (handle == kInitialDesktop) return 170;       // ERROR_BUSY
  // A handle some thread is assigned to stays open until that thread moves to another one or is
  // forgotten.
  for (const auto& [tid, h] : threadDesktops_)
    if (h == handle) return 170;
  desktopHandles_.erase(handle);
  return 0;
}

bool VirtualDesktop::threadOnInputDesktop(std::uint32_t threadId) const {
  std::lock_guard guard(stateLock_);
  auto it = threadDesktops_.find(threadId);
  const std::uintptr_t h = it == threadDesktops_.end() ? kInitialDesktop : it->second;
  auto name = desktopHandles_.find(h);
  // Names are compared, not handles, because each open gives a new handle to the same desktop. The
  // lookup repeats threadDesktop(), which would take stateLock_ a second time.
  return name != desktopHandles_.end() && name->second == inputDesktop_;
}

void VirtualDesktop::forgetThread(std::uint32_t threadId) {
  std::lock_guard guard(stateLock_);
  // The thread falls back to the initial desktop, and its handle no longer counts as busy.
  threadDesktops_.erase(threadId);
}

void VirtualDesktop::setMonitors(std::vector<MonitorDef> monitors) {
  std::unique_lock guard(lock_);
  monitors_ = std::move(monitors);
  Area b{};
  if (!monitors_.empty()) {
    // The bounds are the smallest rectangle around all monitors, summed in 64 bits so that edges
    // cannot overflow. 1920x1080 at (0, 0) and 1280x1024 at (-1280, 0) give x -1280, width 3200
    // and height 1080.
    std::int64_t l = monitors_[0].x, t = monitors_[0].y;
    std::int64_t r = l + monitors_[0].width, bo = t + monitors_[0].height;
    for (const auto& m : monitors_) {
      l = std::min<std::int64_t>(l, m.x);
      t = std::min<std::int64_t>(t, m.y);
      r = std::max<std::int64_t>(r, std::int64_t(m.x) + m.width);
      bo = std::max<std::int64_t>(bo, std::int64_t(m.y) + m.height);
    }
    b = Area{std::int32_t(l), std::int32_t(t), std::int32_t(r - l), std::int32_t(bo - t)};
  }
  bounds_ = b;
  // Every layout change starts from a black picture, since the row length and the origin of the
  // buffer may have changed.
  pixels_.assign(std::size_t(std::max(0, b.width)) * std::size_t(std::max(0, b.height)), 0u);
  ++generation_;
}

std::vector<MonitorDef> VirtualDesktop::monitors() const {
  std::shared_lock guard(lock_);
  return monitors_;
}

Area VirtualDesktop::virtualScreen() const {
  std::shared_lock guard(lock_);
  return bounds_;
}

// The caller must hold lock_. Right and bottom edges are exclusive. Monitors of unequal size leave
// gaps in the bounds, and a point in a gap is on no monitor.
bool VirtualDesktop::onMonitor(std::int32_t x, std::int32_t y) const {
  for (const auto& m : monitors_) {
    if (x >= m.x && y >= m.y && std::int64_t(x) < std::int64_t(m.x) + m.width &&
        std::int64_t(y) < std::int64_t(m.y) + m.height)
      return true;
  }
  return false;
}

void VirtualDesktop::fillRect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                              std::uint32_t bgrx) {
  std::unique_lock guard(lock_);
  const std::int64_t x0 = std::max<std::int64_t>(x, bounds_.x);
  const std::int64_t y0 = std::max<std::int64_t>(y, bounds_.y);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(x) + w, std::int64_t(bounds_.x) + bounds_.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(y) + h, std::int64_t(bounds_.y) + bounds_.height);
  // An empty, negative or fully clipped rectangle draws nothing and leaves the generation as it
  // was.
  if (x0 >= x1 || y0 >= y1) return;
  for (std::int64_t row = y0; row < y1; ++row) {
    // Buffer rows start at the left edge of the bounds, which may be negative, so the origin is
    // subtracted before indexing.
    std::uint32_t* p = pixels_.data() + std::size_t(row - bounds_.y) * std::size_t(bounds_.width);
    std::fill(p + (x0 - bounds_.x), p + (x1 - bounds_.x), bgrx);
  }
  ++generation_;
}

void VirtualDesktop::setPixel(std::int32_t x, std::int32_t y, std::uint32_t bgrx) { fillRect(x, y, 1, 1, bgrx); }

std::uint32_t VirtualDesktop::pixel(std::int32_t x, std::int32_t y) const {
  std::shared_lock guard(lock_);
  // This check also keeps the index below inside the buffer, as every monitor lies within the
  // bounds.
  if (!onMonitor(x, y)) return 0;
  return pixels_[std::size_t(y - bounds_.y) * std::size_t(bounds_.width) + std::size_t(x - bounds_.x)];
}

// The rectangle may reach beyond the monitors or miss them all; those pixels read as 0. Each pixel
// takes 4 bytes, and bytes between the end of a row and the stride are left untouched.
bool VirtualDesktop::read(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint8_t* dst,
                          std::size_t stride) const {
  if (w < 0 || h < 0 || (w > 0 && h > 0 && dst == nullptr) || stride < std::size_t(w) * 4) return false;
  std::shared_lock guard(lock_);
  // Row by row: clear the row, then copy the span of every monitor it meets.
  for (std::int32_t row = 0; row < h; ++row) {
    std::uint8_t* out = dst + std::size_t(row) * stride;
    std::memset(out, 0, std::size_t(w) * 4);
    const std::int64_t dy = std::int64_t(y) + row;
    for (const auto& m : monitors_) {
      if (dy < m.y || dy >= std::int64_t(m.y) + m.height) continue;
      const std::int64_t x0 = std::max<std::int64_t>(x, m.x);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(x) + w, std::int64_t(m.x) + m.width);
      if (x0 >= x1) continue;
      const std::uint32_t* src =
          pixels_.data() + std::size_t(dy - bounds_.y) * std::size_t(bounds_.width) + std::size_t(x0 - bounds_.x);
      // Where monitors overlap, the same pixels are copied twice from the one buffer, so their
      // order does not matter.
      std::memcpy(out + std::size_t(x0 - x) * 4, src, std::size_t(x1 - x0) * 4);
    }
  }
  return true;
}

// Each fillRect() takes the lock anew, so a reader may see a half-painted pattern, and the
// generation rises once for each bar that is drawn.
void VirtualDesktop::paintTestPattern() {
  const Area b = virtualScreen();
  // Eight vertical colour bars over the upper two thirds, a grey ramp below.
  static const std::uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                        0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  const std::int32_t barsHeight = b.height * 2 / 3;
  for (int i = 0; i < 8; ++i) {
    const std::int32_t x0 = b.x + std::int32_t(std::int64_t(b.width) * i / 8);
    // Each bar ends where the next begins, so rounding leaves no gap: at width 1366 the first two
    // span 0 to 170 and 170 to 341.
    const std::int32_t x1 = b.x + std::int32_t(std::int64_t(b.width) * (i + 1) / 8);
    fillRect(x0, b.y, x1 - x0, barsHeight, bars[i]);
  }
  const std::int32_t steps = 32;
  for (std::int32_t i = 0; i < steps; ++i) {
    const std::int32_t x0 = b.x + std::int32_t(std::int64_t(b.width) * i / steps);
    const std::int32_t x1 = b.x + std::int32_t(std::int64_t(b.width) * (i + 1) / steps);
    // Runs from 0 at the first step to 255 at the last; step 1 gives 255 / 31 = 8.
    const std::uint32_t g = std::uint32_t(i * 255 / (steps - 1));
    fillRect(x0, b.y + barsHeight, x1 - x0, b.height - barsHeight, (g << 16) | (g << 8) | g);
  }
}

std::uint64_t VirtualDesktop::generation() const {
  std::shared_lock guard(lock_);
  return generation_;
}

}  // namespace kvr::vdesk

// Each query takes the lock by itself, so values from separate calls may belong to different
// layouts if the monitors change in between. An index not listed here reads as 0.
int GetSystemMetrics(int index) {
  auto& desk = kvr::vdesk::VirtualDesktop::instance();
  switch (index) {
    case SM_XVIRTUALSCREEN: return desk.virtualScreen().x;
    case SM_YVIRTUALSCREEN: return desk.virtualScreen().y;
    case SM_CXVIRTUALSCREEN: return desk.virtualScreen().width;
    case SM_CYVIRTUALSCREEN: return desk.virtualScreen().height;
    case SM_CMONITORS: return int(desk.monitors().size());
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      // The first monitor marked primary gives the size; without one the answer is 0.
      for (const auto& m : desk.monitors())
        if (m.primary) return index == SM_CXSCREEN ? m.width : m.height;
      return 0;
    }
    case SM_SWAPBUTTON: return kvr::vdesk::VirtualInput::instance().swapButtons() ? 1 : 0;
    default: return 0;
  }
}
