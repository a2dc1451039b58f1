// The viewer's picture of the remote desktop: pixels kept byte for byte in the
// client's pixel format, plus the colour map for colour-mapped formats.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "rfb_wire.h"

namespace kvrtest::rfb {

class FrameBuffer {
 public:
  static constexpr int64_t kMaxPixels = int64_t(1) << 26;

  FrameBuffer() = default;
  FrameBuffer(int w, int h, const PixelFormat& pf) { reset(w, h, pf); }

  // New size and format; every pixel becomes 0.
  void reset(int w, int h, const PixelFormat& pf);
  // New size, same format (contents cleared); used for desktop-size changes.
  void resize(int w, int h) { reset(w, h, format_); }
  // New format; the pixels are cleared (nothing is converted).
  void setFormat(const PixelFormat& pf) { reset(width_, height_, pf); }

  int width() const { return width_; }
  int height() const { return height_; }
  const PixelFormat& format() const { return format_; }
  int bytesPerPixel() const { return format_.bytesPerPixel(); }
  int stride() const { return width_ * bytesPerPixel(); }
  const Bytes& bytes() const { return pixels_; }
  uint8_t* at(int x, int y) { return pixels_.data() + size_t(y) * stride() + size_t(x) * bytesPerPixel(); }
  const uint8_t* at(int x, int y) const {
    return pixels_.data() + size_t(y) * stride() + size_t(x) * bytesPerPixel();
  }

  uint32_t pixel(int x, int y) const { return format_.load(at(x, y)); }
  void setPixel(int x, int y, uint32_t v) { format_.store(at(x, y), v); }
  // Writes `pixelBytes` (one stored pixel) over a rectangle; checks the bounds.
  void fill(int x, int y, int w, int h, const uint8_t* pixelBytes);
  void fillValue(int x, int y, int w, int h, uint32_t v);
  // Copies w x h stored pixels, rows of `srcStride` bytes, to (x, y).
  void blit(int x, int y, int w, int h, const uint8_t* src, size_t srcStride);
  // CopyRect: overlapping areas are handled.
  void copy(int srcX, int srcY, int x, int y, int w, int h);
  // Throws ProtocolError unless the rectangle lies inside the frame buffer.
  void checkRect(int x, int y, int w, int h, const char* what) const;

  // 0x00RRGGBB of one pixel: true-colour channels scaled to 8 bits, colour-map
  // entries by the high byte of their 16-bit values.
  uint32_t rgb(int x, int y) const;
  uint32_t toRgb(uint32_t pixel) const;
  // Every pixel as 0x00RRGGBB, row after row.
  std::vector<uint32_t> rgbImage() const;

  // Colour map (SetColourMapEntries): entries of 16-bit red, green, blue.
  void setColours(uint16_t first, const std::vector<std::array<uint16_t, 3>>& colours);
  const std::vector<std::array<uint16_t, 3>>& colourMap() const { return colourMap_; }

 private:
  int width_ = 0, height_ = 0;
  PixelFormat format_;
  Bytes pixels_;
  std::vector<std::array<uint16_t, 3>> colourMap_;
};

}  // namespace kvrtest::rfb
