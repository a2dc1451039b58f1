// Framebuffer updates as a viewer sees them: the independent test client
// rebuilds the frame buffer from raw updates in every pixel format, the
// pseudo-rectangles arrive byte for byte, counts match what follows, and a
// failed update ends the connection.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <string>
#include <vector>

#include "Geometry.h"
#include "messages.h"
#include "rfbclient.h"
#include "rfbmessages.h"
#include "rfbstats.h"
#include "rfbupdate.h"
#include "server_harness.h"

namespace rfb = kvrtest::rfb;
using kvrtest::rfb::Bytes;
using kvrtest::rfb::PixelFormat;
using kvrtest::server::ClientPair;
using kvrtest::server::LoopbackServer;
using kvrtest::server::TestScreen;

namespace {

// The name becomes part of the generated test name, so it has to be unique and made of letters,
// digits or underscores, as googletest requires.
struct FormatCase {
  const char* name;
  PixelFormat format;
};

// Keeps the 8-bit channels and moves them; shifts of 0, 8 and 16 give red in the low byte, and
// shifts past the pixel drop a channel.
PixelFormat rgb888At(bool bigEndian, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  PixelFormat f = PixelFormat::rgb888(bigEndian);
  f.redShift = r;
  f.greenShift = g;
  f.blueShift = b;
  return f;
}
// The same channels as rgb888 but packed in three bytes on the wire, without the unused fourth
// one.
PixelFormat rgb24(bool bigEndian) {
  PixelFormat f = PixelFormat::rgb888(bigEndian);
  f.bitsPerPixel = 24;
  return f;
}

class RawFormats : public ::testing::TestWithParam<FormatCase> {};

// What a viewer of format f must hold for the server pixel rgb.
std::uint32_t expectedPixel(const PixelFormat& f, std::uint32_t rgb) {
  // Server pixels in these screens are 0xRRGGBB, whatever format the viewer asked for.
  const std::uint8_t r = std::uint8_t(rgb >> 16), g = std::uint8_t(rgb >> 8), b = std::uint8_t(rgb);
  if (!f.trueColour) return PixelFormat::bgr233().fromRgb(r, g, b);  // the BGR233 map's index
  return f.fromRgb(r, g, b);
}

// Counts each mismatch but describes just the first three, so a wholly wrong picture doesn't flood
// the output. The increment sits behind the comparison and therefore runs for wrong pixels alone.
void expectFrameBuffer(const rfb::Client& c, const TestScreen& screen) {
  const PixelFormat& f = c.fb().format();
  int wrong = 0;
  for (int y = 0; y < screen.height(); ++y)
    for (int x = 0; x < screen.width(); ++x)
      if (c.fb().pixel(x, y) != expectedPixel(f, screen.pixel(x, y)) && ++wrong <= 3)
        ADD_FAILURE() << f.describe() << " pixel " << x << "," << y << ": " << std::hex << c.fb().pixel(x, y)
                      << " want " << expectedPixel(f, screen.pixel(x, y));
  EXPECT_EQ(wrong, 0);
}

TEST_P(RawFormats, ViewerRebuildsTheFrameBufferExactly) {
  TestScreen screen(61, 37);  // odd sizes: no row lines up with anything
  LoopbackServer server(screen.get());
  auto c = rfb::Client::connect("127.0.0.1", server.port());
  ASSERT_TRUE(c.handshake().ok);
  // Sent ahead of the update request, so the first update is already in the tested format.
  c.setPixelFormat(GetParam().format);
  c.setEncodings({rfb::enc::Raw});
  c.requestFullUpdate(false);
  rfb::UpdateInfo u = c.readUpdate();
  // The number of rectangles read has to equal the count in the update header; a wrong count would
  // leave the viewer out of step with the stream.
  EXPECT_EQ(u.parsed(), u.announced);
  expectFrameBuffer(c, screen);

  // A change reaches the viewer through an incremental request, and only it.
  for (int y = 5; y < 9; ++y)
    for (int x = 50; x < 61; ++x) screen.setPixel(x, y, 0xFF8000u ^ std::uint32_t(x * y));
  // The last two arguments are exclusive edges, so 50..61 by 5..9 is 11 pixels wide and 4 high, as
  // the rectangle header has to say.
  rfbMarkRectChanged(screen.get(), 50, 5, 61, 9);
  c.requestFullUpdate(true);
  u = c.readUpdate();
  EXPECT_EQ(u.parsed(), u.announced);
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(u.rects[0].header.x, 50);
  EXPECT_EQ(u.rects[0].header.w, 11);
  EXPECT_EQ(u.rects[0].header.h, 4);
  // Compares the whole screen again: pixels outside the changed rectangle have to survive from the
  // first update.
  expectFrameBuffer(c, screen);
}

INSTANTIATE_TEST_SUITE_P(
    EveryDepthAndOrder, RawFormats,
    ::testing::Values(FormatCase{"Server32", PixelFormat::rgb888()}, FormatCase{"Rgb888BigEndian", PixelFormat::rgb888(true)},
                      FormatCase{"Bgr888", rgb888At(false, 0, 8, 16)}, FormatCase{"Bgr888BigEndian", rgb888At(true, 0, 8, 16)},
                      FormatCase{"Rgb24", rgb24(false)}, FormatCase{"Rgb24BigEndian", rgb24(true)},
                      FormatCase{"Rgb565", PixelFormat::rgb565()}, FormatCase{"Rgb565BigEndian", PixelFormat::rgb565(true)},
                      FormatCase{"Rgb555BigEndian", PixelFormat::rgb555(true)}, FormatCase{"Bgr233", PixelFormat::bgr233()},
                      FormatCase{"ColourMapped8", PixelFormat::colourMapped8()},
                      // Shifts from the wire may reach 255: such channels add nothing.
                      FormatCase{"ShiftsPastThePixel", rgb888At(false, 40, 255, 0)}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST(RawUpdates, EncodingsWithoutAnEncoderStillArriveAsRaw) {
  TestScreen screen(40, 30);
  LoopbackServer server(screen.get());
  auto c = rfb::Client::connect("127.0.0.1", server.port());
  ASSERT_TRUE(c.handshake().ok);
  // Offers two encodings but not Raw, which the server may still use because a viewer has to
  // accept it in any case.
  c.setEncodings({rfb::enc::Tight, rfb::enc::Hextile});
  c.requestFullUpdate(false);
  const rfb::UpdateInfo u = c.readUpdate();
  ASSERT_FALSE(u.rects.empty());
  for (const auto& r : u.rects) EXPECT_EQ(r.header.encoding, rfb::enc::Raw);
  expectFrameBuffer(c, screen);
}

TEST(RawUpdates, ChangedServerFormatRebuildsTheTranslation) {
  TestScreen screen(20, 10);
  LoopbackServer server(screen.get());
  auto c = rfb::Client::connect("127.0.0.1", server.port());
  ASSERT_TRUE(c.handshake().ok);
  // The viewer keeps the server's format: its pixels go as a plain copy.
  c.requestFullUpdate(false);
  c.readUpdate();
  expectFrameBuffer(c, screen);
  // The frame buffer turns to blue at 16, red at 0 (as a resize may leave it)
  // while keeping its colours: the viewer must not notice.
  {
    // Held across the format change and the pixel rewrite, so a sender that takes this lock cannot
    // see new shifts with old pixels. The client list has a head here because the viewer is still
    // connected.
    rfbLockMutex(screen->clientList->sendLock);
    std::vector<std::uint32_t> colours;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) colours.push_back(screen.pixel(x, y));
    screen->pixelFormat.redShift = 0;
    screen->pixelFormat.blueShift = 16;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) {
        const std::uint32_t v = colours[std::size_t(y) * 20 + x];
        // Exchanges red and blue and keeps green: 0x112233 becomes 0x332211.
        const std::uint32_t swapped = (v & 0xFF) << 16 | (v & 0xFF00) | (v >> 16 & 0xFF);
        std::memcpy(screen.pixels() + (std::size_t(y) * 20 + x) * 4, &swapped, 4);
      }
    rfbUnlockMutex(screen->clientList->sendLock);
  }
  // The frame is marked after the swap is complete, so the update this leads to reads the new
  // layout.
  rfbMarkRectChanged(screen.get(), 0, 0, 20, 10);
  c.requestFullUpdate(true);
  c.readUpdate();
  int wrong = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      std::uint32_t raw;
      std::memcpy(&raw, screen.pixels() + (std::size_t(y) * 20 + x) * 4, 4);
      // Undoes the swap to get back the colour in 0xRRGGBB form, which is what expectedPixel
      // takes.
      const std::uint32_t rgb = (raw & 0xFF) << 16 | (raw & 0xFF00) | (raw >> 16 & 0xFF);
      wrong += c.fb().pixel(x, y) != expectedPixel(c.fb().format(), rgb);
    }
  EXPECT_EQ(wrong, 0);
}

TEST(RawUpdates, RowsWiderThanTheBufferSpanFlushes) {
  // At four bytes per pixel these rows are 30000 and 32044 bytes long.
  for (const int width : {7500, 8011}) {
    TestScreen screen(width, 3);
    LoopbackServer server(screen.get());
    auto c = rfb::Client::connect("127.0.0.1", server.port());
    ASSERT_TRUE(c.handshake().ok);
    c.requestFullUpdate(false);
    const rfb::UpdateInfo u = c.readUpdate();
    EXPECT_EQ(u.parsed(), u.announced);
    expectFrameBuffer(c, screen);
  }
}

TEST(RawUpdates, ManyRectanglesBecomeTheBoundingBox) {
  TestScreen screen(300, 300);
  screen->maxUpdateRects = 50;
  LoopbackServer server(screen.get());
  auto c = rfb::Client::connect("127.0.0.1", server.port());
  ASSERT_TRUE(c.handshake().ok);
  c.requestFullUpdate(false);
  // Takes the initial full update out of the way, so that the next one holds just the marked
  // squares.
  c.readUpdate();
  // Sixty squares of 2x2 along the diagonal, 4 pixels apart so that none touch. That is more than
  // the limit of 50, and their bounding box runs from 0 to 59 * 4 + 2 = 238.
  for (int i = 0; i < 60; ++i) rfbMarkRectChanged(screen.get(), i * 4, i * 4, i * 4 + 2, i * 4 + 2);
  c.requestFullUpdate(true);
  const rfb::UpdateInfo u = c.readUpdate();
  ASSERT_EQ(u.announced, 1);
  EXPECT_EQ(u.rects[0].header.w, 59 * 4 + 2);
}

// ---- the update step over a socketpair: exact bytes ----

class UpdateBytes : public ::testing::Test {
 protected:
  UpdateBytes() : screen(16, 8), p(screen.get()) { screen->clientWaitMs = 1000; }

  // Everything the viewer end received within a short wait.
  Bytes drain() {
    // Reads until 100 ms pass without data or the other end closes. An empty result therefore
    // means that nothing arrived within that time. The timeout remains set on the socket
    // afterwards.
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
      timeval tv{0, 100000};
      ::setsockopt(p.peerFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t n = ::recv(p.peerFd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Adds to the requested area directly, without sending a request message. The region calls take
  // edges, hence x + w and y + h, and the temporary region is freed here because uniting doesn't
  // take it over.
  void request(int x, int y, int w, int h) {
    rfbLockMutex(p.cl->updateLock);
    sraRgn* r = sraRgnNewRect(x, y, x + w, y + h);
    sraRgnUnite(p.cl->requestRegion, r);
    sraRgnFree(r);
    rfbUnlockMutex(p.cl->updateLock);
  }

  // A new client starts with its screen marked as changed, which is why other tests get pixels
  // from a request alone. Clearing that leaves an update with nothing but pseudo-rectangles.
  void noChanges() {
    rfbLockMutex(p.cl->updateLock);
    sraRgnClear(p.cl->changedRegion);
    rfbUnlockMutex(p.cl->updateLock);
  }

  // The screen has to be declared before the client pair: members are constructed in this order
  // and destroyed in reverse, and the pair is built on the screen.
  TestScreen screen;
  ClientPair p;
};

// The twelve bytes ahead of each rectangle's data: position, size and encoding.
Bytes header(int x, int y, int w, int h, std::int32_t e) {
  rfb::Writer wr;
  wr.rect(x, y, w, h, e);
  return wr.data();
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(UpdateBytes, PseudoRectanglesExactly) {
  noChanges();
  request(0, 0, 16, 8);
  p.cl->sendSupportedMessages = p.cl->sendSupportedEncodings = p.cl->sendServerIdentity = true;
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  // Two bit sets of 32 bytes, client messages first and server messages from byte 32. Message n
  // sets bit n % 8 of byte n / 8, so 150 lands in byte 18 at bit 6, and 250 in byte 31 at bit 2.
  Bytes messages(64, 0);
  // Client to server 0-8, 12, 13, 15, 150, 248, 250; server to client 0-5, 15, 248, 250.
  messages[0] = 0xFF;
  messages[1] = 0x01 | 0x10 | 0x20 | 0x80;
  messages[150 / 8] = 1 << (150 % 8);
  messages[31] = 1 << 0 | 1 << 2;
  messages[32] = 0x3F;
  messages[33] = 0x80;
  messages[32 + 31] = 1 << 0 | 1 << 2;
  rfb::Writer enc;
  // The order is part of the expected bytes. There are 21 numbers of four bytes, which gives the
  // width of 84 and the height of 21 in the header below.
  for (int e : {0, 1, 2, 4, 5, 6, 16, 17, 7, -260, 9, -65527, -240, -239, -232, -224, -223, -131072, -131071,
                -131070, -131069})
    enc.s32(e);
  const std::string identity = "unknown (RfbServer 1.0.0)";
  Bytes id(identity.begin(), identity.end());
  // The terminating zero is sent as well, so the 25 characters make a width of 26.
  id.push_back(0);
  // The update header is type 0, a padding byte and a 16-bit count, here 3.
  const Bytes expected = cat({Bytes{0, 0, 0, 3}, header(0, 0, 64, 0, -131071), messages, header(0, 0, 84, 21, -131070),
                              enc.data(), header(0, 0, 26, 0, -131069), id});
  EXPECT_EQ(drain(), expected);
  // Each goes once.
  request(0, 0, 16, 8);
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  EXPECT_TRUE(drain().empty());
}

TEST_F(UpdateBytes, ResizeGoesAloneAndPixelsFollow) {
  p.cl->acceptsNewFbSize = true;
  p.cl->resizePending = true;
  // This request has to outlast the first update, which carries the new size alone; the second
  // update answers it without another request.
  request(0, 0, 2, 1);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Sending rfbEncodingNewFBSize for resize to (16x8)\n"), std::string::npos);
  EXPECT_EQ(drain(), cat({Bytes{0, 0, 0, 1}, header(0, 0, 16, 8, -223)}));
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  const Bytes next = drain();
  // Four bytes of update header, twelve of rectangle header and two pixels of four bytes.
  ASSERT_EQ(next.size(), 4u + 12 + 2 * 4);
  EXPECT_EQ(Bytes(next.begin(), next.begin() + 16), cat({Bytes{0, 0, 0, 1}, header(0, 0, 2, 1, 0)}));
  std::uint32_t first;
  std::memcpy(&first, next.data() + 16, 4);
  // The client kept the server's format, so its pixel bytes match the screen's without conversion.
  EXPECT_EQ(first, screen.pixel(0, 0));
}

// A frame buffer that shrinks leaves areas in the regions that it no longer
// has: they are never sent, and the pixels are read only inside the new one.
TEST_F(UpdateBytes, AreasBeyondAShrunkFrameBufferAreNotSent) {
  // Requested while the screen is still 16x8, so half of the width and half of the height lie
  // outside after the resize.
  request(0, 0, 16, 8);
  std::vector<std::uint8_t> smaller(8 * 4 * 4);
  for (std::size_t i = 0; i < smaller.size(); ++i) smaller[i] = std::uint8_t(i);
  rfbResizeFramebuffer(screen.get(), smaller.data(), 8, 4, 8, 1, 4);
  const std::string log = [&] {
    ::testing::internal::CaptureStdout();
    // Uses EXPECT because googletest's ASSERT macros return without a value and don't compile in a
    // function that returns a string.
    EXPECT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
    return ::testing::internal::GetCapturedStdout();
  }();
  const Bytes sent = drain();
  // 8 * 4 pixels of four bytes are 128 bytes, plus the 16 bytes of headers.
  ASSERT_EQ(sent.size(), 4u + 12 + smaller.size()) << log;
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 16), cat({Bytes{0, 0, 0, 1}, header(0, 0, 8, 4, 0)}));
  // Nothing outside is left over to be sent again.
  request(0, 0, 16, 8);
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  EXPECT_TRUE(drain().empty());
  // Areas left over outside the frame would keep an update due although there is nothing to send
  // for them.
  EXPECT_FALSE(kvrtest::server::updateDue(p.cl));
}

// An application's own onSetTranslate hook chooses the translation: updates
// keep what it chose, and ask it again when the server's format changes.
int g_hookCalls = 0;
// Fills the output with one recognisable byte, so the wire shows whether this routine ran. The
// amount follows the client's pixel size, since the output is packed without padding.
void markPixels(const std::uint8_t*, const rfbPixelFormatInfo*, const rfbPixelFormatInfo* out, const void*, void* optr,
                int, int width, int height) {
  std::memset(optr, 0xAB, std::size_t(width) * height * (out->bitsPerPixel / 8));
}
// The library function runs first because it sets up the translation, including the routine
// pointer replaced on the next line; the other order would lose the marker.
bool markingTranslation(rfbClientPtr cl) {
  ++g_hookCalls;
  const bool ok = rfbSetTranslateFunction(cl);
  cl->translatePixels = markPixels;
  return ok;
}

TEST_F(UpdateBytes, TranslationHookIsKeptAndAskedAgainForANewServerFormat) {
  // The counter is global because the hook is a plain function, so each use starts by resetting
  // it.
  g_hookCalls = 0;
  screen->onSetTranslate = markingTranslation;
  const Bytes setFormat = rfb::msg::setPixelFormat(PixelFormat::rgb565());
  ASSERT_EQ(::send(p.peerFd, setFormat.data(), setFormat.size(), 0), ssize_t(setFormat.size()));
  ::testing::internal::CaptureStdout();
  // The message is handled on the test's own thread, so the format is in force when the call
  // returns. The hook had to be installed before this.
  rfbProcessClientNormalMessage(p.cl);
  // Two pixels of 16 bits make the four marker bytes.
  const Bytes marked = cat({Bytes{0, 0, 0, 1}, header(0, 0, 2, 1, 0), Bytes(4, 0xAB)});
  request(0, 0, 2, 1);
  EXPECT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  EXPECT_EQ(drain(), marked);
  // One call, made for the format message: the update itself found the translation current.
  EXPECT_EQ(g_hookCalls, 1);

  // Blue at 16, red at 0, as the application may leave the format after a resize.
  screen->pixelFormat.redShift = 0;
  screen->pixelFormat.blueShift = 16;
  request(0, 0, 2, 1);
  rfbLockMutex(p.cl->updateLock);
  // The first update already sent this area, so it has to be marked as changed again for the
  // second one to have something to carry.
  sraRgn* changed = sraRgnNewRect(0, 0, 2, 1);
  sraRgnUnite(p.cl->changedRegion, changed);
  sraRgnFree(changed);
  rfbUnlockMutex(p.cl->updateLock);
  EXPECT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(drain(), marked);
  // The second call comes from the update, which noticed that the server's shifts had changed.
  EXPECT_EQ(g_hookCalls, 2);
}

// A new frame buffer of another format: every client's translation is chosen
// for it there and then, and the next update finds it current.
TEST_F(UpdateBytes, ResizeToANewFormatChoosesTheTranslationAtOnce) {
  const Bytes setFormat = rfb::msg::setPixelFormat(PixelFormat::rgb565());
  ASSERT_EQ(::send(p.peerFd, setFormat.data(), setFormat.size(), 0), ssize_t(setFormat.size()));
  ::testing::internal::CaptureStdout();
  rfbProcessClientNormalMessage(p.cl);
  ::testing::internal::GetCapturedStdout();
  // The resize reaches clients through the screen's client list, which the fixture's client joins
  // here and leaves again before the log is checked.
  rfbLinkClient(p.cl);
  std::vector<std::uint8_t> pixels(16 * 8 * 4, 0);
  pixels[0] = 0xFF;  // at shift 0: red in the library's own format
  ::testing::internal::CaptureStdout();
  rfbResizeFramebuffer(screen.get(), pixels.data(), 16, 8, 8, 1, 4);  // red at 0, blue at 16
  const std::string resizing = ::testing::internal::GetCapturedStdout();
  rfbUnlinkClient(p.cl);
  EXPECT_NE(resizing.find("Pixel format for client 127.0.0.1:\n"), std::string::npos) << resizing;
  EXPECT_EQ(screen->pixelFormat.redShift, 0);

  request(0, 0, 1, 1);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  const std::string updating = ::testing::internal::GetCapturedStdout();
  // The format lines are logged when a translation is chosen, so their absence shows that the
  // update reused the one from the resize.
  EXPECT_EQ(updating.find("Pixel format for client"), std::string::npos) << updating;
  const Bytes sent = drain();
  ASSERT_EQ(sent.size(), 4u + 12 + 2);
  EXPECT_EQ(Bytes(sent.begin() + 16, sent.end()), (Bytes{0x00, 0xF8}));  // pure red in 565, little-endian
}

TEST_F(UpdateBytes, NothingRequestedNothingSent) {
  // An update with nothing to send still counts as a success, and the connection stays open.
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(p.cl));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(p.closed());
}

// Every other pixel of every other row of a 600x440 screen changed and
// requested: 66000 rectangles, more than a closed update can announce.
void requestDots(rfbClientPtr cl) {
  // Single dots with a gap on each side cannot merge into larger rectangles: 220 rows of 300 dots
  // stay 66000 rectangles, above the 65535 that the count field can hold. The lock covers the
  // whole build, so a half-built region is not seen by others that take it.
  rfbLockMutex(cl->updateLock);
  sraRgnClear(cl->changedRegion);
  for (int y = 0; y < 440; y += 2)
    for (int x = 0; x < 600; x += 2) {
      sraRgn* r = sraRgnNewRect(x, y, x + 1, y + 1);
      sraRgnUnite(cl->changedRegion, r);
      sraRgnFree(r);
    }
  sraRgnUnite(cl->requestRegion, cl->changedRegion);
  rfbUnlockMutex(cl->updateLock);
}

TEST_F(UpdateBytes, CountBeyondSixteenBitsFallsBack) {
  TestScreen big(600, 440);
  ClientPair q(big.get());
  big->maxUpdateRects = 0;  // no limit: the count alone decides
  requestDots(q.cl);
  ASSERT_GT(sraRgnRectCount(q.cl->changedRegion), 0xFFFF);
  // The whole screen is 600 * 440 * 4 = 1056000 bytes, so 4 MiB is asked for on both ends of the
  // connection.
  int buffer = 4 << 20;
  ::setsockopt(q.peerFd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(q.cl->socketFd.load(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  // The viewer reads on its own thread because an update larger than the socket buffers would
  // otherwise block the sender with nobody reading.
  std::thread viewer([&] {
    rfb::Client c{rfb::Socket(::dup(q.peerFd), 5000)};
    // No handshake runs on this connection, so the viewer has to be told the size and format
    // before it can parse the update.
    c.fb().reset(600, 440, PixelFormat::rgb888());
    const rfb::UpdateInfo u = c.readUpdate();
    EXPECT_EQ(u.announced, 1);  // one bounding rectangle
    EXPECT_EQ(u.rects.size(), 1u);
  });
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(q.cl));
  viewer.join();
}

TEST_F(UpdateBytes, CountBeyondSixteenBitsIsOpenWithLastRect) {
  TestScreen big(600, 440);
  ClientPair q(big.get());
  // Lets the server leave the count open and end the update with a LastRect marker, so the
  // bounding box isn't needed.
  q.cl->lastRectEnabled = true;
  big->maxUpdateRects = 0;
  requestDots(q.cl);
  std::thread viewer([&] {
    rfb::Client c{rfb::Socket(::dup(q.peerFd), 10000)};
    c.fb().reset(600, 440, PixelFormat::rgb888());
    const rfb::UpdateInfo u = c.readUpdate();
    // 0xFFFF is the count that stands for an open number; the real one, 300 * 220 = 66000, shows
    // in the parsed rectangles.
    EXPECT_EQ(u.announced, 0xFFFF);
    EXPECT_TRUE(u.endedWithLastRect);
    EXPECT_EQ(u.parsed(), 300u * 220u);
    // Compares the dots alone, because the pixels between them were not sent.
    for (int y = 0; y < 440; y += 2)
      for (int x = 0; x < 600; x += 2) ASSERT_EQ(c.fb().rgb(x, y), big.pixel(x, y));
  });
  ASSERT_TRUE(kvrtest::server::sendUpdateNow(q.cl));
  viewer.join();
}

// A viewer that stops reading holds up the write of its update, never the
// frame: the encoder holds the frame's pixel lock only while it translates
// pixels into its own buffer, so the grabber can copy changes in meanwhile.
TEST_F(UpdateBytes, AViewerThatStopsReadingNeverHoldsTheFrameLock) {
  TestScreen big(1920, 1080);  // 8 MB of raw pixels, far more than the socket holds
  std::shared_mutex frameLock;
  big->fbPixelLock = &frameLock;
  // A minute is longer than one 20-second wait below, so the deliberately stalled viewer isn't
  // given up on while the lock is being tested.
  big->clientWaitMs = 60000;
  ClientPair q(big.get());
  rfbLockMutex(q.cl->updateLock);
  sraRgn* all = sraRgnNewRect(0, 0, 1920, 1080);
  sraRgnUnite(q.cl->changedRegion, all);
  sraRgnUnite(q.cl->requestRegion, all);
  sraRgnFree(all);
  rfbUnlockMutex(q.cl->updateLock);

  // Atomic because the main thread reads it while the sender runs. The plain ok is read after the
  // join, which makes that access ordered.
  std::atomic<bool> sent{false};
  bool ok = false;
  std::thread sender([&] {
    ok = kvrtest::server::sendUpdateNow(q.cl);
    sent = true;
  });
  // Should the test end early, the viewer end closes so that the sender ends too.
  struct JoinOnExit {
    std::thread& t;
    int fd;
    ~JoinOnExit() {
      // On the normal path the thread has been joined already and nothing is left to do. On an
      // early exit the shutdown comes first, since joining a sender that is still blocked in its
      // write would hang, and destroying a joinable thread would end the program.
      if (!t.joinable()) return;
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } joinOnExit{sender, q.peerFd};
  using Clock = std::chrono::steady_clock;
  // Polls every millisecond for up to 20 seconds and returns the last answer, so a condition that
  // never comes true fails the test instead of hanging it.
  const auto waitUntil = [](const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    bool reached = done();
    for (; !reached && Clock::now() < limit; reached = done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reached;
  };
  // FIONREAD tells how many bytes wait unread at the viewer's end. Anything above zero proves that
  // the sender has started writing.
  EXPECT_TRUE(waitUntil([&] {
    int queued = 0;
    return ::ioctl(q.peerFd, FIONREAD, &queued) == 0 && queued > 0;
  }));
  // The update is on its way and cannot end before the viewer reads: the
  // frame stays free for the writer all that time.
  for (int i = 0; i < 10; ++i) {
    // Takes the lock exclusively, as a writer of the frame would. It is polled with try_lock so
    // that a lock held for good shows up as a failed attempt and not as a deadlock.
    std::unique_lock<std::shared_mutex> writing(frameLock, std::defer_lock);
    const bool taken = waitUntil([&] { return writing.try_lock(); });
    EXPECT_TRUE(taken) << "attempt " << i;
    if (!taken) break;
    // Released at once so that the encoder can go on translating, then tried again a little later
    // at another point of the update.
    writing.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Without this the attempts above would prove nothing: the lock is bound to be free once the
  // update has finished.
  EXPECT_FALSE(sent);

  // Reading starts here, which lets the blocked sender finish. The join has to come after it.
  rfb::Client viewer{rfb::Socket(::dup(q.peerFd), 20000)};
  viewer.fb().reset(1920, 1080, PixelFormat::rgb888());
  const rfb::UpdateInfo u = viewer.readUpdate();
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(u.parsed(), u.announced);
  // Samples both ends of the frame and one point inside, enough to show that the pixels came
  // through in place after the stall.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{1919, 1079}, std::pair{977, 533}})
    EXPECT_EQ(viewer.fb().rgb(x, y), big.pixel(x, y)) << x << "," << y;
}

TEST_F(UpdateBytes, FailureAfterTheHeaderClosesTheConnection) {
  request(0, 0, 16, 8);
  ::close(p.peerFd);
  // Marks the descriptor as gone, so the closed number isn't used again later, when it may belong
  // to something else.
  p.peerFd = -1;
  ::testing::internal::CaptureStdout();
  // With the viewer's end closed, the write fails part way into an update. The stream could not be
  // resumed in step, so the connection has to end, which the last check confirms.
  EXPECT_FALSE(kvrtest::server::sendUpdateNow(p.cl));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("update failed\n"), std::string::npos) << log;
  EXPECT_TRUE(p.closed());
}

TEST_F(UpdateBytes, ServerCutTextOnlyToNormalClients) {
  ClientPair handshaking(screen.get());
  // Leaves this client in the middle of its handshake, where a clipboard message would be taken
  // for handshake data.
  handshaking.cl->protocolState = 2;
  rfbLinkClient(p.cl);
  rfbLinkClient(handshaking.cl);
  rfbSendServerCutText(screen.get(), "clip", 4);
  rfbSendServerCutText(screen.get(), "", 0);
  rfbUnlinkClient(p.cl);
  rfbUnlinkClient(handshaking.cl);
  // Type 3, three padding bytes, a 32-bit length and the text. The empty text still goes out, as a
  // header with length 0.
  EXPECT_EQ(drain(), (Bytes{3, 0, 0, 0, 0, 0, 0, 4, 'c', 'l', 'i', 'p', 3, 0, 0, 0, 0, 0, 0, 0}));
  char c;
  // Nothing may be queued for the other client, so a read that doesn't wait has to fail.
  EXPECT_LT(::recv(handshaking.peerFd, &c, 1, MSG_DONTWAIT), 0);
}

TEST_F(UpdateBytes, MonitorListMessage) {
  // Rectangles are given by their edges: the second monitor lies to the left of the first, from
  // -1280 to 0, so the reply has to carry negative numbers.
  kvr::Rect monitors[2] = {{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  screen->monitors = monitors;
  screen->monitorCount = 2;
  const Bytes request = {12, 0, 0, 0};
  ::send(p.peerFd, request.data(), request.size(), 0);
  rfbProcessClientNormalMessage(p.cl);
  rfb::Writer w;
  // Type 5, a padding byte and the count, then the four edges of each monitor as signed 32-bit
  // numbers.
  w.u8(5).u8(0).u16(2).s32(0).s32(0).s32(1920).s32(1080).s32(-1280).s32(0).s32(0).s32(1024);
  EXPECT_EQ(drain(), w.data());
  // The array is local to this test while the screen outlives the test body, so the pointer has to
  // be taken back.
  screen->monitorCount = 0;
  screen->monitors = nullptr;
}

// ---- statistics ----

// The log lines without their time stamps.
std::vector<std::string> printed(rfbClientPtr cl) {
  ::testing::internal::CaptureStdout();
  rfbStatsPrint(cl);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    // "dd/mm/yyyy hh:mm:ss " is 20 characters.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

TEST_F(UpdateBytes, StatisticsOfAHandshakeOnlyClient) {
  // The totals appear even without any entry, and zero raw bytes print as 0.0% saved rather than
  // dividing by zero.
  EXPECT_EQ(printed(p.cl), (std::vector<std::string>{
                               "Statistics             events    Transmit/ RawEquiv ( saved)",
                               " TOTALS              :      0 |         0/        0 (  0.0%)",
                               "Statistics             events    Received/ RawEquiv ( saved)",
                               " TOTALS              :      0 |         0/        0 (  0.0%)",
                           }));
}

TEST_F(UpdateBytes, StatisticsLines) {
  for (int i = 0; i < 10; ++i) rfbStatsCountEncodingSent(p.cl, 0, 100, 100);
  // More bytes sent than the raw size, so the saving is negative: (100 - 150) / 100 = -50%.
  rfbStatsCountEncodingSent(p.cl, 16, 150, 100);
  rfbStatsCountMessageSent(p.cl, 5, 4, 4);
  {
    std::lock_guard g(p.cl->statsLock);
    rfbStatsEncodingEntry(p.cl, 7);  // looked up, never counted: not printed
  }
  rfbStatsCountMessageReceived(p.cl, 4, 8, 8);
  // 64-bit counters: more than 4 GiB in one entry.
  rfbStatsCountEncodingSent(p.cl, 6, 3000000000LL, 6000000000LL);
  // Two events of 3000000000 bytes add up to 6000000000, which doesn't fit in 32 bits.
  rfbStatsCountEncodingSent(p.cl, 6, 3000000000LL, 6000000000LL);
  // The message comes first and then the encodings, the latest counted at the top. The totals add
  // up the entries: 10 + 1 + 1 + 2 = 14 events and 1000 + 150 + 4 + 6000000000 bytes.
  EXPECT_EQ(printed(p.cl), (std::vector<std::string>{
                               "Statistics             events    Transmit/ RawEquiv ( saved)",
                               " svr2cli-0x00000005  :      1 |         4/        4 (  0.0%)",
                               " zlib                :      2 | 6000000000/12000000000 ( 50.0%)",
                               " ZRLE                :      1 |       150/      100 (-50.0%)",
                               " raw                 :     10 |      1000/     1000 (  0.0%)",
                               " TOTALS              :     14 | 6000001154/12000001104 ( 50.0%)",
                               "Statistics             events    Received/ RawEquiv ( saved)",
                               " KeyEvent            :      1 |         8/        8 (  0.0%)",
                               " TOTALS              :      1 |         8/        8 (  0.0%)",
                           }));
}

TEST(StatisticsNames, Table) {
  char b[64];
  // Encoding numbers are signed on the wire and looked up as unsigned here, hence the casts. The
  // level is the offset within its range: -256 + 9 = -247 for compression level 9.
  EXPECT_STREQ(rfbEncodingNameText(std::uint32_t(-247), b, sizeof b), "CompressLevel9");
  EXPECT_STREQ(rfbEncodingNameText(std::uint32_t(-32), b, sizeof b), "QualityLevel0");
  // The same number as -131069, written in its unsigned form.
  EXPECT_STREQ(rfbEncodingNameText(0xFFFE0003u, b, sizeof b), "ServerIdentify");
  EXPECT_STREQ(rfbEncodingNameText(std::uint32_t(-65527), b, sizeof b), "ultraZip");
  // A number without a name is formatted in hex into the caller's buffer, so the buffer has to
  // live as long as the returned text is used.
  EXPECT_STREQ(rfbEncodingNameText(3, b, sizeof b), "Enc(0x00000003)");
  EXPECT_STREQ(rfbClientMessageNameText(15, b, sizeof b), "PalmVNCSetScale");
  EXPECT_STREQ(rfbClientMessageNameText(12, b, sizeof b), "cli2svr-0x0000000C");
  EXPECT_STREQ(rfbServerMessageNameText(250, b, sizeof b), "XvpServerMessage");
  // Without a buffer the answer is a fixed text, even though 0 is a valid message type.
  EXPECT_STREQ(rfbServerMessageNameText(0, nullptr, 0), "error");
}

}  // namespace
