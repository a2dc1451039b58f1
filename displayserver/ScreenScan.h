// The screen scan as the server object drives it: it owns the capture and the
// frame bitmap that serves as the library's frame buffer, and marks what
// changed. qm::Scan is the one over the capture library's grabbers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "BitmapContext_w32.h"
#include "Geometry.h"
#include "Grabber.h"

class ScreenScan {
 public:
  using MarkRect = std::function<void(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2)>;
  virtual ~ScreenScan() = default;
  // Sets up capture of `area` (all zero: the whole virtual screen) with the
  // grabber type; 0, or 16 when no area can be captured. A failed set-up keeps
  // the previous area and bitmap.
  virtual std::int32_t init(const GrabArea& area, std::int32_t type) = 0;
  virtual bool hasFrame() const = 0;
  virtual std::uint8_t* framebuffer() = 0;  // pixel (0, 0), BGRX rows of 4 x width
  // The frame bitmap itself: its reader-writer guard separates the grabber
  // writing pixels from the encoders reading them.
  virtual std::shared_ptr<BitmapContext> frame() const = 0;
  // The frame bitmap's reader-writer lock, for the screen record; null
  // without a bitmap.
  virtual std::shared_mutex* pixelLock() const = 0;
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
  virtual GrabArea area() const = 0;
  virtual std::int32_t grabFull() = 0;  // grab the whole area, mark nothing; 0 or 16
  virtual void refreshAll() = 0;    // grab the whole area and mark it
  virtual void update() = 0;        // grab the changes and mark them
  virtual void resetGrabber() = 0;  // the grabber's idle / pre-change reset
};

namespace qm {

class Scan final : public ScreenScan {
 public:
  static constexpr std::int32_t kSetupFailed = 16;
  // RFB gives the frame-buffer size in 16 bits.
  static constexpr std::int32_t kMaxExtent = 65535;

  explicit Scan(MarkRect markRect);
  ~Scan() override;
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  std::int32_t init(const GrabArea& area, std::int32_t type) override;
  std::int32_t setup(const GrabArea& area, std::int32_t type, ChangeCallback changeCallback);
  bool hasFrame() const override { return grabber_ != nullptr && frame_ != nullptr; }
  std::uint8_t* framebuffer() override;
  std::shared_ptr<BitmapContext> frame() const override { return frame_; }
  std::shared_mutex* pixelLock() const override;
  std::int32_t width() const override { return area_.width; }
  std::int32_t height() const override { return area_.height; }
  GrabArea area() const override { return area_; }
  std::int32_t grabFull() override;
  void refreshAll() override;
  void update() override;
  void resetGrabber() override;

  // Null before the first successful set-up.
  Grabber* grabber() const { return grabber_.get(); }

 private:
  MarkRect markRect_;
  std::unique_ptr<Grabber> grabber_;
  std::shared_ptr<BitmapContext> frame_;
  GrabArea area_{};
  kvr::RectList changes_;  // kept between passes: no allocation per scan
};

}  // namespace qm
