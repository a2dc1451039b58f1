// The 32-bit frame bitmap: a top-down DIB section (bytes blue, green, red, and
// one that carries no colour; stride 4 x width) selected into a memory DC.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "Geometry.h"
#include "windows.h"

// A plain view of 32-bit pixels.
struct ImageView {
  std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  bool owns = false;  // data is ours and freed with array delete

  ImageView() = default;
  ImageView(const ImageView&) = delete;
  ImageView& operator=(const ImageView&) = delete;
  ~ImageView() { release(); }

  // Frees owned data, points at `pixels` (not owned) and zeroes every row.
  void set(std::int32_t w, std::int32_t h, std::uint8_t* pixels);
  void release();
};

class BitmapContext {
 public:
  BitmapContext(std::int32_t width, std::int32_t height);
  BitmapContext(const BitmapContext&) = delete;
  BitmapContext& operator=(const BitmapContext&) = delete;

  // No range check; only valid when size() is not {0, 0}.
  virtual std::uint8_t* pixelAddress(std::int32_t x, std::int32_t y);
  virtual Size size() const;
  virtual ~BitmapContext();

  HDC memoryDC() const { return memoryDC_; }
  const ImageView& view() const { return view_; }
  std::int32_t stride() const { return view_.stride; }

  // Writers (the grabber copying pixels in) hold the exclusive guard; readers
  // (an encoder reading or translating pixels into its own buffer) hold the
  // shared guard only while they touch the pixels, never across a socket write.
  std::shared_lock<std::shared_mutex> sharedGuard() const { return std::shared_lock(pixelLock_); }
  std::unique_lock<std::shared_mutex> exclusiveGuard() const { return std::unique_lock(pixelLock_); }

 private:
  HDC memoryDC_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  BITMAPINFO info_{};
  HGDIOBJ previous_ = nullptr;
  ImageView view_;
  mutable std::shared_mutex pixelLock_;
};

// The frame bitmap is always held through a shared pointer.
std::shared_ptr<BitmapContext> makeBitmap(const Size& size);
