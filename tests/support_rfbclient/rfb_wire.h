// Wire-level building blocks of the test viewer: the pixel format record, a
// big-endian byte builder and the blocking socket with a deadline on every read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvrtest::rfb {

using Bytes = std::vector<uint8_t>;

// Anything the peer sent that a correct server never sends (and any read that
// ran into the deadline or the end of the stream) ends the session with this.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The peer closed the connection where the protocol expected more bytes.
struct PeerClosed : ProtocolError {
  using ProtocolError::ProtocolError;
};
// No byte came before the deadline.
struct Timeout : ProtocolError {
  using ProtocolError::ProtocolError;
};

// The 16-byte RFB pixel format.
struct PixelFormat {
  uint8_t bitsPerPixel = 32;
  uint8_t depth = 24;
  bool bigEndian = false;
  bool trueColour = true;
  uint16_t redMax = 255, greenMax = 255, blueMax = 255;
  uint8_t redShift = 16, greenShift = 8, blueShift = 0;

  static PixelFormat rgb888(bool bigEndian = false);  // 32 bpp, depth 24, shifts 16/8/0
  static PixelFormat rgb565(bool bigEndian = false);  // 16 bpp
  static PixelFormat rgb555(bool bigEndian = false);  // 16 bpp, depth 15
  static PixelFormat bgr233();                        // 8 bpp true colour
  static PixelFormat colourMapped8();                 // 8 bpp through the colour map
  static PixelFormat fromWire(const uint8_t* p);
  void toWire(uint8_t* p) const;  // 16 bytes

  int bytesPerPixel() const { return (bitsPerPixel + 7) / 8; }
  // Pixel value from its stored bytes (1, 2, 3 or 4, in this format's byte order).
  uint32_t load(const uint8_t* p) const;
  void store(uint8_t* p, uint32_t v) const;
  // True-colour pixel value for 8-bit channels (scaled to the maxima).
  uint32_t fromRgb(uint8_t r, uint8_t g, uint8_t b) const;
  bool operator==(const PixelFormat&) const = default;
  std::string describe() const;
};

// Big-endian byte builder, used by the message senders and by tests that craft
// server byte streams.
class Writer {
 public:
  Writer& u8(uint32_t v);
  Writer& u16(uint32_t v);
  Writer& u32(uint32_t v);
  Writer& s32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer& pad(size_t n);
  Writer& bytes(const void* p, size_t n);
  Writer& bytes(const Bytes& b) { return bytes(b.data(), b.size()); }
  Writer& text(std::string_view s) { return bytes(s.data(), s.size()); }
  // One pixel value in the given format's size and byte order.
  Writer& pixel(const PixelFormat& pf, uint32_t v);
  Writer& format(const PixelFormat& pf);
  // A rectangle header: x, y, width, height, encoding.
  Writer& rect(int x, int y, int w, int h, int32_t encoding);
  Bytes& data() { return b_; }
  const Bytes& data() const { return b_; }
  size_t size() const { return b_.size(); }

 private:
  Bytes b_;
};

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A connected stream socket (TCP or one end of a socketpair), owned. Every read
// waits at most `timeoutMs` for its bytes; writes are bounded the same way.
class Socket {
 public:
  explicit Socket(int fd = -1, int timeoutMs = 5000);
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to host:port (numeric IPv4/IPv6 address) within the timeout.
  static Socket connectTcp(const std::string& host, uint16_t port, int timeoutMs = 5000);

  int fd() const { return fd_; }
  int timeoutMs() const { return timeoutMs_; }
  void setTimeoutMs(int ms) { timeoutMs_ = ms; }
  void close();

  void readExact(void* buf, size_t n);
  Bytes read(size_t n);
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  int32_t s32() { return static_cast<int32_t>(u32()); }
  void skip(size_t n);
  void write(const void* buf, size_t n);
  void write(const Bytes& b) { write(b.data(), b.size()); }

  // Waits up to ms for the peer to close; true when it did (bytes that arrive
  // meanwhile are discarded and counted into *discarded).
  bool waitClosed(int ms, size_t* discarded = nullptr);
  // True when at least one byte can be read within ms.
  bool readable(int ms);
  // Total bytes read so far.
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  int fd_;
  int timeoutMs_;
  uint64_t bytesRead_ = 0;
};

}  // namespace kvrtest::rfb
