/*
 * Converts rectangles of pixels from a server's format to a client's by table lookup.
 * rfbChooseTranslation checks both formats, then pairs a routine with a table: one table indexed
 * by the whole pixel for 8 and 16-bit servers, or one per channel for 24 and 32-bit ones. The
 * table builders do the scaling, shifting and byte swapping up front, so the pixel loops just look
 * up, combine and store. Routine and table must stay together, because the routine relies on the
 * layout and the server maxima the table was built with. Equal formats are copied without a table.
 */
#include "translate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool supportedSize(int bitsPerPixel) {
  return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Shifts by a format's shift field. The field comes from the wire and may be
// anything up to 255; shifting a 32-bit value that far is undefined, and the
// bits would fall outside every pixel anyway.
inline std::uint32_t shiftDown(std::uint32_t v, unsigned shift) { return shift < 32 ? v >> shift : 0; }
inline std::uint64_t shiftUp(std::uint64_t v, unsigned shift) { return shift < 32 ? v << shift : 0; }

template <int Bytes>
inline std::uint32_t loadPixel(const std::uint8_t* p) {
  if constexpr (Bytes == 1) {
    return *p;
  } else if constexpr (Bytes == 2) {
    // memcpy rather than a pointer cast, since a pixel in a byte buffer need not be aligned for a
    // 16-bit read.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (Bytes == 3) {
    // Assembled byte by byte, because a four-byte load would read beyond the pixel. Bytes 11 22 33
    // (hex) give 0x332211 on any host.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  } else {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

template <int Bytes>
inline void storePixel(std::uint8_t* p, std::uint32_t v) {
  if constexpr (Bytes == 1) {
    *p = static_cast<std::uint8_t>(v);
  } else if constexpr (Bytes == 2) {
    const auto s = static_cast<std::uint16_t>(v);
    std::memcpy(p, &s, 2);
  } else if constexpr (Bytes == 3) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
  } else {
    std::memcpy(p, &v, 4);
  }
}

void storeEntry(std::uint8_t* p, int bytes, std::uint32_t v) {
  // Turns the run-time entry size into the compile-time one storePixel takes; bytes must be 1 to
  // 4.
  switch (bytes) {
    case 1: storePixel<1>(p, v); break;
    case 2: storePixel<2>(p, v); break;
    case 3: storePixel<3>(p, v); break;
    default: storePixel<4>(p, v); break;
  }
}

// Truncates a client pixel value to its size and puts it in the client's byte
// order (the value is stored natively, 24-bit ones low byte first).
std::uint32_t finishEntry(std::uint64_t value, int bytes, bool swap) {
  // Four bytes are a case of their own because 1u << 32 is undefined. For 2 bytes the mask is
  // 0xFFFF, which drops channel bits shifted beyond the pixel.
  const auto v = static_cast<std::uint32_t>(bytes == 4 ? value & 0xFFFFFFFFu : value & ((1u << (8 * bytes)) - 1));
  if (!swap) return v;
  switch (bytes) {
    case 2: return static_cast<std::uint32_t>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
    // Exchanges the outer bytes and keeps the middle one: 0x112233 becomes 0x332211.
    case 3: return ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
    case 4: return __builtin_bswap32(v);
    default: return v;
  }
}

// A channel value of range 0..inMax scaled to 0..outMax, rounded.
inline std::uint64_t scaleChannel(std::uint64_t v, unsigned inMax, unsigned outMax) {
  // Adding half of inMax rounds to nearest: 128 of 255 scaled to 7 is (896 + 127) / 255 = 4, where
  // plain division gives 3. A maximum of 0 must not reach the division.
  return inMax == 0 ? 0 : (v * outMax + inMax / 2) / inMax;
}

bool byteOrdersDiffer(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out) {
  // Any non-zero flag counts as true, so both are normalised first. The swap is relative to the
  // server's flag, not to the host's order.
  return (in.bigEndian != 0) != (out.bigEndian != 0);
}

// An empty table with room for count entries of the client's size.
rfbTranslationTable tableFor(std::size_t count, int bytes) {
  return rfbTranslationTable(count * static_cast<std::size_t>(bytes) + (bytes == 3 ? 1 : 0), 0);
}

}  // namespace

bool rfbPixelFormatsEqual(const rfbPixelFormatInfo& a, const rfbPixelFormatInfo& b) {
  if (a.bitsPerPixel != b.bitsPerPixel || a.depth != b.depth) return false;
  // A one-byte pixel has no byte order, so differing flags must not force a translation.
  if (a.bitsPerPixel != 8 && (a.bigEndian != 0) != (b.bigEndian != 0)) return false;
  if ((a.trueColour != 0) != (b.trueColour != 0)) return false;
  if (!a.trueColour) return true;
  return a.redMax == b.redMax && a.greenMax == b.greenMax && a.blueMax == b.blueMax && a.redShift == b.redShift &&
         a.greenShift == b.greenShift && a.blueShift == b.blueShift;
}

std::vector<std::string> rfbPixelFormatLines(const rfbPixelFormatInfo& f) {
  std::vector<std::string> lines;
  char line[160];
  if (f.bitsPerPixel == 1) {
    std::snprintf(line, sizeof line, "  1 bpp, %s sig bit in each byte is leftmost on the screen.\n",
                  f.bigEndian ? "most" : "least");
  } else {
    std::snprintf(line, sizeof line, "  %d bpp, depth %d%s\n", f.bitsPerPixel, f.depth,
                  f.bitsPerPixel == 8 ? "" : (f.bigEndian ? ", big endian" : ", little endian"));
  }
  lines.emplace_back(line);
  if (f.trueColour) {
    std::snprintf(line, sizeof line, "  true colour: max r %d g %d b %d, shift r %d g %d b %d\n", f.redMax,
                  f.greenMax, f.blueMax, f.redShift, f.greenShift, f.blueShift);
    lines.emplace_back(line);
  } else {
    lines.emplace_back("  uses a colour map (not true colour).\n");
  }
  return lines;
}

void rfbLogPixelFormat(const rfbPixelFormatInfo& format, const std::function<void(const char* line)>& log) {
  for (const std::string& line : rfbPixelFormatLines(format)) log(line.c_str());
}

// ---------------------------------------------------------------- tables

void rfbFillChannelTable(std::uint8_t* entries, int bytesPerEntry, unsigned inMax, unsigned outMax,
                         unsigned outShift, bool swap) {
  // Runs up to and including inMax, so a maximum of 0 still writes one entry.
  for (unsigned v = 0; v <= inMax; ++v) {
    // For inMax 255, outMax 31 and outShift 11, v = 255 gives 31 << 11 = 0xF800, stored as 0x00F8
    // when swap is set.
    const std::uint64_t value = shiftUp(scaleChannel(v, inMax, outMax), outShift);
    storeEntry(entries + static_cast<std::size_t>(v) * bytesPerEntry, bytesPerEntry,
               finishEntry(value, bytesPerEntry, swap));
  }
}

rfbTranslationTable rfbBuildChannelTables(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out) {
  if (!supportedSize(out.bitsPerPixel)) return {};
  const int bytes = out.bitsPerPixel / 8;
  // Maxima of 255 give 3 * 256 = 768 entries; for a 16-bit client that is 1536 bytes, with green
  // starting at byte 512 and blue at 1024. rfbMapPixelsChannelTables recomputes these offsets from
  // the same maxima, so a change of order or size has to be made in both.
  const std::size_t reds = in.redMax + 1u, greens = in.greenMax + 1u, blues = in.blueMax + 1u;
  rfbTranslationTable table = tableFor(reds + greens + blues, bytes);
  const bool swap = byteOrdersDiffer(in, out);
  std::uint8_t* p = table.data();
  rfbFillChannelTable(p, bytes, in.redMax, out.redMax, out.redShift, swap);
  rfbFillChannelTable(p + reds * bytes, bytes, in.greenMax, out.greenMax, out.greenShift, swap);
  rfbFillChannelTable(p + (reds + greens) * bytes, bytes, in.blueMax, out.blueMax, out.blueShift, swap);
  return table;
}

namespace {

// Fills one entry per input value of a server of 8 or 16 bits per pixel with
// the client pixel that pixel(i) gives as an unshifted client value.
template <typename PixelOf>
rfbTranslationTable buildOneTable(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out, PixelOf pixelOf) {
  if ((in.bitsPerPixel != 8 && in.bitsPerPixel != 16) || !supportedSize(out.bitsPerPixel)) return {};
  const int bytes = out.bitsPerPixel / 8;
  // Every possible input value gets an entry, 256 or 65536 of them, so rfbMapPixelsOneTable needs
  // no bounds check.
  const std::size_t count = std::size_t{1} << in.bitsPerPixel;
  rfbTranslationTable table = tableFor(count, bytes);
  const bool swap = byteOrdersDiffer(in, out);
  for (std::size_t i = 0; i < count; ++i)
    storeEntry(table.data() + i * bytes, bytes, finishEntry(pixelOf(static_cast<std::uint32_t>(i)), bytes, swap));
  return table;
}

}  // namespace

rfbTranslationTable rfbBuildOneTableTrueColour(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out) {
  // Extracts one channel, scales it and moves it to the client's position. With red at shift 11
  // and maximum 31, pixel 0xF800 gives 31; for a client maximum of 7 and shift 0 it becomes (31 *
  // 7 + 15) / 31 = 7.
  auto channel = [](std::uint32_t i, unsigned inShift, unsigned inMax, unsigned outMax, unsigned outShift) {
    return shiftUp(scaleChannel(shiftDown(i, inShift) & inMax, inMax, outMax), outShift);
  };
  return buildOneTable(in, out, [&](std::uint32_t i) {
    return channel(i, in.redShift, in.redMax, out.redMax, out.redShift) |
           channel(i, in.greenShift, in.greenMax, out.greenMax, out.greenShift) |
           channel(i, in.blueShift, in.blueMax, out.blueMax, out.blueShift);
  });
}

rfbTranslationTable rfbBuildOneTableColourMap(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out,
                                              const rfbColourMap& map) {
  const unsigned valueBits = map.sixteenBit ? 16 : 8;
  // Never past the entries actually held, whatever count claims.
  const std::size_t colours = std::min<std::size_t>(map.count, map.entries.size() / 3);
  auto channel = [&](std::uint64_t v, unsigned outMax, unsigned outShift) {
    // Multiplying by outMax + 1 and dropping valueBits bits rounds down, unlike scaleChannel. An
    // 8-bit 200 for outMax 7 gives 200 * 8 = 1600, and 1600 >> 8 = 6; 255 gives 2040 >> 8 = 7, so
    // the top value still reaches outMax.
    return shiftUp((v * (outMax + 1u)) >> valueBits, outShift);
  };
  return buildOneTable(in, out, [&](std::uint32_t i) -> std::uint64_t {
    // Pixel values without a colour become client pixel 0, so a short or empty map still yields a
    // full table.
    if (i >= colours) return 0;
    const std::uint16_t* rgb = &map.entries[3 * static_cast<std::size_t>(i)];
    return channel(rgb[0], out.redMax, out.redShift) | channel(rgb[1], out.greenMax, out.greenShift) |
           channel(rgb[2], out.blueMax, out.blueShift);
  });
}

// ---------------------------------------------------------------- routines

void rfbCopyPixels(const std::uint8_t*, const rfbPixelFormatInfo*, const rfbPixelFormatInfo* out, const void* iptr,
                   void* optr, int bytesBetweenInputLines, int width, int height) {
  // A negative width converted to size_t below would become a huge row length.
  if (width <= 0 || height <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * (out->bitsPerPixel / 8);
  const auto* ip = static_cast<const std::uint8_t*>(iptr);
  auto* op = static_cast<std::uint8_t*>(optr);
  for (int y = 0; y < height; ++y, ip += bytesBetweenInputLines, op += rowBytes) std::memcpy(op, ip, rowBytes);
}

template <int InBits, int OutBits>
void rfbMapPixelsOneTable(const std::uint8_t* table, const rfbPixelFormatInfo*, const rfbPixelFormatInfo*,
                          const void* iptr, void* optr, int bytesBetweenInputLines, int width, int height) {
  constexpr int In = InBits / 8, Out = OutBits / 8;
  const auto* row = static_cast<const std::uint8_t*>(iptr);
  auto* op = static_cast<std::uint8_t*>(optr);
  for (int y = 0; y < height; ++y, row += bytesBetweenInputLines) {
    const std::uint8_t* ip = row;
    // The entry is a finished client pixel and is moved as it is. Input value 258 with 4-byte
    // entries is read at offset 258 * 4 = 1032.
    for (int x = 0; x < width; ++x, ip += In, op += Out)
      storePixel<Out>(op, loadPixel<Out>(table + static_cast<std::size_t>(loadPixel<In>(ip)) * Out));
  }
}

template <int InBits, int OutBits>
void rfbMapPixelsChannelTables(const std::uint8_t* table, const rfbPixelFormatInfo* in, const rfbPixelFormatInfo*,
                               const void* iptr, void* optr, int bytesBetweenInputLines, int width, int height) {
  constexpr int In = InBits / 8, Out = OutBits / 8;
  const unsigned redMax = in->redMax, greenMax = in->greenMax, blueMax = in->blueMax;
  const unsigned redShift = in->redShift, greenShift = in->greenShift, blueShift = in->blueShift;
  const std::uint8_t* red = table;
  const std::uint8_t* green = red + (redMax + 1u) * Out;
  const std::uint8_t* blue = green + (greenMax + 1u) * Out;
  const auto* row = static_cast<const std::uint8_t*>(iptr);
  auto* op = static_cast<std::uint8_t*>(optr);
  for (int y = 0; y < height; ++y, row += bytesBetweenInputLines) {
    // Each row starts afresh from row, because the stride may be larger than the width * In bytes
    // that ip covers.
    const std::uint8_t* ip = row;
    for (int x = 0; x < width; ++x, ip += In, op += Out) {
      const std::uint32_t v = loadPixel<In>(ip);
      // Masking with the maximum keeps each index at or below it, so no lookup leaves its
      // channel's table. Entries may already be byte-swapped; swapping just moves whole bytes, so
      // ORing swapped parts equals swapping the combined pixel.
      storePixel<Out>(op, loadPixel<Out>(red + (shiftDown(v, redShift) & redMax) * Out) |
                              loadPixel<Out>(green + (shiftDown(v, greenShift) & greenMax) * Out) |
                              loadPixel<Out>(blue + (shiftDown(v, blueShift) & blueMax) * Out));
    }
  }
}

// The template bodies live here while the header declares the instances extern, so each size pair
// must be instantiated here for other files to link.
#define RFB_TRANSLATE_INSTANTIATE(in, out)                                                                   \
  template void rfbMapPixelsOneTable<in, out>(const std::uint8_t*, const rfbPixelFormatInfo*,              \
                                              const rfbPixelFormatInfo*, const void*, void*, int, int, int); \
  template void rfbMapPixelsChannelTables<in, out>(const std::uint8_t*, const rfbPixelFormatInfo*,         \
                                                   const rfbPixelFormatInfo*, const void*, void*, int, int, int);
RFB_TRANSLATE_FOR_ALL(RFB_TRANSLATE_INSTANTIATE)
#undef RFB_TRANSLATE_INSTANTIATE

namespace {

// Index 0..3 for 8, 16, 24, 32 bits per pixel; -1 for anything else.
int sizeIndex(int bitsPerPixel) { return supportedSize(bitsPerPixel) ? bitsPerPixel / 8 - 1 : -1; }

#define RFB_TRANSLATE_ONE(in, out) &rfbMapPixelsOneTable<in, out>,
#define RFB_TRANSLATE_CHANNELS(in, out) &rfbMapPixelsChannelTables<in, out>,
// The list macro runs through the output sizes within each input size, giving rows of four; pick
// depends on that order.
constexpr rfbTranslateFnType kOneTable[16] = {RFB_TRANSLATE_FOR_ALL(RFB_TRANSLATE_ONE)};
constexpr rfbTranslateFnType kChannelTables[16] = {RFB_TRANSLATE_FOR_ALL(RFB_TRANSLATE_CHANNELS)};
#undef RFB_TRANSLATE_ONE
#undef RFB_TRANSLATE_CHANNELS

rfbTranslateFnType pick(const rfbTranslateFnType (&routines)[16], int inBits, int outBits) {
  const int i = sizeIndex(inBits), o = sizeIndex(outBits);
  // From 16 to 32 bits, i is 1 and o is 3, so entry 1 * 4 + 3 = 7 is taken.
  return i < 0 || o < 0 ? nullptr : routines[i * 4 + o];
}

}  // namespace

rfbTranslateFnType rfbOneTableRoutine(int inBits, int outBits) { return pick(kOneTable, inBits, outBits); }

rfbTranslateFnType rfbChannelTablesRoutine(int inBits, int outBits) { return pick(kChannelTables, inBits, outBits); }

// ---------------------------------------------------------------- choice

std::array<std::uint8_t, rfbBGR233ColourMapMessageSize> rfbBGR233ColourMapMessage() {
  std::array<std::uint8_t, rfbBGR233ColourMapMessageSize> msg{};
  msg[0] = 1;  // SetColourMapEntries
  msg[4] = 1;  // 256 colours from colour 0 (big-endian u16 at offset 4)
  // The 6-byte header is followed by 256 colours of three 16-bit values: 6 + 256 * 6 = 1542 bytes,
  // which fills the array exactly.
  std::uint8_t* p = msg.data() + 6;
  auto put16 = [&](unsigned v) {
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  };
  // Red varies fastest, so colours come out in index order, matching the shifts 0, 3 and 6 of
  // rfbBGR233Format. Colour 10 is r 2, g 1, b 0 and gets 18724, 9362, 0.
  for (unsigned b = 0; b < 4; ++b)
    for (unsigned g = 0; g < 8; ++g)
      for (unsigned r = 0; r < 8; ++r) {
        put16(r * 65535 / 7);
        put16(g * 65535 / 7);
        put16(b * 65535 / 3);
      }
  return msg;
}

// The sizes are checked first, then a colour-map client is given its replacement format, and then
// the formats are compared. A refused result still has the default copy routine in
// translatePixels, so callers must look at status before using it.
rfbTranslation rfbChooseTranslation(const rfbPixelFormatInfo& server, const rfbPixelFormatInfo& client,
                                    const rfbColourMap* serverColourMap) {
  rfbTranslation t;
  t.clientFormat = client;
  char line[160];
  // The message must be in line before this is called, since its text is copied into logLine.
  auto refuse = [&](rfbTranslateStatus status) {
    t.status = status;
    t.logLine = line;
    return t;
  };
  if (!supportedSize(server.bitsPerPixel)) {
    std::snprintf(line, sizeof line, "%s: server bits per pixel not 8, 16 or 32 (is %d)\n", "rfbSetTranslateFunction",
                  server.bitsPerPixel);
    return refuse(rfbTranslateStatus::BadServerBitsPerPixel);
  }
  if (!supportedSize(client.bitsPerPixel)) {
    std::snprintf(line, sizeof line, "%s: client bits per pixel not 8, 16 or 32\n", "rfbSetTranslateFunction");
    return refuse(rfbTranslateStatus::BadClientBitsPerPixel);
  }
  if (!client.trueColour && client.bitsPerPixel != 8) {
    std::snprintf(line, sizeof line,
                  "rfbSetTranslateFunction: client has colour map but %d-bit - can only cope with 8-bit colour maps\n",
                  client.bitsPerPixel);
    return refuse(rfbTranslateStatus::ClientColourMapTooDeep);
  }
  if (!client.trueColour) {
    // From here on t.clientFormat replaces client, both in the comparison and for the table. A
    // server already in BGR233 thus gets the plain copy, with the colour map still to be sent.
    t.sendBGR233ColourMap = true;
    t.clientFormat = rfbBGR233Format;
  }
  if (rfbPixelFormatsEqual(server, t.clientFormat)) {
    t.noTranslation = true;
    t.logLine = "no translation needed\n";
    return t;
  }
  // With maxima of 255 the channel tables need 768 entries, where a single table for 24 bits would
  // need 16777216.
  if (server.bitsPerPixel >= 24) {
    t.translatePixels = rfbChannelTablesRoutine(server.bitsPerPixel, t.clientFormat.bitsPerPixel);
    t.table = rfbBuildChannelTables(server, t.clientFormat);
  } else {
    t.translatePixels = rfbOneTableRoutine(server.bitsPerPixel, t.clientFormat.bitsPerPixel);
    // A null map becomes an empty one, which makes every table entry 0.
    t.table = server.trueColour ? rfbBuildOneTableTrueColour(server, t.clientFormat)
                                : rfbBuildOneTableColourMap(server, t.clientFormat,
                                                            serverColourMap ? *serverColourMap : rfbColourMap{});
  }
  return t;
}
