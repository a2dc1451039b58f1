/*
 * Viewer events arrive under the handler's lock and are first offered to a successor, if one has
 * taken over. What stays here goes to the RDP link for grabber type 3, otherwise to Windows
 * through SendInput or the key injector. Pointer code works on differences: each event's mask and
 * position are compared with those of the event before, so the stored values change only after
 * sending. Cut text goes to the clipboard exchange whatever the grabber type.
 */
#include "InputHandler.h"

#include <algorithm>
#include <chrono>

#include "InputDesktop.h"
#include "windows.h"

namespace {

constexpr std::uint32_t kShiftL = 0xFFE1;
constexpr std::uint32_t kShiftR = 0xFFE2;
constexpr std::uint32_t kTab = 0xFF09;
constexpr std::uint32_t kIsoLeftTab = 0xFE20;

constexpr std::int32_t kButton1 = 1, kButton2 = 2, kButton3 = 4, kWheelUp = 8, kWheelDown = 16;
// Windows counts 120 as one full wheel notch, so each wheel press scrolls by a fraction of a
// notch.
constexpr std::int32_t kWheelStep = 25;

// How often a thread checks that it is still on the input desktop.
constexpr std::int64_t kDesktopCheckTicks = 50 * 10000;  // 50 ms

// A monotonic clock: with the wall clock set back, the checks would stop
// until it caught up again.
std::int64_t clockTicks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Holds Shift down for one keystroke (ISO_Left_Tab is Shift+Tab).
class ShiftGuard {
 public:
  explicit ShiftGuard(KeyInjector& injector) : injector_(injector) {}
  // Runs when keyEvent returns, after the Tab has gone in and while the handler's lock is still
  // held. Without a press() it sends nothing.
  ~ShiftGuard() {
    if (pressed_) injector_.injectKey(KeyEvent{kShiftL, KeyEvent::kNoUnicode, false});
  }
  ShiftGuard(const ShiftGuard&) = delete;
  ShiftGuard& operator=(const ShiftGuard&) = delete;
  void press() {
    injector_.injectKey(KeyEvent{kShiftL, KeyEvent::kNoUnicode, true});
    pressed_ = true;
  }

 private:
  KeyInjector& injector_;
  bool pressed_ = false;
};

// Normalised absolute position (0..65535 over the virtual screen) of a
// desktop offset, in 64 bits so that large screens cannot overflow.
std::int32_t normalised(std::int64_t offset, std::int32_t extent) {
  // Offset 960 of 1920 gives (62913600 + 65534) / 1920 = 32801, which scales back to pixel 960
  // when multiplied by 1920 / 65536. The extent must be above zero; injectPointer returns early
  // otherwise.
  const std::int64_t v = (offset * 65535 + 65534) / extent;
  return std::int32_t(std::clamp<std::int64_t>(v, 0, 65535));
}

}  // namespace

InputHandler::InputHandler(const GrabArea& area, std::int32_t grabberType, Links links)
    : area_(area),
      grabberType_(grabberType),
      links_(std::move(links)),
      keyInjector_(std::make_shared<Win32KeyInjector>()),
      lastDesktopCheck_(clockTicks()) {}

template <typename Op>
bool InputHandler::handedOn(std::unique_lock<std::mutex>& guard, Op&& op) {
  // The shared pointer keeps the successor alive while op runs. The guard is released first, so
  // this lock is not held while the successor takes its own; a successor already replaced hands
  // the event on again. On false the guard is still locked and the caller carries on.
  const std::shared_ptr<InputHandler> next = successor_.lock();
  if (!next) return false;
  guard.unlock();
  op(*next);
  return true;
}

void InputHandler::pointerEvent(std::int32_t buttonMask, std::int32_t x, std::int32_t y, const Size& frameSize) {
  std::unique_lock guard(lock_);
  if (handedOn(guard, [&](InputHandler& next) { next.pointerEvent(buttonMask, x, y, frameSize); })) return;
  // The inner max keeps the upper bound from dropping below the lower one, which std::clamp does
  // not allow; an empty frame yields 0.
  x = std::clamp(x, 0, std::max(frameSize.width - 1, 0));
  y = std::clamp(y, 0, std::max(frameSize.height - 1, 0));
  if (grabberType_ == kRdpGrabberType)
    sendRdpPointer(buttonMask, x, y);
  else
    injectPointer(buttonMask, x, y);
  lastButtonMask_ = buttonMask;
  lastX_ = x;
  lastY_ = y;
}

void InputHandler::injectPointer(std::int32_t mask, std::int32_t x, std::int32_t y) {
  followInputDesktop();
  // Only changes count: going from mask 1 to 5 presses button 3 alone, and a button that stays
  // down adds no flag, so a drag is a plain move.
  auto pressed = [&](std::int32_t bits) { return (mask & bits) != 0 && (lastButtonMask_ & bits) == 0; };
  auto released = [&](std::int32_t bits) { return (mask & bits) == 0 && (lastButtonMask_ & bits) != 0; };

  DWORD flags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
  if (pressed(kWheelUp | kWheelDown)) flags |= MOUSEEVENTF_WHEEL;
  // The viewer's first button is always the primary one.
  const bool swapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
  if (pressed(kButton1)) flags |= swapped ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  if (released(kButton1)) flags |= swapped ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  if (pressed(kButton3)) flags |= swapped ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_RIGHTDOWN;
  if (released(kButton3)) flags |= swapped ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_RIGHTUP;
  if (pressed(kButton2)) flags |= MOUSEEVENTF_MIDDLEDOWN;
  if (released(kButton2)) flags |= MOUSEEVENTF_MIDDLEUP;

  const std::int32_t left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const std::int32_t top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const std::int32_t width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const std::int32_t height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // Without a virtual screen there is nowhere to point.
  if (width <= 0 || height <= 0) return;

  // Without a capture area the frame shows the whole virtual screen, whose
  // origin is not (0, 0) when a monitor lies left of or above the primary one.
  const std::int64_t originX = area_.isNone() ? left : area_.x;
  const std::int64_t originY = area_.isNone() ? top : area_.y;
  INPUT input = {};
  input.type = INPUT_MOUSE;
  // Frame position to virtual-screen offset: with left at -1920 and an area at x 100, frame x 20
  // becomes 100 + 20 + 1920 = 2040.
  input.mi.dx = normalised(originX + x - left, width);
  input.mi.dy = normalised(originY + y - top, height);
  // The cast keeps the bits of -25, which Windows reads back as a signed amount. Letting go of a
  // wheel button scrolls nothing.
  input.mi.mouseData = DWORD(pressed(kWheelUp) ? kWheelStep : pressed(kWheelDown) ? -kWheelStep : 0);
  input.mi.dwFlags = flags;
  SendInput(1, &input, int(sizeof(INPUT)));
}

void InputHandler::sendRdpPointer(std::int32_t mask, std::int32_t x, std::int32_t y) {
  if (!links_.rdp) return;
  // The cases follow the old and new masks: 0 to 0 is a hover, 0 to 1 a press, 1 to 1 a drag if
  // the position changed, and 1 to 0 a release. The release sends the old mask, since the new one
  // no longer tells which buttons were down.
  if (mask == 0 && lastButtonMask_ == 0)
    links_.rdp->sendPointer(0, x, y, false);
  else if (mask != 0 && lastButtonMask_ == 0)
    links_.rdp->sendPointer(mask, x, y, true);
  else if (mask != 0) {
    // A change of buttons at the same place sends nothing; a drag does.
    if (x != lastX_ || y != lastY_) links_.rdp->sendPointer(mask, x, y, true);
  } else
    links_.rdp->sendPointer(lastButtonMask_, x, y, false);
}

void InputHandler::statusPointerEvent(std::uint8_t, std::int32_t, std::int32_t, const char*) {}

void InputHandler::keyEvent(bool down, std::uint32_t keysym) {
  std::unique_lock guard(lock_);
  if (handedOn(guard, [&](InputHandler& next) { next.keyEvent(down, keysym); })) return;
  if (grabberType_ == kRdpGrabberType) {
    // RDP keys are not recorded in pressedKeys_, which is why releaseAllKeys has nothing to do for
    // this grabber type.
    if (links_.rdp) links_.rdp->sendKey(keysym, down);
    return;
  }
  followInputDesktop();
  ShiftGuard shift(*keyInjector_);
  if (keysym == kIsoLeftTab) {
    // With a viewer's own Shift already down, the guard must stay out of it, or its destructor
    // would let that Shift go too early.
    if (!pressedKeys_.holds(kShiftL) && !pressedKeys_.holds(kShiftR)) shift.press();
    // Done for key-down and key-up alike, so the release finds the Tab that the press recorded.
    keysym = kTab;
  }
  if (down)
    pressedKeys_.press(*keyInjector_, keysym);
  else
    pressedKeys_.release(*keyInjector_, keysym);
}

void InputHandler::releaseAllKeys() {
  std::unique_lock guard(lock_);
  if (handedOn(guard, [](InputHandler& next) { next.releaseAllKeys(); })) return;
  if (grabberType_ == kRdpGrabberType) return;
  pressedKeys_.releaseAll(*keyInjector_);
}

void InputHandler::clientCutText(std::string_view text) {
  std::unique_lock guard(lock_);
  if (handedOn(guard, [&](InputHandler& next) { next.clientCutText(text); })) return;
  clipboard_.clientCutText(text);
}

void InputHandler::pollClipboard(CutTextPeers& peers) {
  std::lock_guard guard(lock_);
  // The peers are called with the lock held, and the mutex is not recursive: they must not call
  // back into this handler on the same thread.
  clipboard_.poll(peers);
}

void InputHandler::clientGone() {
  std::unique_lock guard(lock_);
  if (handedOn(guard, [](InputHandler& next) { next.clientGone(); })) return;
  clipboard_.clientGone();
}

void InputHandler::setViewOnly(bool viewOnly) {
  std::lock_guard guard(lock_);
  if (links_.setViewOnly) links_.setViewOnly(viewOnly);
}

void InputHandler::takePressedKeysFrom(InputHandler& previous) {
  // Taking over from itself would lock one mutex twice.
  if (&previous == this) return;
  // Locks both handlers together without risk of deadlock, so no event can slip in between moving
  // the keys and naming the successor.
  std::scoped_lock guard(previous.lock_, lock_);
  pressedKeys_.takeOver(previous.pressedKeys_);
  // A button held across the change is released by the next event without it.
  lastButtonMask_ = previous.lastButtonMask_;
  lastX_ = previous.lastX_;
  lastY_ = previous.lastY_;
  // A handler not owned by a shared_ptr yields an empty pointer here, and the previous one then
  // goes on handling its events itself.
  previous.successor_ = weak_from_this();
}

void InputHandler::followInputDesktop() {
  const std::int64_t now = clockTicks();
  const std::int64_t since = now - lastDesktopCheck_;
  // Pointer moves come in bursts, so most of them skip the desktop query. The constructor starts
  // the clock, so the first check comes at least 50 ms after creation.
  if (since < kDesktopCheckTicks) return;
  if (!isInputDesktopCurrent()) switchToInputDesktop();
  lastDesktopCheck_ = now;
}
