// Byte fixtures crafted from the encodings' public descriptions, one or more
// per sub-case, fed to the client as a server would send them.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>

#include "peer.h"

using namespace kvrtest::rfb;
using namespace kvrtest::rfb::testing;

namespace {

// Frames the given rectangles as one update message (type 0, a padding byte, a 16-bit count),
// writes it on the server end and lets the client parse it. The tests below build rectangles with
// Writer, pass them here, then compare the client's frame buffer with values worked out by hand.
// The count must match the rectangles actually present in the bytes. A parse error leaves as an
// exception, which the EXPECT_THROW cases rely on.
UpdateInfo feed(Pair& p, uint16_t count, const Bytes& rects) {
  p.server.write(Writer().u8(0).pad(1).u16(count).bytes(rects).data());
  return p.client.readUpdate();
}

// Walks the expected values row by row from (x0, y0), wrapping after w pixels, so the height
// follows from the list's length. With w = 4, entry 6 is checked at (x0 + 2, y0 + 1). A shorter
// list checks only the start of an area.
void expectPixels(const FrameBuffer& fb, int x0, int y0, int w, const std::vector<uint32_t>& want) {
  for (size_t i = 0; i < want.size(); ++i) {
    const int x = x0 + int(i) % w, y = y0 + int(i) / w;
    EXPECT_EQ(fb.pixel(x, y), want[i]) << "at " << x << "," << y;
  }
}

// One deflate stream kept across rectangles, each ended by a sync flush, as
// the encoders keep theirs.
class Deflater {
 public:
  // The zeroed z_ selects zlib's default allocators. The object must not be copied, as zlib's
  // internal state points back to this z_stream and both copies would end the same state.
  Deflater() { deflateInit(&z_, 6); }
  ~Deflater() { deflateEnd(&z_); }
  // Compresses one piece and leaves the stream open. The sync flush pushes out everything given so
  // far on a byte boundary, so the piece can be inflated at once, yet later pieces may refer back
  // to it. Pieces must therefore reach the client in the order of these calls. The output has room
  // to spare even for tiny or incompressible input, because a single deflate call has to finish
  // the flush.
  Bytes operator()(const Bytes& in) {
    Bytes out(in.size() * 2 + 64);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = uInt(in.size());
    z_.next_out = out.data();
    z_.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z_, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
};

// Tight's length field: seven bits per byte, lowest first, with the high bit announcing another
// byte; a third byte carries the remaining eight bits, so n must stay below 1 << 22. For example,
// 300 becomes AC 02 and 16512 becomes 80 81 01.
Bytes compact(size_t n) {
  Writer w;
  if (n < 128) return w.u8(n).data();
  if (n < 16384) return w.u8(0x80 | (n & 0x7F)).u8(n >> 7).data();
  return w.u8(0x80 | (n & 0x7F)).u8(0x80 | ((n >> 7) & 0x7F)).u8(n >> 14).data();
}

// The top byte is zero in each, since the three-byte pixel forms written by cpx and tpx drop it. A
// and B have three different channel bytes, so a swapped channel order shows up.
const uint32_t A = 0x00112233, B = 0x00AABBCC, C = 0x00FF0000, D = 0x0000FF00, E = 0x000000FF;

// --- Raw, colour map and CopyRect -----------------------------------------

struct RawCase {
  const char* name;
  PixelFormat pf;
  std::vector<uint32_t> px;      // 3 x 2 pixel values
  Bytes firstPixelBytes;         // how the first one lies on the wire
  uint32_t firstRgb;
};
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as a dump of the struct's bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawFormats : public ::testing::TestWithParam<RawCase> {};

// The rectangle sits one pixel in from the corner of a larger frame buffer, so a wrong stride or
// offset misplaces pixels. Three views of the result are compared: pixel values, stored bytes and
// the converted RGB; pixel (0, 0) lies outside and must stay zero.
TEST_P(RawFormats, StoresBytesAsSentAndConvertsToRgb) {
  const RawCase& c = GetParam();
  Pair p = normalPair(5, 4, c.pf);
  Writer w;
  w.rect(1, 1, 3, 2, enc::Raw);
  for (uint32_t v : c.px) w.pixel(c.pf, v);
  UpdateInfo u = feed(p, 1, w.data());
  EXPECT_EQ(u.parsed(), 1u);
  expectPixels(p.client.fb(), 1, 1, 3, c.px);
  EXPECT_EQ(0, std::memcmp(p.client.fb().at(1, 1), c.firstPixelBytes.data(), c.firstPixelBytes.size()));
  EXPECT_EQ(p.client.fb().rgb(1, 1), c.firstRgb);
  EXPECT_EQ(p.client.fb().pixel(0, 0), 0u);
}

// The first pixel of each case has a non-zero channel that converts without rounding. In bgr233,
// 0xC0 sets both blue bits, the maximum of 3, which scales to 0x0000FF.
INSTANTIATE_TEST_SUITE_P(
    Decoders, RawFormats,
    ::testing::Values(RawCase{"rgb888le", PixelFormat::rgb888(false), {0xFF0000, 1, 2, 3, 4, 5}, {0, 0, 0xFF, 0}, 0xFF0000},
                      RawCase{"rgb888be", PixelFormat::rgb888(true), {0xFF0000, 1, 2, 3, 4, 5}, {0, 0xFF, 0, 0}, 0xFF0000},
                      RawCase{"rgb565le", PixelFormat::rgb565(false), {0x07E0, 1, 2, 3, 4, 5}, {0xE0, 0x07}, 0x00FF00},
                      RawCase{"rgb565be", PixelFormat::rgb565(true), {0x001F, 1, 2, 3, 4, 5}, {0x00, 0x1F}, 0x0000FF},
                      RawCase{"bgr233", PixelFormat::bgr233(), {0xC0, 1, 2, 3, 4, 5}, {0xC0}, 0x0000FF},
                      RawCase{"rgb24le", PixelFormat{24, 24, false, true, 255, 255, 255, 16, 8, 0},
                              {0x804020, 1, 2, 3, 4, 5}, {0x20, 0x40, 0x80}, 0x804020}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ColourMap, EntriesApplyToColourMappedPixels) {
  Pair p = normalPair(2, 1, PixelFormat::colourMapped8());
  // The message gives first entry 3 and count 2, then 16-bit red, green and blue for each: entry 3
  // is full red, entry 4 has blue 0x8000, which becomes 0x80 in eight bits. The pixels sent
  // afterwards are 3 and 4, so ignoring the first-entry field would give wrong colours.
  p.server.write(Writer().u8(1).pad(1).u16(3).u16(2).u16(0xFFFF).u16(0).u16(0).u16(0).u16(0).u16(0x8000).data());
  ServerMessage m = p.client.readMessage();
  EXPECT_EQ(m.type, smsg::SetColourMapEntries);
  feed(p, 1, Writer().rect(0, 0, 2, 1, enc::Raw).u8(3).u8(4).data());
  EXPECT_EQ(p.client.fb().rgb(0, 0), 0xFF0000u);
  EXPECT_EQ(p.client.fb().rgb(1, 0), 0x000080u);
}

TEST(CopyRect, CopiesOverlappingAreas) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(4, 1, pf);
  Writer w;
  w.rect(0, 0, 4, 1, enc::Raw).pixel(pf, A).pixel(pf, B).pixel(pf, C).pixel(pf, D);
  // Copies columns 0-2 onto columns 1-3. A plain left-to-right copy would reread pixels it had
  // just overwritten and give A, A, A, A instead of A, A, B, C.
  w.rect(1, 0, 3, 1, enc::CopyRect).u16(0).u16(0);
  feed(p, 2, w.data());
  expectPixels(p.client.fb(), 0, 0, 4, {A, A, B, C});
}

TEST(CopyRect, SourceOutsideTheFrameBufferIsAnError) {
  Pair p = normalPair(4, 4, PixelFormat::rgb888());
  // The destination fits, but the source starts at column 3 and is two wide, so it ends at column
  // 5 of a frame buffer that has 4.
  EXPECT_THROW(feed(p, 1, Writer().rect(0, 0, 2, 2, enc::CopyRect).u16(3).u16(0).data()), ProtocolError);
}

// --- RRE and CoRRE -----------------------------------------------------------

TEST(Rre, BackgroundThenSubRectangles) {
  const PixelFormat pf = PixelFormat::rgb565();
  Pair p = normalPair(4, 3, pf);
  Writer w;
  // The header is the sub-rectangle count and the background pixel. Each sub-rectangle is then a
  // pixel followed by 16-bit x, y, width and height, relative to the rectangle: the first covers
  // columns 1-2 of rows 0-1, the second only (3, 2).
  w.rect(0, 0, 4, 3, enc::RRE).u32(2).pixel(pf, 1);
  w.pixel(pf, 2).u16(1).u16(0).u16(2).u16(2);
  w.pixel(pf, 3).u16(3).u16(2).u16(1).u16(1);
  UpdateInfo u = feed(p, 1, w.data());
  EXPECT_EQ(u.rects[0].detail.subrects, 2u);
  expectPixels(p.client.fb(), 0, 0, 4, {1, 2, 2, 1, 1, 2, 2, 1, 1, 1, 1, 3});
}

TEST(Rre, CoRreUsesByteFieldsAndBoundsAreChecked) {
  const PixelFormat pf = PixelFormat::bgr233();
  Pair p = normalPair(3, 2, pf);
  Writer w;
  // The count keeps its 32 bits while x, y, width and height shrink to one byte each. This
  // sub-rectangle is at (2, 0), 1 wide and 2 high; the bad one further down is 2 wide, so it would
  // end at column 4 of 3.
  w.rect(0, 0, 3, 2, enc::CoRRE).u32(1).u8(9).u8(7).u8(2).u8(0).u8(1).u8(2);
  feed(p, 1, w.data());
  expectPixels(p.client.fb(), 0, 0, 3, {9, 9, 7, 9, 9, 7});
  EXPECT_THROW(feed(p, 1, Writer().rect(0, 0, 3, 2, enc::CoRRE).u32(1).u8(9).u8(7).u8(2).u8(0).u8(2).u8(2).data()),
               ProtocolError);
}

// --- Hextile -----------------------------------------------------------------

TEST(Hextile, TilesCarryBackgroundAndForegroundAcrossTheRectangle) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(17, 17, pf);
  Writer w;
  // 17x17 splits into tiles of 16x16, 1x16, 16x1 and 1x1, sent row by row. Each starts with a
  // mask: 1 raw, 2 background given, 4 foreground given, 8 sub-rectangles follow, 16 each has its
  // own colour. Sub-rectangles pack x and y in one byte, then width - 1 and height - 1 in the
  // next, so 0xF0, 0x0F is x 15, y 0, 1 wide and 16 high.
  w.rect(0, 0, 17, 17, enc::Hextile);
  // 16x16: background A, foreground B, one column at x 15 (0xF0, 0x0F).
  w.u8(2 | 4 | 8).pixel(pf, A).pixel(pf, B).u8(1).u8(0xF0).u8(0x0F);
  // 1x16: nothing specified, background A carries over.
  w.u8(0);
  // 16x1: raw.
  w.u8(1);
  for (int i = 0; i < 16; ++i) w.pixel(pf, uint32_t(i));
  // 1x1: coloured sub-rectangle over the carried background.
  w.u8(8 | 16).u8(1).pixel(pf, C).u8(0x00).u8(0x00);
  UpdateInfo u = feed(p, 1, w.data());
  // One mask per tile in the order sent: 14 is 2 + 4 + 8 and 24 is 8 + 16.
  EXPECT_EQ(u.rects[0].detail.sub, (std::vector<uint8_t>{14, 0, 1, 24}));
  const FrameBuffer& fb = p.client.fb();
  EXPECT_EQ(fb.pixel(0, 0), A);
  EXPECT_EQ(fb.pixel(15, 0), B);
  EXPECT_EQ(fb.pixel(15, 15), B);
  EXPECT_EQ(fb.pixel(14, 15), A);
  EXPECT_EQ(fb.pixel(16, 7), A);
  EXPECT_EQ(fb.pixel(5, 16), 5u);
  EXPECT_EQ(fb.pixel(16, 16), C);
}

TEST(Hextile, MonoSubRectanglesAt16Bits) {
  const PixelFormat pf = PixelFormat::rgb565(true);
  Pair p = normalPair(4, 4, pf);
  Writer w;
  // Without bit 16, both sub-rectangles take the tile's single foreground, so only the count and
  // two geometry bytes apiece follow the colours.
  w.rect(0, 0, 4, 4, enc::Hextile).u8(2 | 4 | 8).pixel(pf, 0x1111).pixel(pf, 0x2222).u8(2);
  w.u8(0x00).u8(0x00).u8(0x22).u8(0x11);  // (0,0) 1x1 and (2,2) 2x2
  feed(p, 1, w.data());
  expectPixels(p.client.fb(), 0, 0, 4,
               {0x2222, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x2222, 0x2222,
                0x1111, 0x1111, 0x2222, 0x2222});
}

TEST(Hextile, MalformedTilesAreErrors) {
  // Each malformed message gets its own pair, so nothing left over from one failed parse can
  // influence the next.
  const PixelFormat pf = PixelFormat::rgb888();
  {
    Pair p = normalPair(4, 4, pf);  // no background ever given
    EXPECT_THROW(feed(p, 1, Writer().rect(0, 0, 4, 4, enc::Hextile).u8(0).data()), ProtocolError);
  }
  {
    Pair p = normalPair(4, 4, pf);  // sub-rectangle leaves the 4x4 tile
    // 0x30 places it at x 3, y 0 and 0x10 makes it 2 wide and 1 high, so it would end at column 5.
    EXPECT_THROW(feed(p, 1, Writer().rect(0, 0, 4, 4, enc::Hextile).u8(2 | 4 | 8).pixel(pf, A).pixel(pf, B).u8(1).u8(0x30).u8(0x10).data()),
                 ProtocolError);
  }
}

// --- Zlib --------------------------------------------------------------------

TEST(Zlib, OneStreamServesEveryRectangle) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(8, 2, pf);
  Deflater z;
  Writer row;
  for (int i = 0; i < 8; ++i) row.pixel(pf, uint32_t(i * 0x010203));
  // The order matters: z1 carries the zlib header, while z2 continues the same stream and can only
  // be inflated after z1.
  Bytes z1 = z(row.data()), z2 = z(row.data());
  EXPECT_LT(z2.size(), z1.size());  // the second leans on the first's dictionary
  Writer w;
  w.rect(0, 0, 8, 1, enc::Zlib).u32(uint32_t(z1.size())).bytes(z1);
  w.rect(0, 1, 8, 1, enc::Zlib).u32(uint32_t(z2.size())).bytes(z2);
  feed(p, 2, w.data());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p.client.fb().pixel(i, 0), uint32_t(i * 0x010203));
    EXPECT_EQ(p.client.fb().pixel(i, 1), uint32_t(i * 0x010203));
  }
}

TEST(Zlib, DataThatInflatesShortIsAnError) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(8, 2, pf);
  Deflater z;
  // Twelve bytes are three pixels, while the 8x1 rectangle needs 8 * 4 = 32.
  Bytes d = z(Bytes(12, 7));
  EXPECT_THROW(feed(p, 1, Writer().rect(0, 0, 8, 1, enc::Zlib).u32(uint32_t(d.size())).bytes(d).data()),
               ProtocolError);
}

// --- ZRLE --------------------------------------------------------------------

// rgb888 little-endian: CPIXELs are the stored bytes 0..2 (blue, green, red).
Writer& cpx(Writer& w, uint32_t v) { return w.u8(v).u8(v >> 8).u8(v >> 16); }

// Compresses the tile bytes and prefixes the compressed length. All rectangles made with one
// Deflater share its stream, so they must be sent in the order they were made.
Bytes zrleRect(Deflater& z, int x, int y, int w, int h, const Bytes& tiles) {
  Bytes d = z(tiles);
  return Writer().rect(x, y, w, h, enc::ZRLE).u32(uint32_t(d.size())).bytes(d).data();
}

TEST(Zrle, EveryTileSubEncoding) {
  const PixelFormat pf = PixelFormat::rgb888();
  // No rectangle here is wider or higher than 64, so each one is a single tile and its first
  // inflated byte is the sub-encoding.
  Pair p = normalPair(16, 40, pf);
  Deflater z;
  Writer all;
  Writer t;
  // raw 4x1 (row 0)
  t.u8(0);
  for (uint32_t v : {A, B, C, D}) cpx(t, v);
  all.bytes(zrleRect(z, 0, 0, 4, 1, t.data()));
  // solid 4x2 (rows 1-2)
  t = Writer();
  cpx(t.u8(1), E);
  all.bytes(zrleRect(z, 0, 1, 4, 2, t.data()));
  // packed, 2 colours, 1 bit: 9x1 pattern 1,0,1,1,0,0,0,1,1 (row 3)
  t = Writer();
  // Palette indexes are packed from the high bit down and each row is padded to a whole byte: 0xB1
  // is 1,0,1,1,0,0,0,1 and the ninth index is the top bit of 0x80.
  cpx(cpx(t.u8(2), A), B).u8(0xB1).u8(0x80);
  all.bytes(zrleRect(z, 0, 3, 9, 1, t.data()));
  // packed, 3 colours, 2 bits: 0,1,2,1,0 (row 4)
  t = Writer();
  // 0x19 is 00 01 10 01, the indexes 0,1,2,1; the last index takes the top two bits of the second
  // byte.
  cpx(cpx(cpx(t.u8(3), A), B), C).u8(0x19).u8(0x00);
  all.bytes(zrleRect(z, 0, 4, 5, 1, t.data()));
  // packed, 5 colours, 4 bits: 4,0,3 (row 5)
  t = Writer();
  t.u8(5);
  for (uint32_t v : {A, B, C, D, E}) cpx(t, v);
  // Three and four bits are not both used: from five colours on an index takes four bits, so 0x40
  // holds 4 and 0, and 0x30 holds 3 plus padding.
  t.u8(0x40).u8(0x30);
  all.bytes(zrleRect(z, 0, 5, 3, 1, t.data()));
  // plain RLE over 16x17: a run of 256 (255, 0) then 16 (15) (rows 6-22)
  t = Writer();
  // A run length is the sum of its bytes plus one, ending at the first byte other than 255. A run
  // of 256 thus needs the extra 0: 255 + 0 + 1. With the 16 of B that fills 16 * 17 = 272 pixels
  // exactly.
  cpx(cpx(t.u8(128), A).u8(255).u8(0), B).u8(15);
  all.bytes(zrleRect(z, 0, 6, 16, 17, t.data()));
  // palette RLE, 2 colours: A x1, B x2, A x3 (row 23)
  t = Writer();
  // 130 is 128 plus the palette size. An index without the high bit is a single pixel, so B x2 is
  // sent as two plain 1s; 0x80 is index 0 with a length following, and 2 means three pixels.
  cpx(cpx(t.u8(130), A), B).u8(0).u8(1).u8(1).u8(0x80).u8(2);
  all.bytes(zrleRect(z, 0, 23, 6, 1, t.data()));
  UpdateInfo u = feed(p, 7, all.data());
  ASSERT_EQ(u.parsed(), 7u);
  EXPECT_EQ(u.rects[5].detail.sub, (std::vector<uint8_t>{128}));
  const FrameBuffer& fb = p.client.fb();
  expectPixels(fb, 0, 0, 4, {A, B, C, D});
  expectPixels(fb, 0, 1, 4, {E, E, E, E, E, E, E, E});
  expectPixels(fb, 0, 3, 9, {B, A, B, B, A, A, A, B, B});
  expectPixels(fb, 0, 4, 5, {A, B, C, B, A});
  expectPixels(fb, 0, 5, 3, {E, A, D});
  // The run starts at row 6, so its pixel 255 is at column 15 of row 6 + 15 = 21, and B begins on
  // the next row.
  EXPECT_EQ(fb.pixel(15, 21), A);  // pixel 255 of the run
  EXPECT_EQ(fb.pixel(0, 22), B);
  EXPECT_EQ(fb.pixel(15, 22), B);
  expectPixels(fb, 0, 23, 6, {A, B, B, A, A, A});
}

TEST(Zrle, TilesOf64AcrossARectangle) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(65, 2, pf);
  Deflater z;
  Writer t;
  // The width of 65 gives a 64x2 tile and a 1x2 tile, each with its own sub-encoding byte inside
  // the one compressed block.
  cpx(t.u8(1), A);
  cpx(t.u8(1), B);
  feed(p, 1, zrleRect(z, 0, 0, 65, 2, t.data()));
  EXPECT_EQ(p.client.fb().pixel(63, 1), A);
  EXPECT_EQ(p.client.fb().pixel(64, 0), B);
  EXPECT_EQ(p.client.fb().pixel(64, 1), B);
}

struct CpixelCase {
  const char* name;
  PixelFormat pf;
  Bytes stored;  // the stored pixel after a solid tile with CPIXEL 11 22 33
};
void PrintTo(const CpixelCase& c, std::ostream* os) { *os << c.name; }

class ZrleCpixel : public ::testing::TestWithParam<CpixelCase> {};

// A 32-bit pixel travels as three bytes when its colour bits all lie in the low or the high three
// bytes; the unused byte is then stored as zero. The second pixel is the one compared, so the
// solid fill has to go beyond the first.
TEST_P(ZrleCpixel, ThreeOrFourBytesByFormat) {
  const CpixelCase& c = GetParam();
  Pair p = normalPair(2, 1, c.pf);
  Deflater z;
  Writer t;
  t.u8(1).u8(0x11).u8(0x22).u8(0x33);
  // Holds only for full32, whose 30 colour bits do not fit in three bytes, so the fourth byte must
  // be sent too.
  if (c.stored.size() == 4 && c.stored[0] == 0x11 && c.stored[3] == 0x44) t.u8(0x44);
  feed(p, 1, zrleRect(z, 0, 0, 2, 1, t.data()));
  EXPECT_EQ(0, std::memcmp(p.client.fb().at(1, 0), c.stored.data(), c.stored.size()));
}

// Byte order and shifts together decide where the unused byte lies: for low colour bits it is last
// in little-endian and first in big-endian, and for high colour bits the other way round.
INSTANTIATE_TEST_SUITE_P(
    Decoders, ZrleCpixel,
    ::testing::Values(CpixelCase{"le_low3", PixelFormat::rgb888(false), {0x11, 0x22, 0x33, 0}},
                      CpixelCase{"be_low3", PixelFormat::rgb888(true), {0, 0x11, 0x22, 0x33}},
                      CpixelCase{"le_high3", PixelFormat{32, 24, false, true, 255, 255, 255, 24, 16, 8}, {0, 0x11, 0x22, 0x33}},
                      CpixelCase{"be_high3", PixelFormat{32, 24, true, true, 255, 255, 255, 24, 16, 8}, {0x11, 0x22, 0x33, 0}},
                      CpixelCase{"full32", PixelFormat{32, 30, false, true, 1023, 1023, 1023, 20, 10, 0}, {0x11, 0x22, 0x33, 0x44}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Zrle, UndefinedSubEncodingAndTrailingBytesAreErrors) {
  const PixelFormat pf = PixelFormat::rgb888();
  {
    Pair p = normalPair(4, 4, pf);
    Deflater z;
    // Packed palettes end at 16 colours, so 17 is the first undefined value after them.
    EXPECT_THROW(feed(p, 1, zrleRect(z, 0, 0, 4, 4, Writer().u8(17).data())), ProtocolError);
  }
  {
    Pair p = normalPair(4, 4, pf);
    Deflater z;
    Writer t;
    // The solid tile is complete after its colour; the extra zero remains in the inflated data
    // once every tile is decoded.
    cpx(t.u8(1), A).u8(0);
    EXPECT_THROW(feed(p, 1, zrleRect(z, 0, 0, 4, 4, t.data())), ProtocolError);
  }
  {
    Pair p = normalPair(4, 4, pf);  // run longer than the tile
    Deflater z;
    Writer t;
    // A length byte of 16 means 17 pixels, one more than the 4x4 tile holds.
    cpx(t.u8(128), A).u8(16);
    EXPECT_THROW(feed(p, 1, zrleRect(z, 0, 0, 4, 4, t.data())), ProtocolError);
  }
}

// --- Tight and TightPng ----------------------------------------------------

Writer& tpx(Writer& w, uint32_t v) { return w.u8(v >> 16).u8(v >> 8).u8(v); }

TEST(Tight, FillBasicPaletteAndNoZlibForms) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(16, 32, pf);
  // One compressor for each stream named in the control byte. There, bits 4-5 choose the stream
  // and bit 6 says a filter byte follows, so 0x50 is stream 1 with a filter and 0x60 stream 2 with
  // one. Data shorter than 12 bytes goes uncompressed and without a length.
  Deflater s0, s1, s2;
  Writer w;
  // fill
  tpx(w.rect(0, 0, 4, 1, enc::Tight).u8(0x80), C);
  // copy, 2x1 = 6 bytes: sent as they are
  tpx(tpx(w.rect(4, 0, 2, 1, enc::Tight).u8(0x00), A), B);
  // copy, 8x8 on stream 0 with a two-byte compact length
  Writer big;
  // The unsigned product wraps and scatters the values, so deflate finds little to shrink and the
  // length stays at 128 or more, which the assertion below needs for a two-byte length.
  for (int i = 0; i < 64; ++i) tpx(big, uint32_t(i * 2654435761u) & 0xFFFFFF);
  Bytes zb = s0(big.data());
  ASSERT_GE(zb.size(), 128u);
  w.rect(0, 1, 8, 8, enc::Tight).u8(0x00).bytes(compact(zb.size())).bytes(zb);
  // mono, 8x8: palette filter, bitmap of 8 bytes sent as they are
  tpx(tpx(w.rect(8, 1, 8, 8, enc::Tight).u8(0x50).u8(1).u8(1), A), B);
  // A clear bit picks the first palette colour: even rows, 0x0F, are four A then four B, and odd
  // rows the reverse.
  for (int r = 0; r < 8; ++r) w.u8(r % 2 ? 0xF0 : 0x0F);
  // mono, 16x8 on stream 1 (16 bytes of bitmap)
  Bytes bits;
  for (int r = 0; r < 8; ++r) bits.push_back(0xFF), bits.push_back(0x00);
  Bytes zm = s1(bits);
  // After the filter byte 1 (palette) comes the palette size minus one. The 16-byte bitmap reaches
  // the 12-byte limit, so it is compressed and has a length, unlike the 8-byte one above.
  tpx(tpx(w.rect(0, 9, 16, 8, enc::Tight).u8(0x50).u8(1).u8(1), D), E).bytes(compact(zm.size())).bytes(zm);
  // indexed, 3 colours, 4x4 on stream 2
  Bytes idx = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0};
  Bytes zi = s2(idx);
  // With more than two colours each index takes a whole byte rather than a bit.
  tpx(tpx(tpx(w.rect(0, 17, 4, 4, enc::Tight).u8(0x60).u8(1).u8(2), A), B), C).bytes(compact(zi.size())).bytes(zi);
  // no zlib, 4x1 = 12 bytes: compact length and the pixels
  w.rect(4, 17, 4, 1, enc::Tight).u8(0xA0).u8(12);
  for (uint32_t v : {A, B, C, D}) tpx(w, v);
  // no zlib with the palette filter, 4x4 indexes (16 bytes)
  tpx(tpx(tpx(w.rect(8, 17, 4, 4, enc::Tight).u8(0xE0).u8(1).u8(2), D), E), A).u8(16).bytes(idx);
  UpdateInfo u = feed(p, 8, w.data());
  ASSERT_EQ(u.parsed(), 8u);
  const FrameBuffer& fb = p.client.fb();
  expectPixels(fb, 0, 0, 6, {C, C, C, C, A, B});
  for (int i = 0; i < 64; ++i) EXPECT_EQ(fb.pixel(i % 8, 1 + i / 8), uint32_t(i * 2654435761u) & 0xFFFFFF);
  expectPixels(fb, 8, 1, 8, {A, A, A, A, B, B, B, B, B, B, B, B, A, A, A, A});
  expectPixels(fb, 0, 9, 16, {E, E, E, E, E, E, E, E, D, D, D, D, D, D, D, D});
  expectPixels(fb, 0, 17, 4, {A, B, C, A});
  expectPixels(fb, 4, 17, 4, {A, B, C, D});
  expectPixels(fb, 8, 17, 4, {D, E, A, D, E, A});
}

TEST(Tight, StreamResetStartsAFreshDictionary) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(8, 2, pf);
  Writer row;
  for (int i = 0; i < 8; ++i) tpx(row, uint32_t(i) * 0x111111);
  Deflater first;
  Bytes z1 = first(row.data());
  Deflater fresh;  // what a server sends after it reset its stream 0
  Bytes z2 = fresh(row.data());
  Writer w;
  w.rect(0, 0, 8, 1, enc::Tight).u8(0x00).bytes(compact(z1.size())).bytes(z1);
  // The low bit of the control byte resets stream 0 before use. z2 opens with a new zlib header,
  // which an inflater still in the middle of the first stream would misread as compressed data.
  w.rect(0, 1, 8, 1, enc::Tight).u8(0x01).bytes(compact(z2.size())).bytes(z2);
  feed(p, 2, w.data());
  EXPECT_EQ(p.client.fb().pixel(7, 1), 7u * 0x111111);
}

TEST(Tight, GradientFilterAndTwoBytePixels) {
  {
    const PixelFormat pf = PixelFormat::rgb888();
    Pair p = normalPair(2, 1, pf);
    // (10,20,30) then (15,25,35): differences (10,20,30) and (5,5,5).
    feed(p, 1, Writer().rect(0, 0, 2, 1, enc::Tight).u8(0x40).u8(2).u8(10).u8(20).u8(30).u8(5).u8(5).u8(5).data());
    // The gradient predicts left + above - above-left, with zero outside the rectangle. The first
    // pixel is therefore its own difference, and the second adds to its left neighbour: 10 + 5, 20
    // + 5, 30 + 5 gives 0F 19 23.
    EXPECT_EQ(p.client.fb().pixel(0, 0), 0x0A141Eu);
    EXPECT_EQ(p.client.fb().pixel(1, 0), 0x0F1923u);
  }
  {
    const PixelFormat pf = PixelFormat::rgb565(true);
    Pair p = normalPair(2, 1, pf);
    feed(p, 1, Writer().rect(0, 0, 2, 1, enc::Tight).u8(0x80).u16(0xF800).data());
    EXPECT_EQ(p.client.fb().pixel(1, 0), 0xF800u);
    // The fill colour travels as a stored two-byte pixel, not as an RGB triplet, and keeps its
    // big-endian order in memory.
    EXPECT_EQ(0, std::memcmp(p.client.fb().at(1, 0), "\xF8\x00", 2));
  }
}

TEST(Tight, JpegPiece) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(16, 16, pf);
  Bytes rgb(16 * 16 * 3);
  // A single flat colour keeps JPEG's loss down to rounding, so the tolerance of 3 per channel
  // further down is enough.
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 100, rgb[i + 2] = 50;
  tjhandle tj = tjInitCompress();
  unsigned char* jpg = nullptr;
  unsigned long len = 0;
  ASSERT_EQ(tjCompress2(tj, rgb.data(), 16, 0, 16, TJPF_RGB, &jpg, &len, TJSAMP_444, 95, 0), 0);
  // The JPEG is copied first because the buffer was allocated by TurboJPEG and is released with
  // tjFree.
  Bytes data(jpg, jpg + len);
  tjFree(jpg);
  tjDestroy(tj);
  UpdateInfo u = feed(p, 1, Writer().rect(0, 0, 16, 16, enc::Tight).u8(0x90).bytes(compact(data.size())).bytes(data).data());
  EXPECT_TRUE(u.rects[0].detail.lossy);
  const uint32_t got = p.client.fb().rgb(8, 8);
  EXPECT_NEAR(int(got >> 16), 200, 3);
  EXPECT_NEAR(int((got >> 8) & 0xFF), 100, 3);
  EXPECT_NEAR(int(got & 0xFF), 50, 3);
}

TEST(Tight, PngPieceOnlyInTightPng) {
  const PixelFormat pf = PixelFormat::rgb565();
  Pair p = normalPair(3, 2, pf);
  uint8_t rgb[18] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 255};
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 3;
  img.height = 2;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // Called without a buffer, libpng only reports the size needed; the second call writes into a
  // buffer of that size.
  ASSERT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, rgb, 0, nullptr));
  Bytes png(size);
  ASSERT_TRUE(png_image_write_to_memory(&img, png.data(), &size, 0, rgb, 0, nullptr));
  // The same control byte 0xA0 that means uncompressed pixels in Tight introduces a PNG here, so
  // the client has to decide by the rectangle's encoding.
  feed(p, 1, Writer().rect(0, 0, 3, 2, enc::TightPng).u8(0xA0).bytes(compact(png.size())).bytes(png).data());
  const FrameBuffer& fb = p.client.fb();
  // All channels are 0 or 255, which survive the conversion to 5 and 6 bits and back exactly.
  EXPECT_EQ(fb.rgb(0, 0), 0xFF0000u);
  EXPECT_EQ(fb.rgb(2, 0), 0x0000FFu);
  EXPECT_EQ(fb.rgb(0, 1), 0xFFFFFFu);
  EXPECT_EQ(fb.rgb(2, 1), 0xFF00FFu);
  // The no-zlib forms belong to Tight alone.
  EXPECT_THROW(feed(p, 1, Writer().rect(0, 0, 1, 1, enc::TightPng).u8(0xE0).u8(1).u8(1).u16(1).u16(2).u8(0x80).data()),
               ProtocolError);
}

TEST(Tight, IndexBeyondThePaletteIsAnError) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(2, 1, pf);
  Writer w;
  // Three palette entries allow indexes 0 to 2; the second pixel's index is 3. Two index bytes are
  // under 12, so they are sent plain.
  tpx(tpx(tpx(w.rect(0, 0, 2, 1, enc::Tight).u8(0x60).u8(1).u8(2), A), B), C).u8(0).u8(3);
  EXPECT_THROW(feed(p, 1, w.data()), ProtocolError);
}

// --- Ultra -------------------------------------------------------------------

TEST(Ultra, Lzo1xRectangles) {
  // LZO requires this call before any other of its functions.
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  const PixelFormat pf = PixelFormat::rgb565();
  Pair p = normalPair(4, 4, pf);
  Writer raw;
  for (int i = 0; i < 16; ++i) raw.pixel(pf, uint32_t(i * 1000));
  // LZO1X's worst case for incompressible input, since the compressor is not told how large the
  // output buffer is.
  Bytes out(raw.size() + raw.size() / 16 + 67);
  std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
  lzo_uint outLen = 0;
  ASSERT_EQ(lzo1x_1_compress(raw.data().data(), raw.size(), out.data(), &outLen, wrk.data()), LZO_E_OK);
  out.resize(outLen);
  feed(p, 1, Writer().rect(0, 0, 4, 4, enc::Ultra).u32(uint32_t(out.size())).bytes(out).data());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.client.fb().pixel(i % 4, i / 4), uint32_t(i * 1000));
  // Three bytes are too few for a stream that yields the 32 bytes of a 4x4 rectangle at 16 bits.
  EXPECT_THROW(feed(p, 1, Writer().rect(0, 0, 4, 4, enc::Ultra).u32(3).u8(1).u8(2).u8(3).data()), ProtocolError);
}

}  // namespace

namespace {

TEST(Zrle, SixteenBitPixelsTravelWhole) {
  const PixelFormat pf = PixelFormat::rgb565(true);
  Pair p = normalPair(2, 1, pf);
  Deflater z;
  Writer t;
  t.u8(0).u16(0xF800).u16(0x001F);  // raw tile, 2-byte pixels as stored (big-endian)
  // The shortened pixel form applies to 32-bit formats alone, so each pixel here takes its full
  // two bytes.
  feed(p, 1, zrleRect(z, 0, 0, 2, 1, t.data()));
  EXPECT_EQ(p.client.fb().rgb(0, 0), 0xFF0000u);
  EXPECT_EQ(p.client.fb().rgb(1, 0), 0x0000FFu);
}

TEST(Tight, ThreeByteCompactLengthAndSmallPixelPalettes) {
  {
    const PixelFormat pf = PixelFormat::rgb888();
    // 128 * 43 * 3 = 16512 is just past 16383, the largest length that fits in two bytes; 42 rows
    // would give only 16128.
    Pair p = normalPair(128, 43, pf);
    Writer w;
    w.rect(0, 0, 128, 43, enc::Tight).u8(0xA0).bytes(compact(128 * 43 * 3));
    ASSERT_EQ(compact(128 * 43 * 3).size(), 3u);
    for (int i = 0; i < 128 * 43; ++i) tpx(w, uint32_t(i));
    feed(p, 1, w.data());
    EXPECT_EQ(p.client.fb().pixel(127, 42), uint32_t(128 * 43 - 1));
  }
  {
    // An 8-bit TightPng client gets basic compression: mono through stream 1.
    const PixelFormat pf = PixelFormat::bgr233();
    Pair p = normalPair(16, 8, pf);
    Deflater s1;
    Bytes bits(16, 0x0F);
    Bytes zm = s1(bits);
    // The two palette entries are single stored bytes, 0x07 and 0xC0. Each 0x0F in the bitmap
    // gives four pixels of the first and four of the second, so column 8 starts again with 0x07.
    feed(p, 1, Writer().rect(0, 0, 16, 8, enc::TightPng).u8(0x50).u8(1).u8(1).u8(0x07).u8(0xC0)
                   .bytes(compact(zm.size())).bytes(zm).data());
    EXPECT_EQ(p.client.fb().pixel(0, 0), 0x07u);
    EXPECT_EQ(p.client.fb().pixel(7, 7), 0xC0u);
    EXPECT_EQ(p.client.fb().pixel(8, 0), 0x07u);
  }
  {
    // 16-bit palette entries are stored pixels, not RGB triplets.
    const PixelFormat pf = PixelFormat::rgb565();
    Pair p = normalPair(3, 1, pf);
    // The three index bytes 2, 0, 1 are below the 12-byte limit, so they follow the palette
    // directly with no length.
    feed(p, 1, Writer().rect(0, 0, 3, 1, enc::Tight).u8(0x60).u8(1).u8(2).pixel(pf, 0x1234).pixel(pf, 0x5678)
                   .pixel(pf, 0x9ABC).u8(2).u8(0).u8(1).data());
    expectPixels(p.client.fb(), 0, 0, 3, {0x9ABC, 0x1234, 0x5678});
  }
}

}  // namespace
