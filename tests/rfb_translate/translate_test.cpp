/*
 * Checks the pixel translation routines by running random frames through them and comparing the
 * output with a slow reference that converts one pixel at a time. The helpers build formats, fill
 * frames with padded rows and call a chosen routine with a guard byte behind its output. A test
 * normally lets rfbChooseTranslation pick the routine, table and effective client format, and
 * these three have to be used together. Further cases pin rounding, byte order, out-of-range
 * shifts, zero maxima, colour maps, refusals and log lines. The random generators have fixed
 * seeds, so a failure repeats with the same pixels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "translate.h"

namespace {

// Takes plain ints so that the tables below can use bare literals, and narrows them to the field
// widths. Maxima therefore have to fit in 16 bits and shifts in 8, which still leaves room for the
// shift of 255 used by the wire-shift cases.
rfbPixelFormatInfo fmt(int bpp, int depth, bool bigEndian, int rMax, int gMax, int bMax, int rShift, int gShift,
                       int bShift, bool trueColour = true) {
  rfbPixelFormatInfo f;
  f.bitsPerPixel = static_cast<std::uint8_t>(bpp);
  f.depth = static_cast<std::uint8_t>(depth);
  f.bigEndian = bigEndian;
  f.trueColour = trueColour;
  f.redMax = static_cast<std::uint16_t>(rMax);
  f.greenMax = static_cast<std::uint16_t>(gMax);
  f.blueMax = static_cast<std::uint16_t>(bMax);
  f.redShift = static_cast<std::uint8_t>(rShift);
  f.greenShift = static_cast<std::uint8_t>(gShift);
  f.blueShift = static_cast<std::uint8_t>(bShift);
  return f;
}

// Joins the library's own log lines, so a failed comparison names the format pair in readable
// form.
std::string describe(const rfbPixelFormatInfo& f) {
  std::string s;
  for (const std::string& l : rfbPixelFormatLines(f)) s += l;
  return s;
}

// ---- the reference: one pixel at a time, straight from the definitions ----

bool hostIsBigEndian() {
  // The value 1 is stored as 01 00 on a little-endian host and as 00 01 on a big-endian one, so a
  // zero first byte means big endian.
  const std::uint16_t one = 1;
  std::uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

// A frame-buffer pixel: held in the host's order (24-bit ones low byte first).
std::uint32_t readServerPixel(const std::uint8_t* p, int bpp) {
  switch (bpp) {
    case 8: return p[0];
    case 16: {
      // Copied with memcpy because a pixel can sit at an odd address: the random frames have
      // strides such as 13 * 2 + 5 = 31 bytes.
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 24: return p[0] | p[1] << 8 | p[2] << 16;
    default: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// Shifting a 32-bit value by 32 or more is undefined in C++, so such a channel reads as 0. The
// maximum doubles as a bit mask, which works because the maxima used here are zero or one less
// than a power of two.
std::uint32_t channelOf(std::uint32_t pixel, int shift, int max) { return shift >= 32 ? 0 : (pixel >> shift) & max; }

// Works in 64 bits so that bits pushed above the pixel are kept here and cut off later by
// writeClientPixel. A value of 65535 at shift 16 already needs 32 bits, and larger shifts need
// more.
std::uint64_t place(std::uint64_t v, int shift) { return shift >= 32 ? 0 : v << shift; }

// Adding half the divisor turns the integer division into rounding to nearest. For 128 of 255
// scaled to 31 this gives (3968 + 127) / 255 = 16, where plain truncation would give 15. A zero
// input maximum yields 0 instead of a division by zero.
std::uint64_t scaled(std::uint32_t v, int inMax, int outMax) {
  return inMax == 0 ? 0 : (std::uint64_t{v} * outMax + inMax / 2) / inMax;
}

// A client pixel on the wire: its bytes in the client's byte order.
void writeClientPixel(std::uint8_t* out, std::uint64_t value, const rfbPixelFormatInfo& c) {
  // Bytes are picked by significance and not by copying memory, so the result doesn't depend on
  // the host. For a big-endian 32-bit client, out[0] gets byte 3, the highest. Value bits beyond
  // the pixel's n bytes are dropped.
  const int n = c.bitsPerPixel / 8;
  for (int i = 0; i < n; ++i) {
    const int byte = c.bigEndian ? n - 1 - i : i;
    out[i] = static_cast<std::uint8_t>(value >> (8 * byte));
  }
}

// Without a map, a server format that is not true colour gives zero pixels throughout.
std::vector<std::uint8_t> reference(const rfbPixelFormatInfo& s, const rfbPixelFormatInfo& c,
                                    const std::vector<std::uint8_t>& in, int stride, int w, int h,
                                    const rfbColourMap* map = nullptr) {
  const int ib = s.bitsPerPixel / 8, ob = c.bitsPerPixel / 8;
  // The output is packed, w * ob bytes per row, while the input advances by its stride. The
  // translation routines follow the same layout.
  std::vector<std::uint8_t> out(static_cast<size_t>(w * h * ob));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = readServerPixel(&in[y * stride + x * ib], s.bitsPerPixel);
      // Stays 0, meaning black, when a colour-mapped pixel lies outside the map's count or its
      // three entries are not all present.
      std::uint64_t v = 0;
      if (s.trueColour) {
        v = place(scaled(channelOf(p, s.redShift, s.redMax), s.redMax, c.redMax), c.redShift) |
            place(scaled(channelOf(p, s.greenShift, s.greenMax), s.greenMax, c.greenMax), c.greenShift) |
            place(scaled(channelOf(p, s.blueShift, s.blueMax), s.blueMax, c.blueMax), c.blueShift);
      } else if (map && p < map->count && 3 * p + 2 < map->entries.size()) {
        // Map entries are scaled by multiplying with max + 1 and shifting down, which truncates,
        // unlike the rounding for true colour. An 8-bit entry of 255 for a maximum of 7 gives 255
        // * 8 >> 8 = 7, so full intensity still reaches the maximum.
        const int bits = map->sixteenBit ? 16 : 8;
        v = place((std::uint64_t{map->entries[3 * p]} * (c.redMax + 1u)) >> bits, c.redShift) |
            place((std::uint64_t{map->entries[3 * p + 1]} * (c.greenMax + 1u)) >> bits, c.greenShift) |
            place((std::uint64_t{map->entries[3 * p + 2]} * (c.blueMax + 1u)) >> bits, c.blueShift);
      }
      writeClientPixel(&out[(y * w + x) * ob], v, c);
    }
  return out;
}

// Holds h rows of stride bytes each; w and h count pixels, and the bytes between the last pixel
// and the stride are padding.
struct Frame {
  std::vector<std::uint8_t> bytes;
  int stride, w, h;
};

// Random pixels with rows padded past the pixels, so the stride matters.
Frame randomFrame(int bpp, std::mt19937& rng, int w = 13, int h = 5) {
  // For 13 pixels of 32 bits the stride is 52 + 5 = 57. The padding gets random bytes too, so a
  // routine that ignores the stride reads wrong pixels and fails the comparison.
  const int stride = w * bpp / 8 + 5;
  Frame f{std::vector<std::uint8_t>(static_cast<size_t>(stride * h)), stride, w, h};
  for (auto& b : f.bytes) b = static_cast<std::uint8_t>(rng());
  return f;
}

// Returns just the pixels, with the guard byte removed, so the result compares directly with
// reference(). The format passed as c has to be the one the table was built for, since it also
// sets the output size.
std::vector<std::uint8_t> run(rfbTranslateFnType fn, const std::vector<std::uint8_t>& table,
                              const rfbPixelFormatInfo& s, const rfbPixelFormatInfo& c, const Frame& f) {
  // One guard byte after the pixels catches a routine that writes too far.
  std::vector<std::uint8_t> out(static_cast<size_t>(f.w * f.h * c.bitsPerPixel / 8) + 1, 0xA5);
  fn(table.data(), &s, &c, f.bytes.data(), out.data(), f.stride, f.w, f.h);
  EXPECT_EQ(out.back(), 0xA5) << "wrote past the output";
  out.pop_back();
  return out;
}

rfbPixelFormatInfo withOrder(rfbPixelFormatInfo f, bool bigEndian) {
  f.bigEndian = bigEndian;
  return f;
}

// Has to stay above kServers: namespace-scope variables in one source file are initialised in
// order of definition, and the server formats read this value.
const bool kHostBig = hostIsBigEndian();

// Frame-buffer formats, in the host's byte order as a frame buffer is.
const std::vector<rfbPixelFormatInfo> kServers = {
    fmt(32, 24, kHostBig, 255, 255, 255, 16, 8, 0),  // this system's frame bitmap
    fmt(32, 24, kHostBig, 255, 255, 255, 0, 8, 16),
    fmt(24, 24, false, 255, 255, 255, 16, 8, 0),
    fmt(16, 16, kHostBig, 31, 63, 31, 11, 5, 0),
    fmt(16, 15, kHostBig, 31, 31, 31, 10, 5, 0),
    fmt(8, 8, false, 7, 7, 3, 0, 3, 6),
    fmt(8, 8, false, 7, 7, 3, 5, 2, 0),
};

// Client formats; each is tried in both byte orders.
const std::vector<rfbPixelFormatInfo> kClients = {
    fmt(8, 8, false, 7, 7, 3, 5, 2, 0),      fmt(8, 6, false, 3, 3, 3, 4, 2, 0),
    fmt(16, 16, false, 31, 63, 31, 11, 5, 0), fmt(16, 15, false, 31, 31, 31, 0, 5, 10),
    fmt(24, 24, false, 255, 255, 255, 16, 8, 0), fmt(24, 24, false, 255, 255, 255, 0, 8, 16),
    fmt(32, 24, false, 255, 255, 255, 16, 8, 0), fmt(32, 24, false, 255, 255, 255, 0, 8, 16),
    fmt(32, 30, false, 1023, 1023, 1023, 20, 10, 0), fmt(32, 32, false, 65535, 255, 255, 16, 8, 0),
};

}  // namespace

// Every server size against every client size and byte order, through the
// chosen routine and through the other table family where it applies.
TEST(TranslateMatrix, EveryFormatPairMatchesThePerPixelReference) {
  std::mt19937 rng(1111);
  for (const rfbPixelFormatInfo& server : kServers)
    for (const rfbPixelFormatInfo& base : kClients)
      for (bool big : {false, true}) {
        const rfbPixelFormatInfo client = withOrder(base, big);
        const std::string what = "server\n" + describe(server) + "client\n" + describe(client);
        const Frame f = randomFrame(server.bitsPerPixel, rng);
        // Computed once and used for up to three comparisons: the chosen routine, the channel
        // tables and the single table.
        const auto want = reference(server, client, f.bytes, f.stride, f.w, f.h);

        const rfbTranslation t = rfbChooseTranslation(server, client, nullptr);
        // Stops the test here because the routine pointer is called further down.
        ASSERT_EQ(t.status, rfbTranslateStatus::Ok) << what;
        EXPECT_FALSE(t.sendBGR233ColourMap);
        // An equal format is copied bytes and all, unused bits included
        // (SameFormatIsAPlainCopy); the tables below still must agree.
        if (!t.noTranslation) {
          // Passes t.clientFormat, the format the chosen table really produces, which may differ
          // from the requested one when a colour-mapped client is switched to BGR233.
          EXPECT_EQ(run(t.translatePixels, t.table, server, t.clientFormat, f), want) << what;
          // Servers of 24 or 32 bits get one table per channel, since a table over whole pixels
          // would need at least 2^24 entries. Servers of 8 or 16 bits get a single lookup with 256
          // or 65536 entries.
          const rfbTranslateFnType expected = server.bitsPerPixel >= 24
                                                  ? rfbChannelTablesRoutine(server.bitsPerPixel, client.bitsPerPixel)
                                                  : rfbOneTableRoutine(server.bitsPerPixel, client.bitsPerPixel);
          EXPECT_EQ(t.translatePixels, expected);
        }

        // Channel tables are tried for each pair, including 8 and 16-bit servers for which the
        // chooser prefers the single table.
        const auto channels = rfbBuildChannelTables(server, client);
        EXPECT_EQ(run(rfbChannelTablesRoutine(server.bitsPerPixel, client.bitsPerPixel), channels, server, client, f),
                  want)
            << "channel tables\n" << what;
        if (server.bitsPerPixel <= 16) {
          const auto one = rfbBuildOneTableTrueColour(server, client);
          // One entry of client pixel size per possible server pixel, plus one extra byte for
          // 24-bit clients. A 16-bit server with a 24-bit client gives 65536 * 3 + 1 = 196609
          // bytes.
          ASSERT_EQ(one.size(), (size_t{1} << server.bitsPerPixel) * (client.bitsPerPixel / 8) +
                                    (client.bitsPerPixel == 24 ? 1 : 0));
          EXPECT_EQ(run(rfbOneTableRoutine(server.bitsPerPixel, client.bitsPerPixel), one, server, client, f), want)
              << "single table\n" << what;
        }
      }
}

TEST(TranslateMatrix, SameFormatIsAPlainCopy) {
  std::mt19937 rng(2);
  for (const rfbPixelFormatInfo& server : kServers) {
    const rfbTranslation t = rfbChooseTranslation(server, server, nullptr);
    EXPECT_TRUE(t.noTranslation);
    EXPECT_EQ(t.logLine, "no translation needed\n");
    EXPECT_EQ(t.translatePixels, &rfbCopyPixels);
    EXPECT_TRUE(t.table.empty());
    const Frame f = randomFrame(server.bitsPerPixel, rng);
    const auto out = run(t.translatePixels, t.table, server, server, f);
    const int rowBytes = f.w * server.bitsPerPixel / 8;
    // Compared row by row because the source rows carry five padding bytes that the packed output
    // doesn't have.
    for (int y = 0; y < f.h; ++y)
      EXPECT_EQ(0, std::memcmp(&out[y * rowBytes], &f.bytes[y * f.stride], rowBytes)) << describe(server);
  }
  // Byte order does not matter at 8 bits per pixel; a depth or shift does.
  const rfbPixelFormatInfo s8 = kServers[5];
  EXPECT_TRUE(rfbChooseTranslation(s8, withOrder(s8, true), nullptr).noTranslation);
  // Each of the two variants differs from the server in a single field, which shows that depth
  // alone or one shift alone is enough to require a translation.
  rfbPixelFormatInfo other = kServers[0];
  other.depth = 32;
  EXPECT_FALSE(rfbChooseTranslation(kServers[0], other, nullptr).noTranslation);
  other = kServers[0];
  other.blueShift = 1;
  EXPECT_FALSE(rfbChooseTranslation(kServers[0], other, nullptr).noTranslation);
}

TEST(TranslateCases, ChannelScalingRoundsToNearest) {
  const rfbPixelFormatInfo server = kServers[0];
  // Uses the host's byte order so that the two output bytes can be read back as a plain 16-bit
  // integer.
  const rfbPixelFormatInfo client = fmt(16, 16, kHostBig, 31, 63, 31, 11, 5, 0);
  const rfbTranslation t = rfbChooseTranslation(server, client, nullptr);
  struct Case {
    std::uint32_t in;
    std::uint16_t out;
  };
  // The half-way inputs tell rounding from truncation: 0x80 is 128, and 128 * 63 / 255 is about
  // 31.6, so green has to be 32, while red and blue go from about 15.6 to 16.
  for (const Case& c : {Case{0x00FF0000, 31 << 11}, Case{0x00800000, 16 << 11}, Case{0x00008000, 32 << 5},
                        Case{0x00000080, 16}, Case{0x00FFFFFF, 0xFFFF}, Case{0, 0}}) {
    std::uint16_t out = 0;
    t.translatePixels(t.table.data(), &server, &client, &c.in, &out, 4, 1, 1);
    EXPECT_EQ(out, c.out) << std::hex << c.in;
  }
}

TEST(TranslateCases, ByteOrdersOfMultiByteClients) {
  const rfbPixelFormatInfo server = kServers[0];
  const std::uint32_t pixel = 0x00A1B2C3;  // red A1, green B2, blue C3
  struct Case {
    rfbPixelFormatInfo client;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {withOrder(server, !kHostBig), {}},  // filled below: the input's bytes reversed
      {fmt(24, 24, false, 255, 255, 255, 16, 8, 0), {0xC3, 0xB2, 0xA1}},
      {fmt(24, 24, true, 255, 255, 255, 16, 8, 0), {0xA1, 0xB2, 0xC3}},
      {fmt(24, 24, false, 255, 255, 255, 0, 8, 16), {0xA1, 0xB2, 0xC3}},
      {fmt(32, 24, true, 255, 255, 255, 16, 8, 0), {0x00, 0xA1, 0xB2, 0xC3}},
      {fmt(32, 24, false, 255, 255, 255, 16, 8, 0), {0xC3, 0xB2, 0xA1, 0x00}},
  };
  // Iterates over copies because the expected bytes of the first case are filled in here and the
  // array is const.
  for (Case c : cases) {
    if (c.bytes.empty()) {
      // Reversing the bytes as they lie in memory gives the right expectation on either kind of
      // host. On a little-endian one C3 B2 A1 00 becomes 00 A1 B2 C3.
      std::uint8_t raw[4];
      std::memcpy(raw, &pixel, 4);
      c.bytes = {raw[3], raw[2], raw[1], raw[0]};
    }
    const rfbTranslation t = rfbChooseTranslation(server, c.client, nullptr);
    std::vector<std::uint8_t> out(c.client.bitsPerPixel / 8);
    t.translatePixels(t.table.data(), &server, &t.clientFormat, &pixel, out.data(), 4, 1, 1);
    EXPECT_EQ(out, c.bytes) << describe(c.client);
  }
}

// Shifts come from the wire as 0-255; none may shift a 32-bit value by 32 or
// more (the sanitizer build checks), and a channel shifted out of the pixel
// contributes nothing.
TEST(TranslateCases, WireShiftsOfAnySizeAreSafe) {
  std::mt19937 rng(4);
  // The shifts cover several ways out of the pixel: 16 in a 16-bit pixel moves a channel just past
  // the top, 32 and above would be undefined as a 32-bit shift, and green at 31 leaves only its
  // lowest bit inside.
  const rfbPixelFormatInfo clients[] = {
      fmt(32, 24, false, 255, 255, 255, 32, 8, 255), fmt(32, 24, true, 255, 255, 255, 200, 31, 33),
      fmt(16, 16, false, 31, 63, 31, 16, 40, 0),     fmt(8, 8, false, 7, 7, 3, 8, 9, 250),
      fmt(24, 24, true, 255, 255, 255, 24, 64, 128),
  };
  for (const rfbPixelFormatInfo& server : {kServers[0], kServers[3], kServers[5]})
    for (const rfbPixelFormatInfo& client : clients) {
      const Frame f = randomFrame(server.bitsPerPixel, rng);
      const rfbTranslation t = rfbChooseTranslation(server, client, nullptr);
      ASSERT_EQ(t.status, rfbTranslateStatus::Ok);
      EXPECT_EQ(run(t.translatePixels, t.table, server, client, f), reference(server, client, f.bytes, f.stride, f.w, f.h))
          << describe(server) << describe(client);
    }
  // A server format with huge shifts reads every channel as 0.
  const rfbPixelFormatInfo odd = fmt(16, 16, kHostBig, 31, 63, 31, 40, 255, 32);
  const auto table = rfbBuildOneTableTrueColour(odd, kServers[0]);
  // With each channel read as 0, all 65536 entries of four bytes have to be zero.
  for (std::size_t i = 0; i < table.size(); ++i) ASSERT_EQ(table[i], 0) << i;
}

TEST(TranslateCases, ZeroMaximaDoNotDivideByZero) {
  std::mt19937 rng(8);
  // Red and blue have no input range and the client's green has no output range, so each channel
  // comes out as 0 by one path or the other, whatever the random pixels are.
  const rfbPixelFormatInfo server = fmt(32, 24, kHostBig, 0, 255, 0, 16, 8, 0);
  const rfbPixelFormatInfo client = fmt(16, 16, false, 31, 0, 31, 11, 5, 0);
  const Frame f = randomFrame(32, rng);
  const rfbTranslation t = rfbChooseTranslation(server, client, nullptr);
  EXPECT_EQ(run(t.translatePixels, t.table, server, client, f), reference(server, client, f.bytes, f.stride, f.w, f.h));
}

TEST(TranslateColourMaps, EightBitColourMapClientGetsBGR233) {
  const rfbPixelFormatInfo server = kServers[0];
  // A colour-mapped client's maxima and shifts carry no meaning, so they are zero here, and the
  // chooser has to replace the format with BGR233.
  rfbPixelFormatInfo client = fmt(8, 8, false, 0, 0, 0, 0, 0, 0, false);
  const rfbTranslation t = rfbChooseTranslation(server, client, nullptr);
  ASSERT_EQ(t.status, rfbTranslateStatus::Ok);
  EXPECT_TRUE(t.sendBGR233ColourMap);
  EXPECT_TRUE(rfbPixelFormatsEqual(t.clientFormat, rfbBGR233Format));
  EXPECT_EQ(t.clientFormat.trueColour, 1);
  struct Case {
    std::uint32_t in;
    std::uint8_t out;
  };
  // b * 64 + g * 8 + r
  for (const Case& c : {Case{0x00FF0000, 7}, Case{0x0000FF00, 7 * 8}, Case{0x000000FF, 3 * 64},
                        Case{0x00FFFFFF, 255}, Case{0x00000000, 0}, Case{0x00800055, 4 + 1 * 64}}) {
    // Preset to a value that none of the cases expects, so a routine that writes nothing fails.
    std::uint8_t out = 0xEE;
    t.translatePixels(t.table.data(), &server, &t.clientFormat, &c.in, &out, 4, 1, 1);
    EXPECT_EQ(out, c.out) << std::hex << c.in;
  }

  const auto msg = rfbBGR233ColourMapMessage();
  // A header of 6 bytes followed by 256 colours of three 16-bit parts: 6 + 256 * 6 = 1542.
  ASSERT_EQ(msg.size(), 1542u);
  // Message type 1, one padding byte, first colour 0 and a count of 256, both in big-endian order.
  EXPECT_EQ(std::vector<std::uint8_t>(msg.begin(), msg.begin() + 6), (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0}));
  // Reads part c (0 red, 1 green, 2 blue) of colour i as a big-endian 16-bit number. Colour 1
  // starts at byte 12.
  auto colour = [&](int i, int c) { return msg[6 + 6 * i + 2 * c] << 8 | msg[6 + 6 * i + 2 * c + 1]; };
  for (int b = 0; b < 4; ++b)
    for (int g = 0; g < 8; ++g)
      for (int r = 0; r < 8; ++r) {
        // The index is built just as a BGR233 pixel is, with blue in the top two bits, so each
        // pixel the client receives selects the colour it encodes.
        const int i = b * 64 + g * 8 + r;
        ASSERT_EQ(colour(i, 0), r * 65535 / 7) << i;
        ASSERT_EQ(colour(i, 1), g * 65535 / 7) << i;
        ASSERT_EQ(colour(i, 2), b * 65535 / 3) << i;
      }
  EXPECT_EQ(colour(255, 0), 65535);
  EXPECT_EQ(colour(1, 0), 9362);
}

TEST(TranslateColourMaps, ColourMappedServerUsesItsMap) {
  std::mt19937 rng(6);
  // Holds 16 colours while the random server pixels range over 0-255, so most of them fall outside
  // the map and have to come out black.
  rfbColourMap map16{16, true, {}};
  for (int i = 0; i < 16 * 3; ++i) map16.entries.push_back(static_cast<std::uint16_t>(rng()));
  rfbColourMap map8{256, false, {}};
  // Entries of a map that is not sixteen-bit are limited to 0-255, matching the 8-bit scaling in
  // reference().
  for (int i = 0; i < 256 * 3; ++i) map8.entries.push_back(static_cast<std::uint16_t>(rng() & 0xFF));
  rfbColourMap lying{256, true, {65535, 0, 0}};  // claims 256 colours, holds one

  const rfbPixelFormatInfo server = fmt(8, 8, false, 0, 0, 0, 0, 0, 0, false);
  for (const rfbColourMap* map : {&map16, &map8, &lying})
    for (const rfbPixelFormatInfo& base : kClients)
      for (bool big : {false, true}) {
        const rfbPixelFormatInfo client = withOrder(base, big);
        const Frame f = randomFrame(8, rng);
        const rfbTranslation t = rfbChooseTranslation(server, client, map);
        ASSERT_EQ(t.status, rfbTranslateStatus::Ok);
        EXPECT_EQ(run(t.translatePixels, t.table, server, client, f),
                  reference(server, client, f.bytes, f.stride, f.w, f.h, map))
            << describe(client);
      }
  // No map at all: every colour is black.
  const rfbTranslation t = rfbChooseTranslation(server, kClients[6], nullptr);
  for (std::uint8_t b : t.table) ASSERT_EQ(b, 0);
}

TEST(TranslateRefusals, UnsupportedFormatsAreRefusedWithTheirLines) {
  struct Case {
    rfbPixelFormatInfo server, client;
    rfbTranslateStatus status;
    const char* line;
  };
  const rfbPixelFormatInfo s = kServers[0];
  // Covers refusals from both sides: unsupported pixel sizes, and a client colour map that is
  // deeper than 8 bits.
  const Case cases[] = {
      {s, fmt(12, 12, false, 15, 15, 15, 8, 4, 0), rfbTranslateStatus::BadClientBitsPerPixel,
       "rfbSetTranslateFunction: client bits per pixel not 8, 16 or 32\n"},
      {s, fmt(1, 1, false, 1, 1, 1, 0, 0, 0), rfbTranslateStatus::BadClientBitsPerPixel,
       "rfbSetTranslateFunction: client bits per pixel not 8, 16 or 32\n"},
      {s, fmt(16, 16, false, 0, 0, 0, 0, 0, 0, false), rfbTranslateStatus::ClientColourMapTooDeep,
       "rfbSetTranslateFunction: client has colour map but 16-bit - can only cope with 8-bit colour maps\n"},
      {fmt(12, 12, false, 15, 15, 15, 8, 4, 0), s, rfbTranslateStatus::BadServerBitsPerPixel,
       "rfbSetTranslateFunction: server bits per pixel not 8, 16 or 32 (is 12)\n"},
  };
  for (const Case& c : cases) {
    const rfbTranslation t = rfbChooseTranslation(c.server, c.client, nullptr);
    EXPECT_EQ(t.status, c.status) << c.line;
    EXPECT_EQ(t.logLine, c.line);
    EXPECT_TRUE(t.table.empty());
  }
  // Asked directly, the routine lookups answer an unsupported size with a null pointer and the
  // table builders with an empty table, so direct callers have to check for these.
  EXPECT_EQ(rfbOneTableRoutine(12, 8), nullptr);
  EXPECT_EQ(rfbChannelTablesRoutine(32, 0), nullptr);
  EXPECT_TRUE(rfbBuildChannelTables(s, fmt(12, 12, false, 15, 15, 15, 8, 4, 0)).empty());
  EXPECT_TRUE(rfbBuildOneTableTrueColour(s, kServers[3]).empty()) << "no single table for a 32-bit server";
}

TEST(TranslateLog, PixelFormatLines) {
  struct Case {
    rfbPixelFormatInfo f;
    std::vector<std::string> lines;
  };
  // Byte order is left out at 8 bits per pixel even though the flag is set, and at 1 bit per pixel
  // the same flag selects the bit order text instead.
  const Case cases[] = {
      {fmt(32, 24, false, 255, 255, 255, 16, 8, 0),
       {"  32 bpp, depth 24, little endian\n", "  true colour: max r 255 g 255 b 255, shift r 16 g 8 b 0\n"}},
      {fmt(16, 16, true, 31, 63, 31, 11, 5, 0),
       {"  16 bpp, depth 16, big endian\n", "  true colour: max r 31 g 63 b 31, shift r 11 g 5 b 0\n"}},
      {fmt(8, 8, true, 0, 0, 0, 0, 0, 0, false), {"  8 bpp, depth 8\n", "  uses a colour map (not true colour).\n"}},
      {fmt(1, 1, true, 1, 1, 1, 0, 0, 0, false),
       {"  1 bpp, most sig bit in each byte is leftmost on the screen.\n", "  uses a colour map (not true colour).\n"}},
      {fmt(1, 1, false, 1, 1, 1, 0, 0, 0, false),
       {"  1 bpp, least sig bit in each byte is leftmost on the screen.\n", "  uses a colour map (not true colour).\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfbPixelFormatLines(c.f), c.lines);
    std::vector<std::string> logged;
    // The logging function has to hand over the same lines, in the same order, as the function
    // that returns them.
    rfbLogPixelFormat(c.f, [&](const char* line) { logged.emplace_back(line); });
    EXPECT_EQ(logged, c.lines);
  }
}
