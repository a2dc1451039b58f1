// Tight (7) and TightPng (-260): a compression-control byte per rectangle,
// then fill, JPEG, PNG or basic compression with the copy, palette or gradient
// filter through one of four zlib streams of the connection.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "decoders_impl.h"

namespace kvrtest::rfb::detail {

namespace {

// Tight's pixel: three bytes R, G, B for 32-bit true colour of depth 24 with
// 8-bit channels; otherwise the pixel as the format stores it.
struct TPixel {
  // A reference, so a TPixel must not outlive the frame buffer's format.
  const PixelFormat& pf;
  bool three;
  int size() const { return three ? 3 : pf.bytesPerPixel(); }
  // Gives the pixel value in the format's own layout. With shifts 16, 8 and 0 the bytes 12 34 56
  // (hex) become 0x123456, whatever the format's byte order.
  uint32_t value(const uint8_t* p) const {
    if (!three) return pf.load(p);
    return uint32_t(p[0]) << pf.redShift | uint32_t(p[1]) << pf.greenShift | uint32_t(p[2]) << pf.blueShift;
  }
};

// Depth counts too: a 32-bit format of depth 32 sends four bytes per pixel even with 8-bit
// channels.
bool threeByte(const PixelFormat& pf) {
  return pf.trueColour && pf.bitsPerPixel == 32 && pf.depth == 24 && pf.redMax == 255 && pf.greenMax == 255 &&
         pf.blueMax == 255;
}

// Little-endian groups of 7, 7 and 8 bits; the top bit of the first two bytes says that another
// follows. E8 07 (hex) gives 0x68 + (7 << 7) = 104 + 896 = 1000. The third byte has no such flag,
// so the largest length is 4194303.
uint32_t compactLength(Socket& s) {
  uint32_t len = 0;
  for (int i = 0; i < 3; ++i) {
    const uint8_t b = s.u8();
    if (i < 2) {
      len |= uint32_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return len;
    } else {
      len |= uint32_t(b) << 14;
    }
  }
  return len;
}

Bytes readData(Socket& s, const char* what) {
  uint32_t n = compactLength(s);
  // Checked before the read, so a bad length neither allocates a large buffer nor waits for data
  // that won't come.
  if (n > Decoder::kMaxCompressed) throw ProtocolError(std::string(what) + ": data length beyond any rectangle");
  return s.read(n);
}

// Expects r.w * r.h packed RGB triples without row padding; the callers compare the image size
// with the rectangle first.
void paintRgb(FrameBuffer& fb, const RectHeader& r, const uint8_t* rgb) {
  const PixelFormat& pf = fb.format();
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) {
      const uint8_t* p = rgb + (size_t(y) * r.w + x) * 3;
      fb.setPixel(r.x + x, r.y + y, pf.fromRgb(p[0], p[1], p[2]));
    }
}

void decodeJpeg(Socket& s, const RectHeader& r, FrameBuffer& fb, DecoderState& st) {
  Bytes jpg = readData(s, "Tight JPEG");
  // Created on the first JPEG rectangle and kept for later ones; ~DecoderState destroys it.
  if (!st.tj) st.tj = tjInitDecompress();
  auto tj = static_cast<tjhandle>(st.tj);
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, jpg.data(), jpg.size(), &w, &h, &sub, &cs) != 0)
    throw ProtocolError(std::string("Tight JPEG: ") + tjGetErrorStr2(tj));
  if (w != r.w || h != r.h)
    throw ProtocolError("Tight JPEG: image of " + std::to_string(w) + "x" + std::to_string(h) + " for a " +
                        std::to_string(r.w) + "x" + std::to_string(r.h) + " rectangle");
  Bytes rgb(size_t(w) * h * 3);
  if (tjDecompress2(tj, jpg.data(), jpg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
    throw ProtocolError(std::string("Tight JPEG: ") + tjGetErrorStr2(tj));
  paintRgb(fb, r, rgb.data());
}

void decodePng(Socket& s, const RectHeader& r, FrameBuffer& fb) {
  Bytes png = readData(s, "TightPng PNG");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    throw ProtocolError(std::string("TightPng PNG: ") + img.message);
  // This has to precede painting, because paintRgb indexes by the rectangle's size and not the
  // image's. The early exit skips png_image_finish_read, which would have released libpng's state,
  // so it is freed here.
  if (int(img.width) != r.w || int(img.height) != r.h) {
    png_image_free(&img);
    throw ProtocolError("TightPng PNG: image of " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                        " for a " + std::to_string(r.w) + "x" + std::to_string(r.h) + " rectangle");
  }
  // PNG_IMAGE_SIZE computes from the format, so the format is set before the buffer is sized.
  img.format = PNG_FORMAT_RGB;
  Bytes rgb(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr))
    throw ProtocolError(std::string("TightPng PNG: ") + img.message);
  paintRgb(fb, r, rgb.data());
}

}  // namespace

void decodeTight(Socket& s, const RectHeader& r, FrameBuffer& fb, RectDetail& d, DecoderState& st) {
  const bool png = r.encoding == enc::TightPng;
  const char* name = png ? "TightPng" : "Tight";
  fb.checkRect(r.x, r.y, r.w, r.h, name);
  const PixelFormat& pf = fb.format();
  const TPixel tp{pf, threeByte(pf)};
  const int bpp = fb.bytesPerPixel();
  const uint8_t ctl = s.u8();
  d.sub.push_back(ctl);
  // The low four bits reset streams, whatever the method in the high bits. For 0x51, stream 0 is
  // reset and method 5 then means stream 1 with an explicit filter byte.
  for (int i = 0; i < 4; ++i)
    if (ctl & (1 << i)) st.tight[i].reset();
  const int method = ctl >> 4;

  if (method == 8) {  // fill
    // A fill carries one pixel with no length before it and no compression.
    Bytes px = s.read(tp.size());
    fb.fillValue(r.x, r.y, r.w, r.h, tp.value(px.data()));
    return;
  }
  if (method == 9) {
    d.lossy = true;
    return decodeJpeg(s, r, fb, st);
  }
  if (method == 0xA && png) return decodePng(s, r, fb);
  // These two methods send the data uncompressed: 0xE has bit 2 set and so names a filter, 0xA
  // does not. Only plain Tight gets past the next check with them, since TightPng uses 0xA for PNG
  // and refuses 0xE.
  const bool noZlib = method == 0xA || method == 0xE;
  if (method > 0xA && !(method == 0xE && !png))
    throw ProtocolError(std::string(name) + ": undefined compression control " + std::to_string(ctl));
  const int stream = (method >> 0) & 3;
  const bool hasFilter = method & 4;

  // Without a filter byte the copy filter, 0, applies.
  int filter = 0;
  if (hasFilter) filter = s.u8();
  if (filter > 2) throw ProtocolError(std::string(name) + ": undefined filter " + std::to_string(filter));

  const int count = r.w * r.h;
  std::vector<uint32_t> palette;
  size_t rawSize = 0;
  if (filter == 1) {
    // The byte holds the count less one, so 1 to 255 mean 2 to 256 colours.
    const int n = s.u8() + 1;
    if (n < 2) throw ProtocolError(std::string(name) + ": palette of one colour");
    Bytes pal = s.read(size_t(n) * tp.size());
    for (int i = 0; i < n; ++i) palette.push_back(tp.value(pal.data() + size_t(i) * tp.size()));
    // Two colours take one bit per pixel with each row padded to a byte: 10x3 needs 2 * 3 = 6
    // bytes. Larger palettes take a byte per pixel, here 30.
    rawSize = n == 2 ? size_t((r.w + 7) / 8) * r.h : size_t(count);
  } else {
    rawSize = size_t(count) * tp.size();
  }
  d.sub.push_back(uint8_t(filter));

  Bytes data;
  // Data this short comes bare, with no length and outside the zlib stream, whatever the method. A
  // 3x1 rectangle of three-byte pixels (9 bytes) does; 4x1 (12 bytes) has a length.
  if (rawSize < 12) {
    data = s.read(rawSize);
  } else if (noZlib) {
    data = readData(s, name);
    if (data.size() != rawSize)
      throw ProtocolError(std::string(name) + ": uncompressed block of " + std::to_string(data.size()) +
                          " bytes, the rectangle needs " + std::to_string(rawSize));
  } else {
    Bytes z = readData(s, name);
    d.dataLength = uint32_t(z.size());
    // The stream's dictionary carries over between rectangles, so each block must pass through the
    // same Inflater in order of arrival.
    data = st.tight[stream].inflateExact(z, rawSize, name);
  }

  if (filter == 1) {
    if (palette.size() == 2) {
      const int rowBytes = (r.w + 7) / 8;
      for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
          // The leftmost pixel is the highest bit: x = 10 reads byte 1 of the row, shifted right
          // by 5.
          const int bit = (data[size_t(y) * rowBytes + x / 8] >> (7 - x % 8)) & 1;
          fb.setPixel(r.x + x, r.y + y, palette[bit]);
        }
    } else {
      for (int i = 0; i < count; ++i) {
        if (data[i] >= palette.size()) throw ProtocolError(std::string(name) + ": index beyond the palette");
        fb.setPixel(r.x + i % r.w, r.y + i / r.w, palette[data[i]]);
      }
    }
    return;
  }
  if (filter == 0) {
    if (tp.three) {
      for (int i = 0; i < count; ++i) fb.setPixel(r.x + i % r.w, r.y + i / r.w, tp.value(&data[size_t(i) * 3]));
    } else {
      // These pixels are already in the stored format, so they are copied without conversion.
      fb.blit(r.x, r.y, r.w, r.h, data.data(), size_t(r.w) * bpp);
    }
    return;
  }
  // Gradient: each channel is predicted from left + above - above-left
  // (clamped to the channel's range); the data holds the differences.
  const uint16_t maxs[3] = {pf.redMax, pf.greenMax, pf.blueMax};
  const uint8_t shifts[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  // One extra zero pixel at the left of each row, and a zero row above the first, let the edges
  // use the same formula. Pixel x sits at index x + 1.
  std::vector<int> prev(size_t(r.w + 1) * 3, 0), cur(size_t(r.w + 1) * 3, 0);
  for (int y = 0; y < r.h; ++y) {
    std::fill(cur.begin(), cur.end(), 0);
    for (int x = 0; x < r.w; ++x) {
      const uint32_t diff = tp.value(&data[(size_t(y) * r.w + x) * tp.size()]);
      uint32_t v = 0;
      for (int c = 0; c < 3; ++c) {
        // Left 200, above 100 and above-left 20 give 280, clamped to 255 for an 8-bit channel. A
        // difference of 10 then makes 265, which the mask wraps to 9. The mask also drops the bits
        // of other channels left in the shifted difference.
        int pred = cur[size_t(x) * 3 + c] + prev[size_t(x + 1) * 3 + c] - prev[size_t(x) * 3 + c];
        pred = std::max(0, std::min(int(maxs[c]), pred));
        const int ch = int((uint32_t(pred) + (diff >> shifts[c])) & maxs[c]);
        cur[size_t(x + 1) * 3 + c] = ch;
        v |= uint32_t(ch) << shifts[c];
      }
      fb.setPixel(r.x + x, r.y + y, v);
    }
    std::swap(prev, cur);
  }
}

}  // namespace kvrtest::rfb::detail
