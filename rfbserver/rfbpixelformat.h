// The 16-byte RFB pixel format. The three maxima are held in host byte order in
// memory and travel big-endian on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

struct rfbPixelFormatInfo {
  std::uint8_t bitsPerPixel = 0;  // 8, 16, 24 or 32
  std::uint8_t depth = 0;         // number of useful bits
  std::uint8_t bigEndian = 0;     // non-zero: multi-byte pixels are big-endian
  std::uint8_t trueColour = 0;    // non-zero: channels by max and shift; zero: colour-map index
  std::uint16_t redMax = 0;
  std::uint16_t greenMax = 0;
  std::uint16_t blueMax = 0;
  std::uint8_t redShift = 0;
  std::uint8_t greenShift = 0;
  std::uint8_t blueShift = 0;
  std::uint8_t pad1 = 0;
  std::uint16_t pad2 = 0;
};
static_assert(sizeof(rfbPixelFormatInfo) == 16, "RFB PIXEL_FORMAT is 16 bytes");

inline constexpr std::size_t sz_rfbPixelFormat = 16;
