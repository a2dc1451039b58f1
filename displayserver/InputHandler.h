// Turns the viewers' pointer and key events into Windows input on the captured
// desktop (or into RDP input when the server is an RDP client), and holds the
// clipboard exchange. One handler is current at a time; the server object
// makes a new one at start-up and at every change of the capture area.
//
// The operations take plain values; the screen hooks unpack the RFB records
// and call them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "Clipboard.h"
#include "Geometry.h"
#include "KeyInjector.h"

// The RDP session's input (grabber type 3).
class RdpInput {
 public:
  virtual ~RdpInput() = default;
  virtual void sendPointer(std::int32_t buttonMask, std::int32_t x, std::int32_t y, bool down) = 0;
  virtual void sendKey(std::uint32_t keysym, bool down) = 0;
};

class InputHandler : public std::enable_shared_from_this<InputHandler> {
 public:
  static constexpr std::int32_t kRdpGrabberType = 3;

  // What the handler reaches outside itself.
  struct Links {
    // The server object's view-only switch; the flag lives there, so that a
    // new handler never turns it off.
    std::function<void(bool)> setViewOnly;
    // Where input goes with grabber type 3.
    std::shared_ptr<RdpInput> rdp;
  };

  InputHandler(const GrabArea& area, std::int32_t grabberType, Links links = {});
  virtual ~InputHandler() = default;
  InputHandler(const InputHandler&) = delete;
  InputHandler& operator=(const InputHandler&) = delete;

  // x and y are clipped to the frame buffer (frameSize) before use.
  virtual void pointerEvent(std::int32_t buttonMask, std::int32_t x, std::int32_t y, const Size& frameSize);
  // Status-pointer events carry nothing to inject.
  virtual void statusPointerEvent(std::uint8_t flags, std::int32_t x, std::int32_t y, const char* text);
  virtual void keyEvent(bool down, std::uint32_t keysym);
  // Releases every key pressed through this handler.
  virtual void releaseAllKeys();
  // The whole cut text as it came from the wire (its length is unsigned there).
  virtual void clientCutText(std::string_view text);
  virtual void pollClipboard(CutTextPeers& peers);
  virtual void clientGone();
  virtual void setViewOnly(bool viewOnly);

  // A handler that replaces `previous` takes over the keys it holds down and
  // the buttons of its last pointer event, so that their releases still reach
  // the desktop. A viewer's event that reaches `previous` afterwards (its hook
  // found it just before the change) goes on to this handler when it is
  // shared-owned.
  void takePressedKeysFrom(InputHandler& previous);

 private:
  // With a handler that took over from this one, runs `op` on it after
  // releasing `guard` (this handler's lock) and returns true.
  template <typename Op>
  bool handedOn(std::unique_lock<std::mutex>& guard, Op&& op);

  void injectPointer(std::int32_t buttonMask, std::int32_t x, std::int32_t y);
  void sendRdpPointer(std::int32_t buttonMask, std::int32_t x, std::int32_t y);
  void followInputDesktop();

  const GrabArea area_;
  const std::int32_t grabberType_;
  const Links links_;
  std::int32_t lastButtonMask_ = 0;
  std::int32_t lastX_ = -1;
  std::int32_t lastY_ = -1;
  PressedKeys pressedKeys_;
  std::shared_ptr<KeyInjector> keyInjector_;
  std::int64_t lastDesktopCheck_;  // 100-ns ticks of a monotonic clock
  ClipboardExchange clipboard_;
  std::weak_ptr<InputHandler> successor_;
  // Hooks arrive on every viewer's input thread, the clipboard poll on the
  // main thread: each operation holds the lock for its whole run.
  std::mutex lock_;
};
