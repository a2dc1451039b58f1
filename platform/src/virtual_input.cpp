/*
 * Simulates the keyboard and mouse of a virtual desktop in one process-wide object. An event
 * enters through keyEvent or mouseEvent, is logged as received, updates the held keys, typed text
 * or pointer under lock_, and then goes to the reactions module if reactions are on.
 * VirtualDesktop is queried before lock_ is taken and reactions run after it is released, so
 * neither is called with the lock held. Helpers ending in Locked expect the caller to hold lock_.
 */
#include "kvrwin/virtual_input.h"

#include <algorithm>
#include <cstdio>

#include "desktop_reactions.h"
#include "keyboard_layouts.h"
#include "kvrwin/input.h"
#include "kvrwin/virtual_desktop.h"

namespace kvr::vdesk {

namespace {
// Output longer than 95 characters is cut, because snprintf stops at the buffer size and still
// terminates the text.
std::string format(const char* fmt, auto... args) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Dividing by 65536 keeps the result inside the extent: with origin 0 and extent 1920, 32768 gives
// 960 and 65535 gives 1919. The product is 64-bit because large extents would overflow 32 bits.
std::int32_t scaleAbsolute(std::int32_t normalised, std::int32_t origin, std::int32_t extent) {
  // 0..65535 spans the whole extent, as on Windows.
  const std::int64_t v = std::int64_t(std::clamp(normalised, 0, 65535)) * std::max(extent, 0) / 65536;
  return std::int32_t(origin + v);
}
}  // namespace

// Wheel data is shown signed, so 0xFFFFFF88 prints as -120. A Unicode event returns early and
// shows neither vk nor the ext and scan suffixes.
std::string describe(const InputRecord& r) {
  if (r.kind == InputRecord::Kind::Mouse)
    return format("mouse %d,%d data %d flags 0x%x", r.dx, r.dy, std::int32_t(r.mouseData), r.flags);
  const char* updown = (r.flags & KEYEVENTF_KEYUP) ? "up" : "down";
  if (r.flags & KEYEVENTF_UNICODE) return format("unicode 0x%x %s", unsigned(r.scan), updown);
  std::string s = format("key 0x%02x %s", unsigned(r.vk), updown);
  if (r.flags & KEYEVENTF_EXTENDEDKEY) s += " ext";
  if (r.flags & KEYEVENTF_SCANCODE) s += format(" scan 0x%x", unsigned(r.scan));
  return s;
}

std::vector<std::string> describe(const std::vector<InputRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(describe(r));
  return out;
}

VirtualInput& VirtualInput::instance() {
  static VirtualInput input;
  return input;
}

// Must not touch the VirtualDesktop: its construction resets this one.
VirtualInput::VirtualInput() { reset(); }

// The constructor calls this, so reactions::reset() can run while instance() is still building the
// object and must not call instance() itself.
void VirtualInput::reset() {
  {
    std::lock_guard guard(lock_);
    log_.clear();
    keys_.fill(false);
    pointer_ = {};
    swap_ = false;
    layout_ = Layout::US;
    reactions_ = true;
    typed_.clear();
  }
  reactions::reset();
}

// A generic modifier counts as down if it or either sided key is down, but not the reverse:
// VK_SHIFT alone does not make VK_LSHIFT down.
bool VirtualInput::keyDownLocked(std::uint8_t vk) const {
  switch (vk) {
    case VK_SHIFT: return keys_[VK_SHIFT] || keys_[VK_LSHIFT] || keys_[VK_RSHIFT];
    case VK_CONTROL: return keys_[VK_CONTROL] || keys_[VK_LCONTROL] || keys_[VK_RCONTROL];
    case VK_MENU: return keys_[VK_MENU] || keys_[VK_LMENU] || keys_[VK_RMENU];
    default: return keys_[vk];
  }
}

char16_t VirtualInput::typedCharLocked(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) const {
  if (flags & KEYEVENTF_KEYUP) return 0;
  // The scan field holds one UTF-16 unit here, so a character outside the basic plane takes two
  // events.
  if (flags & KEYEVENTF_UNICODE) return char16_t(scan);
  switch (vk) {
    case VK_BACK: return u'\b';
    case VK_RETURN: return u'\n';
    case VK_TAB: return u'\t';
    default: break;
  }
  std::uint8_t shift = 0;
  if (keyDownLocked(VK_SHIFT)) shift |= kShiftBit;
  if (keyDownLocked(VK_CONTROL)) shift |= kCtrlBit;
  if (keyDownLocked(VK_MENU)) shift |= kAltBit;
  return charForKey(layout_, std::uint8_t(vk), shift);
}

void VirtualInput::keyEvent(InputRecord::Source source, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags,
                            std::uint32_t time, std::uintptr_t extraInfo) {
  char16_t typed = 0;
  bool react = false;
  {
    std::lock_guard guard(lock_);
    InputRecord r;
    r.kind = InputRecord::Kind::Key;
    r.source = source;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    r.time = time;
    r.extraInfo = extraInfo;
    // Logged before vk is replaced below, so the log keeps the caller's own values.
    log_.push_back(r);
    // A scan-code event ignores the vk passed in and looks it up in the current layout; the
    // Unicode flag takes precedence.
    if ((flags & (KEYEVENTF_UNICODE | KEYEVENTF_SCANCODE)) == KEYEVENTF_SCANCODE)
      vk = keyForScan(layout_, scan, false);
    // Runs before keys_ changes, so the modifiers seen are those set by earlier events.
    typed = typedCharLocked(vk, scan, flags);
    // Unicode events press no key. The mask keeps the index within 0 to 255.
    if (!(flags & KEYEVENTF_UNICODE)) keys_[vk & 0xFF] = !(flags & KEYEVENTF_KEYUP);
    if (typed == u'\b') {
      // Backspace removes one UTF-16 unit and does nothing on empty text, yet it is still passed
      // to the reactions.
      if (!typed_.empty()) typed_.pop_back();
    } else if (typed != 0) {
      typed_.push_back(typed);
    }
    react = reactions_ && typed != 0;
  }
  if (react) reactions::type(typed);
}

void VirtualInput::mouseEvent(std::int32_t dx, std::int32_t dy, std::uint32_t mouseData, std::uint32_t flags,
                              std::uint32_t time, std::uintptr_t extraInfo) {
  // Geometry first: the desktop has its own lock, never taken inside ours.
  auto& desk = VirtualDesktop::instance();
  const Area screen = desk.virtualScreen();
  // Without a monitor marked primary, the whole virtual screen serves as the primary area.
  Area primary = screen;
  for (const auto& m : desk.monitors())
    if (m.primary) primary = Area{m.x, m.y, m.width, m.height};

  PointerPosition where;
  bool moved = false, held = false, primaryPress = false, react = false;
  {
    std::lock_guard guard(lock_);
    InputRecord r;
    r.kind = InputRecord::Kind::Mouse;
    r.dx = dx;
    r.dy = dy;
    r.mouseData = mouseData;
    r.flags = flags;
    r.time = time;
    r.extraInfo = extraInfo;
    log_.push_back(r);
    if (flags & MOUSEEVENTF_MOVE) {
      PointerPosition p = pointer_;
      if (flags & MOUSEEVENTF_ABSOLUTE) {
        const Area& a = (flags & MOUSEEVENTF_VIRTUALDESK) ? screen : primary;
        p = {scaleAbsolute(dx, a.x, a.width), scaleAbsolute(dy, a.y, a.height)};
      } else {
        p = {std::int32_t(std::int64_t(p.x) + dx), std::int32_t(std::int64_t(p.y) + dy)};
      }
      // std::clamp needs its lower bound not to exceed the upper, so an empty screen skips it. A
      // screen at x 0 with width 1920 allows 0 to 1919.
      if (screen.width > 0 && screen.height > 0) {
        p.x = std::clamp(p.x, screen.x, screen.x + screen.width - 1);
        p.y = std::clamp(p.y, screen.y, screen.y + screen.height - 1);
      }
      moved = true;
      pointer_ = p;
    }
    // The flags name the physical buttons; with swapped buttons the right one
    // is the primary button.
    if (flags & MOUSEEVENTF_LEFTDOWN) keys_[VK_LBUTTON] = true;
    if (flags & MOUSEEVENTF_LEFTUP) keys_[VK_LBUTTON] = false;
    if (flags & MOUSEEVENTF_RIGHTDOWN) keys_[VK_RBUTTON] = true;
    if (flags & MOUSEEVENTF_RIGHTUP) keys_[VK_RBUTTON] = false;
    if (flags & MOUSEEVENTF_MIDDLEDOWN) keys_[VK_MBUTTON] = true;
    if (flags & MOUSEEVENTF_MIDDLEUP) keys_[VK_MBUTTON] = false;
    // keys_ keeps the physical buttons; swapping only decides which press counts as a click.
    primaryPress = flags & (swap_ ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN);
    // Taken after the updates above, so releasing the last held button already reports false.
    held = keys_[VK_LBUTTON] || keys_[VK_RBUTTON] || keys_[VK_MBUTTON];
    where = pointer_;
    react = reactions_;
  }
  if (!react) return;
  // The click comes before the pointer report and uses the position after any move in the same
  // event.
  if (primaryPress) reactions::click(where);
  if (moved || (flags & (MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP | MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP |
                         MOUSEEVENTF_MIDDLEDOWN | MOUSEEVENTF_MIDDLEUP)))
    reactions::movePointer(where, held);
}

std::vector<InputRecord> VirtualInput::log() const {
  std::lock_guard guard(lock_);
  return log_;
}

std::size_t VirtualInput::logSize() const {
  std::lock_guard guard(lock_);
  return log_.size();
}

void VirtualInput::clearLog() {
  std::lock_guard guard(lock_);
  log_.clear();
}

bool VirtualInput::keyDown(std::uint8_t vk) const {
  std::lock_guard guard(lock_);
  return keyDownLocked(vk);
}

// Sets the state directly: no log entry, typed text or reaction results.
void VirtualInput::setKeyDown(std::uint8_t vk, bool down) {
  std::lock_guard guard(lock_);
  keys_[vk] = down;
}

PointerPosition VirtualInput::pointer() const {
  std::lock_guard guard(lock_);
  return pointer_;
}

void VirtualInput::setSwapButtons(bool swap) {
  std::lock_guard guard(lock_);
  swap_ = swap;
}

bool VirtualInput::swapButtons() const {
  std::lock_guard guard(lock_);
  return swap_;
}

void VirtualInput::setLayout(Layout layout) {
  std::lock_guard guard(lock_);
  layout_ = layout;
}

Layout VirtualInput::layout() const {
  std::lock_guard guard(lock_);
  return layout_;
}

void VirtualInput::setReactions(bool on) {
  std::lock_guard guard(lock_);
  reactions_ = on;
}

bool VirtualInput::reactions() const {
  std::lock_guard guard(lock_);
  return reactions_;
}

// Collected even while reactions are off, with backspaces already applied.
std::u16string VirtualInput::typedText() const {
  std::lock_guard guard(lock_);
  return typed_;
}

}  // namespace kvr::vdesk
