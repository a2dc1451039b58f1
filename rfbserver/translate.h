// Pixel format translation: converting rectangles of frame-buffer pixels
// (server format) into the format a client asked for.
//
// A translation is a routine plus its lookup table, chosen once per format
// change with rfbChooseTranslation. Every routine has the same shape: it
// reads height rows of width server pixels, each row bytesBetweenInputLines
// after the previous one, and writes the client pixels packed row after row.
// Pixels of 16 and 32 bits are read and written as native integers; 24-bit
// pixels are three bytes, read as a little-endian value and written low byte
// first.
//
// Table layouts, with entries of the client's pixel size (1 to 4 bytes; 3-byte
// entries are packed at a 3-byte stride and the table has one spare byte):
//  - single table: one entry per input pixel value (servers of 8 and 16 bits
//    per pixel);
//  - channel tables: redMax + 1 entries, then greenMax + 1, then blueMax + 1
//    (the server's maxima), each holding the client bits for that channel
//    value, already shifted into place and in the client's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rfbpixelformat.h"

using rfbTranslateFnType = void (*)(const std::uint8_t* table, const rfbPixelFormatInfo* in,
                                    const rfbPixelFormatInfo* out, const void* iptr, void* optr,
                                    int bytesBetweenInputLines, int width, int height);

using rfbTranslationTable = std::vector<std::uint8_t>;

// A colour map of a colour-mapped server format.
struct rfbColourMap {
  std::uint32_t count = 0;             // number of colours
  bool sixteenBit = false;             // values are 16-bit, else 8-bit
  std::vector<std::uint16_t> entries;  // count triples red, green, blue
};

// The true-colour format given to 8-bit clients that ask for a colour map.
inline constexpr rfbPixelFormatInfo rfbBGR233Format = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};

// Same bits per pixel and depth; same byte order unless 8 bits per pixel; same
// true-colour flag and, when true colour, the same maxima and shifts.
bool rfbPixelFormatsEqual(const rfbPixelFormatInfo& a, const rfbPixelFormatInfo& b);

// The lines that describe a format in the log, each with its line feed.
std::vector<std::string> rfbPixelFormatLines(const rfbPixelFormatInfo& format);
void rfbLogPixelFormat(const rfbPixelFormatInfo& format, const std::function<void(const char* line)>& log);

// ---- tables ----
// Shifts of any value (the wire allows 0-255) are safe: a channel shifted past
// the client's pixel contributes nothing.

// Fills inMax + 1 entries of bytesPerEntry bytes: entry[v] holds
// ((v * outMax + inMax / 2) / inMax) << outShift, byte-swapped when swap is set.
void rfbFillChannelTable(std::uint8_t* entries, int bytesPerEntry, unsigned inMax, unsigned outMax,
                         unsigned outShift, bool swap);
// Empty when the client size is not 8, 16, 24 or 32 bits per pixel.
rfbTranslationTable rfbBuildChannelTables(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out);
// Empty unless the server has 8 or 16 bits per pixel and the client 8, 16, 24 or 32.
rfbTranslationTable rfbBuildOneTableTrueColour(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out);
// Entry i from colour i of the map (0 past its end); empty like the one above.
rfbTranslationTable rfbBuildOneTableColourMap(const rfbPixelFormatInfo& in, const rfbPixelFormatInfo& out,
                                              const rfbColourMap& colourMap);

// ---- routines ----
// Copies width client pixels of each row unchanged (formats equal).
void rfbCopyPixels(const std::uint8_t* table, const rfbPixelFormatInfo* in, const rfbPixelFormatInfo* out,
                   const void* iptr, void* optr, int bytesBetweenInputLines, int width, int height);

// output = table[input pixel]; the table needs an entry for every input value.
template <int InBits, int OutBits>
void rfbMapPixelsOneTable(const std::uint8_t* table, const rfbPixelFormatInfo* in, const rfbPixelFormatInfo* out,
                          const void* iptr, void* optr, int bytesBetweenInputLines, int width, int height);

// output = red[r] | green[g] | blue[b], r g b being the server's channels.
template <int InBits, int OutBits>
void rfbMapPixelsChannelTables(const std::uint8_t* table, const rfbPixelFormatInfo* in,
                               const rfbPixelFormatInfo* out, const void* iptr, void* optr,
                               int bytesBetweenInputLines, int width, int height);

#define RFB_TRANSLATE_EXTERN(in, out)                                                          \
  extern template void rfbMapPixelsOneTable<in, out>(const std::uint8_t*, const rfbPixelFormatInfo*,      \
                                                     const rfbPixelFormatInfo*, const void*, void*, int,  \
                                                     int, int);                                           \
  extern template void rfbMapPixelsChannelTables<in, out>(const std::uint8_t*, const rfbPixelFormatInfo*, \
                                                          const rfbPixelFormatInfo*, const void*, void*,  \
                                                          int, int, int);
#define RFB_TRANSLATE_FOR_OUTPUTS(in, X) X(in, 8) X(in, 16) X(in, 24) X(in, 32)
#define RFB_TRANSLATE_FOR_ALL(X) \
  RFB_TRANSLATE_FOR_OUTPUTS(8, X) RFB_TRANSLATE_FOR_OUTPUTS(16, X) RFB_TRANSLATE_FOR_OUTPUTS(24, X) RFB_TRANSLATE_FOR_OUTPUTS(32, X)
RFB_TRANSLATE_FOR_ALL(RFB_TRANSLATE_EXTERN)
#undef RFB_TRANSLATE_EXTERN

// The routine for a pair of sizes in bits per pixel; null for other sizes.
rfbTranslateFnType rfbOneTableRoutine(int inBitsPerPixel, int outBitsPerPixel);
rfbTranslateFnType rfbChannelTablesRoutine(int inBitsPerPixel, int outBitsPerPixel);

// ---- the BGR233 colour map ----
inline constexpr std::size_t rfbBGR233ColourMapMessageSize = 1542;
// SetColourMapEntries for colours 0-255: colour b*64 + g*8 + r is
// (r * 65535 / 7, g * 65535 / 7, b * 65535 / 3).
std::array<std::uint8_t, rfbBGR233ColourMapMessageSize> rfbBGR233ColourMapMessage();

// ---- choosing a translation ----
enum class rfbTranslateStatus {
  Ok,
  BadServerBitsPerPixel,  // the connection must be closed
  BadClientBitsPerPixel,  // the connection must be closed
  ClientColourMapTooDeep, // a colour-mapped client of more than 8 bits: close
};

struct rfbTranslation {
  rfbTranslateStatus status = rfbTranslateStatus::Ok;
  rfbTranslateFnType translatePixels = rfbCopyPixels;
  rfbTranslationTable table;     // owned by the client from now on; empty for the copy
  rfbPixelFormatInfo clientFormat{};  // what to serve: BGR233 for a colour-map client
  bool sendBGR233ColourMap = false;   // send rfbBGR233ColourMapMessage() first
  bool noTranslation = false;         // formats equal: plain copy
  std::string logLine;  // the refusal, or "no translation needed\n"; empty otherwise
};

// The translation from the server's format (with its colour map when it is not
// true colour; null counts as an empty map) to the format a client asked for.
rfbTranslation rfbChooseTranslation(const rfbPixelFormatInfo& server, const rfbPixelFormatInfo& client,
                                    const rfbColourMap* serverColourMap);
