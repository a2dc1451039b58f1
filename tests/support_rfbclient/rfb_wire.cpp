/*
 * Converts pixel formats and values to and from bytes, builds big-endian messages and moves bytes
 * over a socket under a deadline. The descriptor is non-blocking: transfers try the call first and
 * poll for the remaining time only when it would block. The sized reads and skip go through
 * readExact, which alone advances the byte count. Failed reads and writes surface as ProtocolError
 * or one of its subclasses, so a caller can tell a closed peer from a timeout.
 */
#include "rfb_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kvrtest::rfb {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads errno, so it must run before another call can overwrite the failure's value.
std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PixelFormat PixelFormat::rgb888(bool bigEndian) {
  PixelFormat pf;
  pf.bigEndian = bigEndian;
  return pf;
}

PixelFormat PixelFormat::rgb565(bool bigEndian) {
  // Red takes bits 11 to 15, green 5 to 10 and blue 0 to 4, so pure red is 31 << 11 = 0xF800.
  return PixelFormat{16, 16, bigEndian, true, 31, 63, 31, 11, 5, 0};
}

PixelFormat PixelFormat::rgb555(bool bigEndian) {
  return PixelFormat{16, 15, bigEndian, true, 31, 31, 31, 10, 5, 0};
}

// Red sits in the low three bits and blue in the top two; white is 7 | 7 << 3 | 3 << 6 = 255.
PixelFormat PixelFormat::bgr233() { return PixelFormat{8, 8, false, true, 7, 7, 3, 0, 3, 6}; }

// The maxima are zero because a pixel is an index, not channels; fromRgb therefore yields 0 for
// this format.
PixelFormat PixelFormat::colourMapped8() { return PixelFormat{8, 8, false, false, 0, 0, 0, 0, 0, 0}; }

// Takes the fields as they come, without judging them; FrameBuffer::reset refuses pixel sizes it
// can't store. The last three of the 16 bytes are padding and aren't read.
PixelFormat PixelFormat::fromWire(const uint8_t* p) {
  PixelFormat pf;
  pf.bitsPerPixel = p[0];
  pf.depth = p[1];
  pf.bigEndian = p[2] != 0;
  pf.trueColour = p[3] != 0;
  pf.redMax = be16(p + 4);
  pf.greenMax = be16(p + 6);
  pf.blueMax = be16(p + 8);
  pf.redShift = p[10];
  pf.greenShift = p[11];
  pf.blueShift = p[12];
  return pf;
}

void PixelFormat::toWire(uint8_t* p) const {
  // Clears the three padding bytes too, so equal formats give identical images.
  std::memset(p, 0, 16);
  p[0] = bitsPerPixel;
  p[1] = depth;
  p[2] = bigEndian ? 1 : 0;
  p[3] = trueColour ? 1 : 0;
  p[4] = uint8_t(redMax >> 8), p[5] = uint8_t(redMax);
  p[6] = uint8_t(greenMax >> 8), p[7] = uint8_t(greenMax);
  p[8] = uint8_t(blueMax >> 8), p[9] = uint8_t(blueMax);
  p[10] = redShift;
  p[11] = greenShift;
  p[12] = blueShift;
}

uint32_t PixelFormat::load(const uint8_t* p) const {
  const int n = bytesPerPixel();
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    // The value is built from its most significant byte down, which little-endian formats store
    // last: 00 F8 in a 16-bit format loads as 0xF800.
    const int idx = bigEndian ? i : n - 1 - i;
    v = v << 8 | p[idx];
  }
  return v;
}

// Mirror of load, starting at the least significant byte. With 24 bits per pixel the top byte of
// the value is dropped.
void PixelFormat::store(uint8_t* p, uint32_t v) const {
  const int n = bytesPerPixel();
  for (int i = 0; i < n; ++i) {
    const int idx = bigEndian ? n - 1 - i : i;
    p[idx] = uint8_t(v >> (8 * i));
  }
}

// Adding 127 rounds to nearest: 128 scaled to a maximum of 31 is (3968 + 127) / 255 = 16.
static uint32_t scaleTo(uint8_t c, uint16_t max) { return (uint32_t(c) * max + 127) / 255; }

uint32_t PixelFormat::fromRgb(uint8_t r, uint8_t g, uint8_t b) const {
  // A shift of 32 or more is undefined for a 32-bit value, so that channel contributes nothing.
  auto sh = [](uint32_t v, uint8_t s) { return s < 32 ? v << s : 0u; };
  return sh(scaleTo(r, redMax), redShift) | sh(scaleTo(g, greenMax), greenShift) |
         sh(scaleTo(b, blueMax), blueShift);
}

std::string PixelFormat::describe() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%ubpp depth %u %s %s max %u/%u/%u shift %u/%u/%u", bitsPerPixel, depth,
                bigEndian ? "BE" : "LE", trueColour ? "true-colour" : "colour-map", redMax, greenMax,
                blueMax, redShift, greenShift, blueShift);
  return buf;
}

Writer& Writer::u8(uint32_t v) {
  b_.push_back(uint8_t(v));
  return *this;
}
Writer& Writer::u16(uint32_t v) {
  b_.push_back(uint8_t(v >> 8));
  b_.push_back(uint8_t(v));
  return *this;
}
Writer& Writer::u32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b_.push_back(uint8_t(v >> s));
  return *this;
}
Writer& Writer::pad(size_t n) {
  b_.insert(b_.end(), n, 0);
  return *this;
}
Writer& Writer::bytes(const void* p, size_t n) {
  auto* c = static_cast<const uint8_t*>(p);
  b_.insert(b_.end(), c, c + n);
  return *this;
}
// The one value here that isn't necessarily big-endian: it follows the byte order of `pf`, which
// must be at most 32 bits per pixel to fit the buffer.
Writer& Writer::pixel(const PixelFormat& pf, uint32_t v) {
  uint8_t tmp[4];
  pf.store(tmp, v);
  return bytes(tmp, pf.bytesPerPixel());
}
Writer& Writer::format(const PixelFormat& pf) {
  uint8_t tmp[16];
  pf.toWire(tmp);
  return bytes(tmp, 16);
}
Writer& Writer::rect(int x, int y, int w, int h, int32_t encoding) {
  return u16(x).u16(y).u16(w).u16(h).s32(encoding);
}

Socket::Socket(int fd, int timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {
  if (fd_ >= 0) {
    int fl = fcntl(fd_, F_GETFL);
    // The deadlines depend on this flag: without it recv or send could block inside the kernel and
    // the poll timeout would never apply. The other status flags are kept.
    if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& o) noexcept : fd_(o.fd_), timeoutMs_(o.timeoutMs_), bytesRead_(o.bytesRead_) {
  // The source gives up the descriptor, otherwise both destructors would close it.
  o.fd_ = -1;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, self-assignment would close the very descriptor it is about to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    timeoutMs_ = o.timeoutMs_;
    bytesRead_ = o.bytesRead_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket closed, so a second close, or the destructor, does nothing.
  fd_ = -1;
}

Socket Socket::connectTcp(const std::string& host, uint16_t port, int timeoutMs) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // The text itself decides the family: IPv4 is tried first, then IPv6. Host names aren't looked
  // up.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    throw ProtocolError("not a numeric address: " + host);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw ProtocolError(sysError("socket"));
  // Ownership passes to the Socket at once, so each throw below closes the descriptor.
  Socket s(fd, timeoutMs);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; the
    // descriptor turns writable when it is decided.
    if (errno != EINPROGRESS) throw ProtocolError(sysError("connect"));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) throw Timeout("connect to " + host + ":" + std::to_string(port) + " timed out");
    int err = 0;
    socklen_t el = sizeof err;
    // Writable doesn't mean connected, as a refused attempt also wakes the poll. SO_ERROR tells
    // the outcome, and it is put into errno below because sysError reads it from there.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      errno = err;
      throw ProtocolError(sysError("connect"));
    }
  }
  int one = 1;
  // Sends small messages at once instead of holding them back to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

void Socket::readExact(void* buf, size_t n) {
  if (fd_ < 0) throw PeerClosed("read on a closed socket");
  auto* p = static_cast<uint8_t*>(buf);
  // One deadline covers all n bytes, so a peer that trickles data doesn't restart it with each
  // piece. It is consulted only when nothing is waiting, so queued bytes are still delivered after
  // it has passed.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
      bytesRead_ += uint64_t(r);
      continue;
    }
    // The loop always asks for at least one byte, so 0 can only mean end of stream. Bytes already
    // taken are consumed and counted, so after an exception the stream can't be resumed at the
    // start of the item.
    if (r == 0)
      throw PeerClosed("peer closed the connection after " + std::to_string(got) + " of " +
                       std::to_string(n) + " bytes");
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) throw PeerClosed(sysError("recv"));
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw ProtocolError(sysError("recv"));
    pollfd pf{fd_, POLLIN, 0};
    int left = msLeft(deadline);
    // Any other poll result returns to recv, which delivers the data or reports the error itself.
    if (left == 0 || ::poll(&pf, 1, left) == 0)
      throw Timeout("no data within " + std::to_string(timeoutMs_) + " ms (" + std::to_string(got) +
                    " of " + std::to_string(n) + " bytes)");
  }
}

Bytes Socket::read(size_t n) {
  Bytes b(n);
  // A zero length never touches the socket, so it succeeds even on a closed one.
  if (n) readExact(b.data(), n);
  return b;
}

uint8_t Socket::u8() {
  uint8_t v;
  readExact(&v, 1);
  return v;
}
uint16_t Socket::u16() {
  uint8_t v[2];
  readExact(v, 2);
  return be16(v);
}
uint32_t Socket::u32() {
  uint8_t v[4];
  readExact(v, 4);
  return be32(v);
}

void Socket::skip(size_t n) {
  uint8_t tmp[4096];
  while (n) {
    size_t k = n < sizeof tmp ? n : sizeof tmp;
    // Each chunk of up to 4096 bytes gets its own deadline, so a long skip may take longer than
    // one timeout in total.
    readExact(tmp, k);
    n -= k;
  }
}

void Socket::write(const void* buf, size_t n) {
  if (fd_ < 0) throw PeerClosed("write on a closed socket");
  auto* p = static_cast<const uint8_t*>(buf);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a broken connection into EPIPE; the default SIGPIPE would end the whole
    // process. A partial send just advances `done`, and a later timeout can leave part of the
    // message already sent.
    ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE || errno == ECONNRESET) throw PeerClosed(sysError("send"));
      throw ProtocolError(sysError("send"));
    }
    pollfd pf{fd_, POLLOUT, 0};
    int left = msLeft(deadline);
    if (left == 0 || ::poll(&pf, 1, left) == 0)
      throw Timeout("write blocked for " + std::to_string(timeoutMs_) + " ms");
  }
}

// Reports by return value instead of throwing, and its bytes don't enter bytesRead(). `discarded`
// is added to, so the caller sets its starting value.
bool Socket::waitClosed(int ms, size_t* discarded) {
  if (fd_ < 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  uint8_t tmp[4096];
  for (;;) {
    ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
    if (r == 0) return true;
    if (r > 0) {
      if (discarded) *discarded += size_t(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return true;
    // Any other receive error also counts as closed, since nothing more can be expected from the
    // connection.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    pollfd pf{fd_, POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0 || ::poll(&pf, 1, left) == 0) return false;
  }
}

bool Socket::readable(int ms) {
  if (fd_ < 0) return false;
  pollfd pf{fd_, POLLIN, 0};
  // Poll also wakes on end of stream or an error, so true can be followed by PeerClosed from the
  // next read.
  return ::poll(&pf, 1, ms) > 0;
}

}  // namespace kvrtest::rfb
