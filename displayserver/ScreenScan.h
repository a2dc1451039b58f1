// The screen scan as the server object drives it: it owns the capture and the
// frame bitmap that serves as the library's frame buffer, and marks what
// changed. InterimPatternScan is the stand-in used until the capture library
// provides the grabbers: it copies the built-in desktop into a bitmap in memory.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Geometry.h"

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
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
  virtual GrabArea area() const = 0;
  virtual void refreshAll() = 0;    // grab the whole area and mark it
  virtual void update() = 0;        // grab the changes and mark them
  virtual void resetGrabber() = 0;  // the grabber's idle / pre-change reset
};

class InterimPatternScan final : public ScreenScan {
 public:
  explicit InterimPatternScan(MarkRect markRect);
  std::int32_t init(const GrabArea& area, std::int32_t type) override;
  bool hasFrame() const override { return !frame_.empty(); }
  std::uint8_t* framebuffer() override { return frame_.empty() ? nullptr : frame_.data(); }
  std::int32_t width() const override { return area_.width; }
  std::int32_t height() const override { return area_.height; }
  GrabArea area() const override { return area_; }
  void refreshAll() override;
  void update() override;
  void resetGrabber() override {}

 private:
  void grabFull();
  MarkRect markRect_;
  bool haveGrabber_ = false;
  std::int32_t type_ = 0;
  GrabArea area_{};
  std::vector<std::uint8_t> frame_;
  std::uint64_t grabbedGeneration_ = 0;
};
