// What the server object hands viewers' events to. InterimDroppingInputSink
// is the stand-in used until input injection exists: it takes every event and
// injects nothing.
#pragma once
#include <atomic>
#include <cstdint>

#include "Geometry.h"
#include "rfb.h"

// The events keep their LibVNCServer client pointer here, while the clipboard poll takes the whole
// screen because its text is not tied to one viewer. Every operation is pure virtual, so an
// implementation must provide them all.
class InputSink {
 public:
  // Lets an implementation be destroyed through a pointer to this base.
  virtual ~InputSink() = default;
  virtual void pointerEvent(std::int32_t buttonMask, std::int32_t x, std::int32_t y, rfbClientPtr cl) = 0;
  virtual void statusPointerEvent(std::uint8_t flags, std::int32_t x, std::int32_t y, rfbClientPtr cl,
                                  const char* text) = 0;
  virtual void keyEvent(bool down, std::uint32_t keysym, rfbClientPtr cl) = 0;
  virtual void releaseAllKeys(rfbClientPtr cl) = 0;
  virtual void clientCutText(const char* text, std::int32_t length, rfbClientPtr cl) = 0;
  virtual void pollClipboard(rfbScreenInfoPtr screen) = 0;
  virtual void clientGone(rfbClientPtr cl) = 0;
  virtual void setViewOnly(bool viewOnly) = 0;
};

class InterimDroppingInputSink final : public InputSink {
 public:
  // The area is copied, so the caller's object need not outlive the sink.
  InterimDroppingInputSink(const GrabArea& area, std::int32_t grabberType) : area_(area), type_(grabberType) {}
  void pointerEvent(std::int32_t, std::int32_t, std::int32_t, rfbClientPtr) override {}
  void statusPointerEvent(std::uint8_t, std::int32_t, std::int32_t, rfbClientPtr, const char*) override {}
  void keyEvent(bool, std::uint32_t, rfbClientPtr) override {}
  // No key was ever pressed through this sink, so none can be left held down.
  void releaseAllKeys(rfbClientPtr) override {}
  void clientCutText(const char*, std::int32_t, rfbClientPtr) override {}
  // Leaves the clipboard unread, so no cut text reaches the viewers from here.
  void pollClipboard(rfbScreenInfoPtr) override {}
  void clientGone(rfbClientPtr) override {}
  void setViewOnly(bool) override {}

 private:
  GrabArea area_;
  std::int32_t type_;
};
