// Shared internals of the decoders: zlib streams that live as long as the
// connection, and the per-encoding entry points.
#pragma once
#include <zlib.h>

#include "decoders.h"

namespace kvrtest::rfb::detail {

// One inflate stream that keeps its dictionary across rectangles.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() { end(); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  // Inflates all of `in`; the result must be exactly `expected` bytes.
  Bytes inflateExact(const Bytes& in, size_t expected, const char* what);
  // Inflates all of `in`, whatever it gives (bounded by `limit`).
  Bytes inflateAll(const Bytes& in, size_t limit, const char* what);
  void reset() { end(); }

 private:
  void ensure(const char* what);
  void end();
  z_stream zs_{};
  bool live_ = false;
};

struct DecoderState {
  Inflater zlib;      // encoding 6
  Inflater zrle;      // encodings 16 and 17
  Inflater tight[4];  // encodings 7 and -260
  void* tj = nullptr; // TurboJPEG decompressor, made on first use
  ~DecoderState();
};

void decodeTight(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d, DecoderState& st);

}  // namespace kvrtest::rfb::detail
