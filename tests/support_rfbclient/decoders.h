// Rectangle decoders of the test viewer, each written from the public
// description of its encoding. They read the rectangle body straight from the
// socket and paint it into the frame-buffer model.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framebuffer.h"
#include "rfb_wire.h"

namespace kvrtest::rfb {

namespace enc {
constexpr int32_t Raw = 0, CopyRect = 1, RRE = 2, CoRRE = 4, Hextile = 5, Zlib = 6, Tight = 7,
                  Ultra = 9, ZRLE = 16, ZYWRLE = 17, TightPng = -260;
constexpr int32_t NewFBSize = -223, LastRect = -224, PointerPos = -232, RichCursor = -239,
                  XCursor = -240, ExtendedDesktopSize = -308, DesktopName = -307, Xvp = -309,
                  Fence = -312, ContinuousUpdates = -313, KeyboardLedState = -131072,
                  SupportedMessages = -131071, SupportedEncodings = -131070, ServerIdentity = -131069;
constexpr int32_t compressLevel(int n) { return -256 + n; }  // 0..9
constexpr int32_t qualityLevel(int n) { return -32 + n; }    // 0..9
constexpr int32_t fineQuality(int n) { return -512 + n; }    // 1..100
constexpr int32_t subsampling(int n) { return -768 + n; }    // 0..3
}  // namespace enc

struct RectHeader {
  int x = 0, y = 0, w = 0, h = 0;
  int32_t encoding = 0;
};

// What one rectangle carried, beyond its pixels: sub-encodings of its tiles or
// pieces (Hextile masks, ZRLE tile types, the Tight control byte), counts.
struct RectDetail {
  std::vector<uint8_t> sub;
  uint32_t subrects = 0;     // RRE/CoRRE sub-rectangles, Hextile sub-rectangles in total
  uint32_t dataLength = 0;   // compressed length field where the encoding has one
  bool lossy = false;        // JPEG pieces and ZYWRLE rectangles
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // True for every rectangle (non-pseudo) encoding this decoder understands.
  static bool handles(int32_t encoding);
  // Reads the body of one rectangle and paints it. Throws ProtocolError on any
  // byte that a correct encoder cannot have produced.
  void decode(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d);
  // Drops the compression state (a new connection).
  void reset();

  // Bounds on what a rectangle may ask the decoder to allocate.
  static constexpr uint32_t kMaxCompressed = 64u << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvrtest::rfb
