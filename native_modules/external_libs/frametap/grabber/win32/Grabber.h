// The capture interface the display server drives, and its factory.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "BitmapContext_w32.h"
#include "Geometry.h"

using ChangeCallback = std::function<void(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                          std::int32_t flags)>;
using PostGrabCallback = std::function<void()>;
using MonitorsCallback = std::function<void(const kvr::Rect* monitors, unsigned count)>;

// Rectangles reported by grabFull and grabChanges are relative to the origin
// and clipped to the frame bitmap; the grab area is always
// {origin.x, origin.y, bitmap width, bitmap height}.
class Grabber {
 public:
  virtual ~Grabber() = default;
  virtual std::int32_t initStatus() = 0;  // 0 = ready
  virtual void stop() = 0;
  virtual std::int32_t monitorCount() = 0;
  // All zero when the index is out of range.
  virtual GrabArea& monitorArea(GrabArea& out, std::int32_t index) = 0;
  // Union of all monitors; all zero without monitors.
  virtual GrabArea& virtualScreenArea(GrabArea& out) = 0;
  virtual std::int32_t setOption(bool) { return 0; }
  virtual void grabFull(kvr::RectList& out, const Point&, const std::shared_ptr<BitmapContext>&) { out.clear(); }
  virtual std::int32_t paintMonitors(GrabArea area, const ImageView& view) = 0;
  virtual void setChangeCallback(ChangeCallback) {}
  virtual void setPostGrabCallback(PostGrabCallback) {}
  virtual void setMonitorsCallback(MonitorsCallback) {}
  virtual void emitMonitors() {}
  virtual void beginGrab() {}
  virtual void reserved14() {}
  virtual void reset() {}
  virtual void grabChanges(kvr::RectList& out, const Point&, const std::shared_ptr<BitmapContext>&) { out.clear(); }
  virtual void createBitmap(std::shared_ptr<BitmapContext>& out, const Size&) { out.reset(); }
};

// Types 1 and 2: the Windows desktop grabber. Type 3 (fed by an RDP session)
// and any other type: nullptr. The caller owns the result.
Grabber* createGrabber(std::int32_t type);
