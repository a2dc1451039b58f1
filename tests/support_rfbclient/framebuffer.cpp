/*
 * Keeps the picture as one packed array of stored pixels, with no gap between rows, so an address
 * follows from width and pixel size alone. Size, format and array change together in reset;
 * painting checks its rectangle before it touches a byte, then works row by row. Reading back
 * loads a value in the client's format and turns it into RGB, through the colour map if the format
 * has one. That map survives a reset.
 */
#include "framebuffer.h"

#include <cstring>
#include <string>

namespace kvrtest::rfb {

// All checks come before the first assignment, so a refused size or format leaves the old picture
// intact.
void FrameBuffer::reset(int w, int h, const PixelFormat& pf) {
  if (w < 0 || h < 0) throw ProtocolError("negative frame-buffer size");
  // Far beyond any desktop a test serves; refusing it keeps a broken size
  // field from asking the model for gigabytes.
  if (int64_t(w) * h > kMaxPixels)
    throw ProtocolError("frame buffer of " + std::to_string(w) + "x" + std::to_string(h) + " is too large");
  if (pf.bitsPerPixel != 8 && pf.bitsPerPixel != 16 && pf.bitsPerPixel != 24 && pf.bitsPerPixel != 32)
    throw ProtocolError("unsupported bits per pixel " + std::to_string(pf.bitsPerPixel));
  width_ = w;
  height_ = h;
  format_ = pf;
  pixels_.assign(size_t(w) * h * pf.bytesPerPixel(), 0);
}

void FrameBuffer::checkRect(int x, int y, int w, int h, const char* what) const {
  // An empty rectangle may sit on the far edge: x equal to the width passes when w is 0.
  if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > width_ || y + h > height_)
    throw ProtocolError(std::string(what) + ": rectangle " + std::to_string(w) + "x" + std::to_string(h) +
                        "+" + std::to_string(x) + "+" + std::to_string(y) + " outside the " +
                        std::to_string(width_) + "x" + std::to_string(height_) + " frame buffer");
}

void FrameBuffer::fill(int x, int y, int w, int h, const uint8_t* pixelBytes) {
  checkRect(x, y, w, h, "fill");
  const int bpp = bytesPerPixel();
  for (int r = 0; r < h; ++r) {
    uint8_t* d = at(x, y + r);
    for (int c = 0; c < w; ++c) std::memcpy(d + c * bpp, pixelBytes, bpp);
  }
}

void FrameBuffer::fillValue(int x, int y, int w, int h, uint32_t v) {
  // Four bytes are enough, since reset admits at most 32 bits per pixel.
  uint8_t tmp[4];
  format_.store(tmp, v);
  fill(x, y, w, h, tmp);
}

// With a srcStride larger than the painted row, the surplus bytes of each source row are skipped.
void FrameBuffer::blit(int x, int y, int w, int h, const uint8_t* src, size_t srcStride) {
  checkRect(x, y, w, h, "blit");
  const size_t row = size_t(w) * bytesPerPixel();
  for (int r = 0; r < h; ++r) std::memcpy(at(x, y + r), src + r * srcStride, row);
}

void FrameBuffer::copy(int srcX, int srcY, int x, int y, int w, int h) {
  checkRect(srcX, srcY, w, h, "CopyRect source");
  checkRect(x, y, w, h, "CopyRect");
  const size_t row = size_t(w) * bytesPerPixel();
  // The whole source is saved before the first write. Copying directly, a move down by one row
  // would reread rows it had just overwritten.
  Bytes tmp(row * h);
  for (int r = 0; r < h; ++r) std::memcpy(tmp.data() + r * row, at(srcX, srcY + r), row);
  for (int r = 0; r < h; ++r) std::memcpy(at(x, y + r), tmp.data() + r * row, row);
}

uint32_t FrameBuffer::toRgb(uint32_t p) const {
  if (!format_.trueColour) {
    // An index past the end of the map gives black instead of failing.
    if (p >= colourMap_.size()) return 0;
    const auto& c = colourMap_[p];
    return uint32_t(c[0] >> 8) << 16 | uint32_t(c[1] >> 8) << 8 | uint32_t(c[2] >> 8);
  }
  auto chan = [p](uint16_t max, uint8_t shift) -> uint32_t {
    // A zero maximum would divide by zero below, and shifting a 32-bit value by 32 or more is
    // undefined; such a channel reads as 0.
    if (max == 0 || shift >= 32) return 0;
    uint32_t v = (p >> shift) & max;
    // Adding half the maximum rounds to nearest: 16 of 31 gives (4080 + 15) / 31 = 132. With a
    // maximum of 255 the value stays as it is.
    return (v * 255 + max / 2) / max;
  };
  return chan(format_.redMax, format_.redShift) << 16 | chan(format_.greenMax, format_.greenShift) << 8 |
         chan(format_.blueMax, format_.blueShift);
}

uint32_t FrameBuffer::rgb(int x, int y) const { return toRgb(pixel(x, y)); }

std::vector<uint32_t> FrameBuffer::rgbImage() const {
  std::vector<uint32_t> out(size_t(width_) * height_);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) out[size_t(y) * width_ + x] = rgb(x, y);
  return out;
}

void FrameBuffer::setColours(uint16_t first, const std::vector<std::array<uint16_t, 3>>& colours) {
  const size_t end = size_t(first) + colours.size();
  if (end > 65536) throw ProtocolError("colour map entries beyond 65536");
  // The map only grows, and any gap is filled with black. Two colours from index 10 need 12
  // entries; those outside 10 and 11 keep their values.
  if (colourMap_.size() < end) colourMap_.resize(end, {0, 0, 0});
  for (size_t i = 0; i < colours.size(); ++i) colourMap_[first + i] = colours[i];
}

}  // namespace kvrtest::rfb
