/*
 * Turns the payload of one rectangle into pixels of a FrameBuffer. Decoder::decode picks a
 * function by encoding; it reads exactly its own data from the socket, either piece by piece (Raw,
 * RRE, Hextile) or as a length-prefixed compressed block, and throws ProtocolError when the data
 * doesn't fit the rectangle. The zlib streams live in the DecoderState behind Decoder and continue
 * from one rectangle to the next. One Decoder must therefore see the compressed rectangles of a
 * connection in order, without skipping one.
 */
#include "decoders.h"

#include <lzo/lzo1x.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "decoders_impl.h"

namespace kvrtest::rfb {

using detail::DecoderState;

namespace detail {

// Starts the stream on first use. The zeroed z_stream gives inflateInit the null allocators and
// empty input it expects.
void Inflater::ensure(const char* what) {
  if (live_) return;
  zs_ = z_stream{};
  if (inflateInit(&zs_) != Z_OK) throw ProtocolError(std::string(what) + ": inflateInit failed");
  live_ = true;
}

// Can be called repeatedly, since live_ guards inflateEnd. The next ensure() starts a stream
// without the old dictionary.
void Inflater::end() {
  if (live_) inflateEnd(&zs_);
  live_ = false;
}

// Feeds one block into the continuing stream and returns what it yields. The limit stops the
// buffer from growing; the first buffer, four times the input plus 1024 bytes, may already be
// larger, so a caller that needs an exact size compares it afterwards.
Bytes Inflater::inflateAll(const Bytes& in, size_t limit, const char* what) {
  ensure(what);
  Bytes out(in.size() * 4 + 1024);
  size_t produced = 0;
  zs_.next_in = const_cast<Bytef*>(in.data());
  zs_.avail_in = uInt(in.size());
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) throw ProtocolError(std::string(what) + ": inflated data beyond the limit");
      out.resize(std::min(limit, out.size() * 2));
    }
    // Set anew on each pass, because resize may have moved the buffer.
    zs_.next_out = out.data() + produced;
    zs_.avail_out = uInt(out.size() - produced);
    int rc = inflate(&zs_, Z_SYNC_FLUSH);
    produced = out.size() - zs_.avail_out;
    // A connection's stream is only flushed between rectangles, so an end marker means corrupt
    // data.
    if (rc == Z_STREAM_END) throw ProtocolError(std::string(what) + ": zlib stream ended (never finished)");
    // Reached with empty input, or when the last pass filled the buffer exactly and the extra pass
    // finds nothing more to give.
    if (rc == Z_BUF_ERROR && zs_.avail_in == 0) break;  // all input used, no progress possible
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw ProtocolError(std::string(what) + ": inflate error " + std::to_string(rc) +
                          (zs_.msg ? std::string(" ") + zs_.msg : std::string()));
    // Spare output room proves that nothing is pending inside zlib. With a full buffer there may
    // be more, so the loop goes round again even though the input is used up.
    if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
  }
  out.resize(produced);
  return out;
}

Bytes Inflater::inflateExact(const Bytes& in, size_t expected, const char* what) {
  // The extra byte keeps a correct result from filling the buffer to the limit, which inflateAll
  // treats as too much. For 3000 expected bytes the buffer may grow to 3001, and the result leaves
  // one free.
  Bytes out = inflateAll(in, expected + 1, what);
  if (out.size() != expected)
    throw ProtocolError(std::string(what) + ": compressed data inflated to " + std::to_string(out.size()) +
                        " bytes, the rectangle needs " + std::to_string(expected));
  return out;
}

DecoderState::~DecoderState() {
  if (tj) tjDestroy(static_cast<tjhandle>(tj));
}

}  // namespace detail

struct Decoder::Impl {
  DecoderState st;
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Decoder::~Decoder() = default;
// A moved-from Decoder has no Impl and can't decode the stateful encodings until reset() or an
// assignment gives it one.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
// Drops the zlib streams and the JPEG handle together, as a new connection requires.
void Decoder::reset() { impl_ = std::make_unique<Impl>(); }

// Must list the same encodings as the switch in Decoder::decode, which throws for the rest.
bool Decoder::handles(int32_t e) {
  switch (e) {
    case enc::Raw: case enc::CopyRect: case enc::RRE: case enc::CoRRE: case enc::Hextile:
    case enc::Zlib: case enc::Tight: case enc::Ultra: case enc::ZRLE: case enc::ZYWRLE:
    case enc::TightPng:
      return true;
    default:
      return false;
  }
}

namespace {

uint32_t readLength(Socket& s, const char* what) {
  uint32_t n = s.u32();
  // Refused before the caller allocates and reads that many bytes.
  if (n > Decoder::kMaxCompressed)
    throw ProtocolError(std::string(what) + ": data length " + std::to_string(n) + " is beyond any rectangle");
  return n;
}

void decodeRaw(Socket& s, const RectHeader& r, FrameBuffer& fb) {
  fb.checkRect(r.x, r.y, r.w, r.h, "Raw");
  const size_t row = size_t(r.w) * fb.bytesPerPixel();
  Bytes line(row);
  for (int y = 0; y < r.h; ++y) {
    // One row at a time keeps the buffer small. A zero-width rectangle has no bytes to read.
    if (row) s.readExact(line.data(), row);
    fb.blit(r.x, r.y + y, r.w, 1, line.data(), row);
  }
}

// RRE (u16 sub-rectangle fields) and CoRRE (u8 fields).
void decodeRre(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d, bool compact) {
  const char* name = compact ? "CoRRE" : "RRE";
  fb.checkRect(r.x, r.y, r.w, r.h, name);
  // The one-byte fields of CoRRE can't describe positions or sizes beyond 255.
  if (compact && (r.w > 255 || r.h > 255)) throw ProtocolError("CoRRE rectangle larger than 255x255");
  const int bpp = fb.bytesPerPixel();
  uint32_t n = s.u32();
  // Each sub-rectangle takes at least bpp + 4 bytes; a count that could not
  // fit a rectangle of this size in any sensible stream is refused early.
  if (uint64_t(n) > uint64_t(r.w) * r.h)
    throw ProtocolError(std::string(name) + ": " + std::to_string(n) + " sub-rectangles for " +
                        std::to_string(r.w * r.h) + " pixels");
  d.subrects = n;
  Bytes bg = s.read(bpp);
  fb.fill(r.x, r.y, r.w, r.h, bg.data());
  // Colour first, then x, y, width and height: with 4-byte pixels 8 bytes for CoRRE and 12 for
  // RRE. That is why fill below can take the start of `sub` as its colour.
  const size_t each = bpp + (compact ? 4 : 8);
  Bytes sub(each);
  for (uint32_t i = 0; i < n; ++i) {
    s.readExact(sub.data(), each);
    const uint8_t* q = sub.data() + bpp;
    int sx, sy, sw, sh;
    if (compact) {
      sx = q[0], sy = q[1], sw = q[2], sh = q[3];
    } else {
      sx = be16(q), sy = be16(q + 2), sw = be16(q + 4), sh = be16(q + 6);
    }
    // Positions are relative to the rectangle; checkRect covered only the rectangle itself, so
    // each part is tested here.
    if (sx + sw > r.w || sy + sh > r.h)
      throw ProtocolError(std::string(name) + ": sub-rectangle " + std::to_string(i) + " outside its rectangle");
    fb.fill(r.x + sx, r.y + sy, sw, sh, sub.data());
  }
}

void decodeHextile(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d) {
  fb.checkRect(r.x, r.y, r.w, r.h, "Hextile");
  const int bpp = fb.bytesPerPixel();
  // Both colours carry over from tile to tile, as a tile may leave out the ones that haven't
  // changed, but not from one rectangle to the next.
  uint8_t bg[4] = {}, fg[4] = {};
  bool haveBg = false, haveFg = false;
  for (int ty = r.y; ty < r.y + r.h; ty += 16) {
    for (int tx = r.x; tx < r.x + r.w; tx += 16) {
      // Tiles at the right and bottom edges are cut short: a width of 40 gives tiles of 16, 16 and
      // 8.
      const int tw = std::min(16, r.x + r.w - tx), th = std::min(16, r.y + r.h - ty);
      const uint8_t mask = s.u8();
      d.sub.push_back(mask);
      if (mask & ~0x1Fu) throw ProtocolError("Hextile: undefined sub-encoding bits " + std::to_string(mask));
      if (mask & 1) {  // raw tile
        Bytes px = s.read(size_t(tw) * th * bpp);
        fb.blit(tx, ty, tw, th, px.data(), size_t(tw) * bpp);
        continue;
      }
      if (mask & 2) {
        s.readExact(bg, bpp);
        haveBg = true;
      }
      if (!haveBg) throw ProtocolError("Hextile: tile without a background before any was given");
      fb.fill(tx, ty, tw, th, bg);
      if (mask & 4) {
        s.readExact(fg, bpp);
        haveFg = true;
      }
      if (!(mask & 8)) continue;
      const int n = s.u8();
      d.subrects += n;
      const bool coloured = mask & 16;
      if (!coloured && !haveFg) throw ProtocolError("Hextile: sub-rectangles without a foreground colour");
      for (int i = 0; i < n; ++i) {
        // A sub-rectangle's own colour goes into px and not into fg, so the carried foreground
        // stays as it was.
        uint8_t px[4];
        const uint8_t* colour = fg;
        if (coloured) {
          s.readExact(px, bpp);
          colour = px;
        }
        const uint8_t xy = s.u8(), wh = s.u8();
        // Positions are stored as they are, sizes less one: xy 0x34 and wh 0x21 mean x 3, y 4,
        // width 3 and height 2.
        const int sx = xy >> 4, sy = xy & 15, sw = (wh >> 4) + 1, sh = (wh & 15) + 1;
        if (sx + sw > tw || sy + sh > th) throw ProtocolError("Hextile: sub-rectangle outside its tile");
        fb.fill(tx + sx, ty + sy, sw, sh, colour);
      }
    }
  }
}

void decodeZlib(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d, DecoderState& st) {
  fb.checkRect(r.x, r.y, r.w, r.h, "Zlib");
  uint32_t n = readLength(s, "Zlib");
  d.dataLength = n;
  Bytes in = s.read(n);
  const size_t row = size_t(r.w) * fb.bytesPerPixel();
  // One stream serves the Zlib rectangles of the connection, separate from those of ZRLE and
  // Tight.
  Bytes px = st.zlib.inflateExact(in, row * r.h, "Zlib");
  fb.blit(r.x, r.y, r.w, r.h, px.data(), row);
}

// ZRLE's compact pixel: 3 bytes for 32-bit true colour whose colours fit in
// three of the four bytes; `offset` is where those bytes sit in a stored pixel.
struct CPixel {
  int size;
  int offset;
};

CPixel cpixelOf(const PixelFormat& pf) {
  const int bpp = pf.bytesPerPixel();
  if (!pf.trueColour || pf.bitsPerPixel != 32) return {bpp, 0};
  // Gives the channel's highest value in place. Shifts of 40 or more return the largest number
  // instead, so the shift can't overflow and both tests below fail.
  auto top = [](uint16_t max, uint8_t shift) { return shift >= 40 ? ~0ull : uint64_t(max) << shift; };
  // With maximum 255, shifts 16, 8 and 0 stay below 1 << 24 and fit the low three bytes; shifts
  // 24, 16 and 8 leave the lowest byte free and fit the high three.
  const bool low3 = top(pf.redMax, pf.redShift) < (1u << 24) && top(pf.greenMax, pf.greenShift) < (1u << 24) &&
                    top(pf.blueMax, pf.blueShift) < (1u << 24);
  const bool high3 = pf.redShift >= 8 && pf.greenShift >= 8 && pf.blueShift >= 8 &&
                     top(pf.redMax, pf.redShift) < (1ull << 32) && top(pf.greenMax, pf.greenShift) < (1ull << 32) &&
                     top(pf.blueMax, pf.blueShift) < (1ull << 32);
  // Stored bytes 0..2 hold the colours of a little-endian low-three-byte
  // format and of a big-endian high-three-byte one; that pairing is tried first.
  if ((!pf.bigEndian && low3) || (pf.bigEndian && high3)) return {3, 0};
  // In these two cases the unused byte is stored first, so the colours start at byte 1.
  if ((pf.bigEndian && low3) || (!pf.bigEndian && high3)) return {3, 1};
  return {4, 0};
}

// Walks the inflated data with bounds checks. It keeps a reference, so the buffer must outlive it,
// and take() returns a pointer into that buffer.
class ByteCursor {
 public:
  ByteCursor(const Bytes& b, const char* what) : b_(b), what_(what) {}
  const uint8_t* take(size_t n) {
    // pos_ never passes the size, so the subtraction can't wrap around.
    if (b_.size() - pos_ < n) throw ProtocolError(std::string(what_) + ": data ends inside a tile");
    const uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint8_t u8() { return *take(1); }
  size_t left() const { return b_.size() - pos_; }

 private:
  const Bytes& b_;
  size_t pos_ = 0;
  const char* what_;
};

void decodeZrle(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d, DecoderState& st) {
  const char* name = r.encoding == enc::ZYWRLE ? "ZYWRLE" : "ZRLE";
  fb.checkRect(r.x, r.y, r.w, r.h, name);
  uint32_t n = readLength(s, name);
  d.dataLength = n;
  d.lossy = r.encoding == enc::ZYWRLE;
  Bytes in = s.read(n);
  // Four bytes per pixel plus 65536 for each started tile, to cover palettes and run lengths. For
  // 100x70, four tiles: 28000 + 262144 + 64 = 290208.
  const size_t worst = size_t(r.w) * r.h * 4 + size_t((r.w + 63) / 64) * ((r.h + 63) / 64) * 65536 + 64;
  Bytes data = st.zrle.inflateAll(in, worst, name);
  ByteCursor c(data, name);
  const int bpp = fb.bytesPerPixel();
  const CPixel cp = cpixelOf(fb.format());
  // Expands a compact pixel to its stored form with the unused byte zero. It clears four bytes
  // even when pixels are smaller, so pixels must be written in ascending order; `tile` has room
  // for four bytes each, which takes the spill of the last one.
  auto cpixel = [&](uint8_t* out) {
    std::memset(out, 0, 4);
    std::memcpy(out + cp.offset, c.take(cp.size), cp.size);
  };
  Bytes tile(64 * 64 * 4);
  for (int ty = r.y; ty < r.y + r.h; ty += 64) {
    for (int tx = r.x; tx < r.x + r.w; tx += 64) {
      const int tw = std::min(64, r.x + r.w - tx), th = std::min(64, r.y + r.h - ty);
      const int count = tw * th;
      const uint8_t sub = c.u8();
      d.sub.push_back(sub);
      uint8_t palette[128][4];
      int palSize = 0;
      // What remains is 0 raw, 1 a single colour, 2 to 16 a packed palette, 128 plain runs and 130
      // to 255 palette runs.
      if ((sub >= 17 && sub <= 127) || sub == 129)
        throw ProtocolError(std::string(name) + ": undefined tile sub-encoding " + std::to_string(sub));
      if (sub == 0) {
        for (int i = 0; i < count; ++i) cpixel(tile.data() + size_t(i) * bpp);
      } else if (sub == 1) {
        uint8_t px[4];
        cpixel(px);
        for (int i = 0; i < count; ++i) std::memcpy(tile.data() + size_t(i) * bpp, px, bpp);
      } else {
        // The low seven bits are the palette size: 130 gives 2, 255 gives 127, and 128 gives 0, as
        // plain runs have no palette.
        palSize = sub & 0x7F;
        for (int i = 0; i < palSize; ++i) cpixel(palette[i]);
        if (sub <= 16) {
          const int bits = palSize == 2 ? 1 : palSize <= 4 ? 2 : 4;
          for (int y = 0; y < th; ++y) {
            // Each row starts on a byte boundary: 10 pixels of 2 bits take 20 bits, so 3 bytes.
            const int rowBytes = (tw * bits + 7) / 8;
            const uint8_t* row = c.take(rowBytes);
            for (int x = 0; x < tw; ++x) {
              const int bit = x * bits;
              // The leftmost pixel is in the highest bits. For x = 5 with 2 bits, the bit offset
              // is 10: byte 1, shifted right by 8 - 2 - 2 = 4.
              const int idx = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
              if (idx >= palSize) throw ProtocolError(std::string(name) + ": packed index beyond the palette");
              std::memcpy(tile.data() + size_t(y * tw + x) * bpp, palette[idx], bpp);
            }
          }
        } else {
          int i = 0;
          while (i < count) {
            uint8_t px[4];
            const uint8_t* colour;
            int run = 1;
            if (sub == 128) {
              cpixel(px);
              colour = px;
            } else {
              const uint8_t b = c.u8();
              const int idx = b & 0x7F;
              if (idx >= palSize) throw ProtocolError(std::string(name) + ": run index beyond the palette");
              colour = palette[idx];
              // A clear top bit means a single pixel with no length bytes, so the length loop is
              // skipped with run still 1.
              if (!(b & 0x80)) goto put;
            }
            for (;;) {
              const uint8_t l = c.u8();
              // The length is one plus the sum of the bytes, and a byte other than 255 ends it:
              // 255, 44 is a run of 300, and 255, 0 one of 256.
              run += l;
              if (l != 255) break;
            }
          put:
            // A run may continue into the tile's next rows, but never into the next tile.
            if (i + run > count) throw ProtocolError(std::string(name) + ": run beyond the end of its tile");
            for (int k = 0; k < run; ++k) std::memcpy(tile.data() + size_t(i + k) * bpp, colour, bpp);
            i += run;
          }
        }
      }
      fb.blit(tx, ty, tw, th, tile.data(), size_t(tw) * bpp);
    }
  }
  // The tiles must use up the block exactly; bytes left over mean that some tile was misread.
  if (c.left() != 0)
    throw ProtocolError(std::string(name) + ": " + std::to_string(c.left()) + " bytes after the last tile");
}

void decodeUltra(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d) {
  static std::once_flag once;
  // LZO wants lzo_init before other calls; call_once keeps that to one run even with several
  // threads decoding.
  std::call_once(once, [] { lzo_init(); });
  fb.checkRect(r.x, r.y, r.w, r.h, "Ultra");
  uint32_t n = readLength(s, "Ultra");
  d.dataLength = n;
  Bytes in = s.read(n);
  const size_t row = size_t(r.w) * fb.bytesPerPixel();
  // With one spare byte, output a byte too long still decompresses and is then reported by the
  // size check, while longer output fails in LZO itself.
  Bytes out(row * r.h + 1);
  lzo_uint outLen = out.size();
  int rc = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &outLen, nullptr);
  if (rc != LZO_E_OK)
    throw ProtocolError("Ultra: LZO decompression failed (" + std::to_string(rc) + ")");
  if (outLen != row * r.h)
    throw ProtocolError("Ultra: data decompressed to " + std::to_string(outLen) + " bytes, the rectangle needs " +
                        std::to_string(row * r.h));
  fb.blit(r.x, r.y, r.w, r.h, out.data(), row);
}

}  // namespace

void Decoder::decode(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d) {
  switch (r.encoding) {
    case enc::Raw:
      return decodeRaw(s, r, fb);
    case enc::CopyRect: {
      // CopyRect sends only the source position; the pixels come from the frame buffer as earlier
      // rectangles left it.
      const int sx = s.u16(), sy = s.u16();
      return fb.copy(sx, sy, r.x, r.y, r.w, r.h);
    }
    case enc::RRE:
      return decodeRre(s, r, fb, d, false);
    case enc::CoRRE:
      return decodeRre(s, r, fb, d, true);
    case enc::Hextile:
      return decodeHextile(s, r, fb, d);
    case enc::Zlib:
      return decodeZlib(s, r, fb, d, impl_->st);
    case enc::ZRLE:
    case enc::ZYWRLE:
      return decodeZrle(s, r, fb, d, impl_->st);
    case enc::Tight:
    case enc::TightPng:
      return detail::decodeTight(s, r, fb, d, impl_->st);
    case enc::Ultra:
      return decodeUltra(s, r, fb, d);
    default:
      // The payload's length can't be known for an unknown encoding, so it can't be skipped to
      // reach the next rectangle.
      throw ProtocolError("no decoder for encoding " + std::to_string(r.encoding));
  }
}

}  // namespace kvrtest::rfb
