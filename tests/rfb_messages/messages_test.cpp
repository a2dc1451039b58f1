// Client messages from byte fixtures: which hook is called with what, which
// fields change, which lines are logged, and whether the connection stays.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "rfbmessages.h"
#include "rfbstats.h"
#include "server_harness.h"

namespace msg = kvrtest::rfb::msg;
using kvrtest::rfb::Bytes;
using kvrtest::rfb::PixelFormat;
using kvrtest::server::ClientPair;
using kvrtest::server::TestScreen;

namespace {

// The tests call the library's dispatcher themselves: bytes are written at the viewer's end of a
// connection, one dispatch handles one message on the test's thread, and the effects are then read
// from the client record, the captured log and this list. The hooks are plain functions that
// append a line of text to the list, so the order of calls can be compared as a whole. The list
// outlives each test, so the fixture empties it before the next. A table covers single messages;
// the tests after it cover effects that span several messages or clients.
std::vector<std::string> g_calls;

// The bool is promoted to an integer, so a press reads "key 1", and the keysym is written in
// decimal: 0xff0d appears as 65293.
void recordKey(bool down, std::uint32_t keysym, rfbClientPtr) {
  g_calls.push_back("key " + std::to_string(down) + " " + std::to_string(keysym));
}
void recordPointer(int mask, int x, int y, rfbClientPtr) {
  g_calls.push_back("pointer " + std::to_string(mask) + " " + std::to_string(x) + " " + std::to_string(y));
}
// Copies by the given length instead of looking for a terminator. An empty text therefore leaves
// "cut 0 " with its trailing space, which the table expects.
void recordCut(const char* text, int length, rfbClientPtr) {
  g_calls.push_back("cut " + std::to_string(length) + " " + std::string(text, std::size_t(length)));
}
// Unlike the cut text hook, this one is given no length, so the text is read up to its terminating
// zero.
void recordStatus(std::uint8_t flags, int x, int y, rfbClientPtr, const char* text) {
  g_calls.push_back("status " + std::to_string(flags) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                    text);
}


class Messages : public ::testing::Test {
 protected:
  Messages() : screen(64, 48) {
    screen->clientWaitMs = 500;
    // The hooks belong to the screen, so all clients of a test report into the same list, which
    // lets the pointer tests compare the order between two clients.
    screen->onKeyEvent = recordKey;
    screen->onPointerEvent = recordPointer;
    screen->onClientCutText = recordCut;
    screen->onStatusPointerEvent = recordStatus;
    g_calls.clear();
  }

  // Sends the bytes (then, when endStream, closes the viewer's sending side)
  // and runs the dispatcher once; returns what was logged.
  std::string dispatch(ClientPair& p, const Bytes& bytes, bool endStream = false) {
    if (!bytes.empty()) {
      // The bytes are sent before anything reads them, so a message has to fit the socket's buffer
      // or this thread would block. MSG_NOSIGNAL turns a connection closed by the server into a
      // failed check instead of a signal that ends the process.
      EXPECT_EQ(::send(p.peerFd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Closes one direction: the server reads the bytes already sent and then the end of the
    // stream, so a truncated message fails at once instead of waiting for more, and the viewer
    // could still receive.
    if (endStream) ::shutdown(p.peerFd, SHUT_WR);
    ::testing::internal::CaptureStdout();
    rfbProcessClientNormalMessage(p.cl);
    return ::testing::internal::GetCapturedStdout();
  }

  // Bytes the viewer end has received so far (waits briefly).
  Bytes received(ClientPair& p, std::size_t expected) {
    Bytes out(expected);
    std::size_t got = 0;
    while (got < expected) {
      // Limits each recv to one second, so a missing answer ends the loop instead of hanging the
      // test.
      timeval tv{1, 0};
      ::setsockopt(p.peerFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t n = ::recv(p.peerFd, out.data() + got, expected - got, 0);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    // Cut to what really came: after a timeout or a close the result is shorter than asked, and
    // the caller's comparison fails.
    out.resize(got);
    return out;
  }

  bool nothingReceived(ClientPair& p) {
    char c;
    // Does not wait. An empty open socket gives -1, while a closed connection gives 0 and so also
    // counts as a failure. A byte that is there is consumed.
    return ::recv(p.peerFd, &c, 1, MSG_DONTWAIT) < 0;
  }

  // As a member of the fixture it outlives the client pairs, which are locals of the test bodies
  // and refer to it.
  TestScreen screen;
};

struct Case {
  const char* name;
  Bytes bytes;
  // Compared as a whole, so an empty list also demands that no hook was called.
  std::vector<std::string> calls;   // hook calls, in order
  std::vector<std::string> logged;  // each must appear in the log
  bool closes;
  bool viewOnly = false;
  // Rows are filled by position, so a row that sets this has to spell out viewOnly first, as in
  // "true, false, true".
  bool endStream = false;           // the viewer stops sending after the bytes
};

// Just the pixel size differs from a valid format, so the refusal can be traced to that field.
PixelFormat twelveBit() {
  PixelFormat f = PixelFormat::rgb565();
  f.bitsPerPixel = 12;
  return f;
}
// A colour map at 16 bits is refused, while the 8-bit one is accepted in a later test.
PixelFormat mapped16() {
  PixelFormat f = PixelFormat::rgb565();
  f.trueColour = false;
  return f;
}

// Limits are tested from both sides: chat text of 4095 bytes passes and 4096 closes the
// connection. The cut text limit is 16 << 20 = 16777216, and the row one above it sends a single
// byte of text, so the refusal has to come from the announced length, not from reading the body.
// The truncated encoding list announces three entries and carries one.
const std::vector<Case>& cases() {
  // Some encoding numbers carry a level as their distance from a base: -250 is 6 above -256, -28
  // is 4 above -32, -450 is 62 above -512 and -767 is 1 above -768. The unknown -1234 is logged as
  // the unsigned 32-bit value 0xFFFFFB2E.
  static const std::vector<Case> table = {
      {"SetPixelFormat565", msg::setPixelFormat(PixelFormat::rgb565()), {}, {"Pixel format for client 127.0.0.1:\n", "  16 bpp, depth 16, little endian\n"}, false},
      {"SetPixelFormat12Bit", msg::setPixelFormat(twelveBit()), {}, {"rfbSetTranslateFunction: client bits per pixel not 8, 16 or 32\n"}, true},
      {"SetPixelFormatDeepColourMap", msg::setPixelFormat(mapped16()), {}, {"can only cope with 8-bit colour maps\n"}, true},
      {"SetPixelFormatTruncated", Bytes{0, 0, 0, 16}, {}, {}, true, false, true},
      {"FixColourMapEntries", msg::fixColourMapEntries(0, 1), {}, {"rfbProcessClientNormalMessage: FixColourMapEntries unsupported\n"}, true},
      {"SetEncodingsZrleFirst", msg::setEncodings({16, 7, 0}), {}, {"Using ZRLE encoding for client 127.0.0.1\n"}, false},
      {"SetEncodingsNone", msg::setEncodings({}), {}, {"Defaulting to raw encoding for client 127.0.0.1\n"}, false},
      {"SetEncodingsPointerPosAlone", msg::setEncodings({-232}), {}, {"Enabling cursor position updates for client 127.0.0.1\n", "Disabling cursor position updates for client 127.0.0.1\n"}, false},
      {"SetEncodingsUnknown", msg::setEncodings({-1234}), {}, {"rfbProcessClientNormalMessage: ignoring unsupported encoding type Enc(0xFFFFFB2E)\n"}, false},
      {"SetEncodingsLevels", msg::setEncodings({-250, -28, -450, -767}), {}, {"Using compression level 6 for client 127.0.0.1\n", "Using image quality level 4 for client 127.0.0.1\n", "Using JPEG subsampling 2, Q62 for client 127.0.0.1\n", "Using fine quality level 62 for client 127.0.0.1\n", "Using subsampling level 1 for client 127.0.0.1\n"}, false},
      {"SetEncodingsExtensions", msg::setEncodings({-224, -223, -131072, -131071, -131070, -131069, -239}), {}, {"Enabling LastRect protocol extension for client 127.0.0.1\n", "Enabling NewFBSize protocol extension for client 127.0.0.1\n", "Enabling KeyboardLedState protocol extension for client 127.0.0.1\n", "Enabling SupportedMessages protocol extension for client 127.0.0.1\n", "Enabling SupportedEncodings protocol extension for client 127.0.0.1\n", "Enabling ServerIdentity protocol extension for client 127.0.0.1\n", "Enabling full-color cursor updates for client 127.0.0.1\n"}, false},
      {"SetEncodingsTruncatedList", Bytes{2, 0, 0, 3, 0, 0, 0, 16}, {}, {}, true, false, true},
      {"UpdateRequestBeyondWidth", msg::updateRequest(true, 65, 0, 10, 10), {}, {"Warning, ignoring rfbFramebufferUpdateRequest: 65Xx0Y-10Wx10H\n"}, false},
      {"KeyEvent", msg::keyEvent(true, 0xff0d), {"key 1 65293"}, {}, false},
      {"KeyEventViewOnly", msg::keyEvent(true, 0xff0d), {}, {}, false, true},
      {"PointerEvent", msg::pointerEvent(1, 10, 20), {"pointer 1 10 20"}, {}, false},
      {"PointerEventViewOnly", msg::pointerEvent(1, 10, 20), {}, {}, false, true},
      {"ClientCutText", msg::clientCutText("hello"), {"cut 5 hello"}, {}, false},
      {"ClientCutTextEmpty", msg::clientCutText(""), {"cut 0 "}, {}, false},
      {"ClientCutTextViewOnly", msg::clientCutText("hello"), {}, {}, false, true},
      {"ClientCutTextTooLong", msg::clientCutTextRaw((16u << 20) + 1, "x"), {}, {"cut text of 16777217 bytes is longer than 16777216"}, true},
      {"ClientCutTextHugeLength", msg::clientCutTextRaw(0xFFFFFFFFu, ""), {}, {"cut text of 4294967295 bytes"}, true},
      {"ClientCutTextTruncated", msg::clientCutTextRaw(10, "abc"), {}, {}, true, false, true},
      {"FileTransferIgnored", msg::fileTransfer(1, 0, 0, "abcd"), {}, {}, false},
      {"SetScaleZero", msg::setScale(0), {}, {"rfbSetScale(0)\n"}, false},
      {"SetScaleFactorOne", msg::setScaleFactor(1), {}, {"rfbSetScale(1)\n"}, false},
      {"SetServerInput", msg::setServerInput(1), {}, {"Received a rfbSetServerInput(1 status)\n"}, false},
      {"SetSingleWindow", msg::setSingleWindow(1, 3, 4), {}, {"Received a rfbSetSingleWindow(3 x, 4 y)\n"}, false},
      {"TextChat4095", msg::textChat(std::string(4095, 'a')), {}, {}, false},
      {"TextChat4096", msg::textChatRaw(4096, std::string(4096, 'a')), {}, {"client sent us a Text Message that is too big 4096>4096\n"}, true},
      {"TextChatZero", msg::textChatRaw(0), {}, {"client sent us a Text Message that is too big 0>4096\n"}, true},
      {"TextChatMinusFour", msg::textChatRaw(-4), {}, {"client sent us a Text Message that is too big -4>4096\n"}, true},
      {"TextChatOpen", msg::textChatRaw(-1), {}, {}, false},
      {"MonitorListWithoutList", msg::monitorListRequest(), {}, {"WARNING: Monitor count is 0\n"}, false},
      {"StatusPointer", msg::statusPointerEvent(3, 10, 20, "busy"), {"status 3 10 20 busy"}, {}, false},
      {"StatusPointerViewOnly", msg::statusPointerEvent(3, 10, 20, "busy"), {"status 3 10 20 busy"}, {}, false, true},
      {"StatusPointerWrappingLength", msg::statusPointerEventRaw(0, 1, 1, 0xFFFFFFFFu, ""), {}, {"status text of 4294967295 bytes"}, true},
      {"StatusPointerTruncated", msg::statusPointerEventRaw(0, 1, 1, 8, "ab"), {}, {}, true, false, true},
      {"EnableContinuousUpdates", msg::enableContinuousUpdates(true, 0, 0, 10, 10), {}, {}, false},
      {"Fence", msg::fence(0x80000000u, Bytes{1, 2, 3}), {}, {}, false},
      {"FenceTooLong", msg::fenceRaw(0, 65, Bytes(65, 0)), {}, {}, true},
      {"Xvp1", msg::xvp(1, 2), {}, {}, false},
      {"Type14", Bytes{14, 0, 0, 0}, {}, {"rfbProcessClientNormalMessage: unknown message type 14\n", " ... closing connection\n"}, true},
      {"Type151", Bytes{151}, {}, {"rfbProcessClientNormalMessage: unknown message type 151\n"}, true},
      {"PeerGone", Bytes{}, {}, {}, true, false, true},
  };
  return table;
}

// Combines the fixture's screen and hooks with a row as parameter; plain TEST_F tests keep using
// the base class alone.
class MessageTable : public Messages, public ::testing::WithParamInterface<Case> {};

TEST_P(MessageTable, HooksLogAndConnection) {
  const Case& c = GetParam();
  ClientPair p(screen.get());
  // Set directly on the record, before the dispatch that has to respect it.
  p.cl->viewOnly = c.viewOnly;
  const std::string log = dispatch(p, c.bytes, c.endStream);
  EXPECT_EQ(g_calls, c.calls);
  for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << log;
  EXPECT_EQ(p.closed(), c.closes) << log;
  // A handler that left part of its message unread would make the next dispatch start in the
  // middle of it. Rows that end the stream all expect a close, so nothing is sent here after the
  // shutdown.
  if (!c.closes) {
    // The whole message was read: the next one is taken as a message of its own.
    const std::string next = dispatch(p, msg::setSingleWindow(0, 1, 2));
    EXPECT_NE(next.find("Received a rfbSetSingleWindow(1 x, 2 y)\n"), std::string::npos) << next;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, MessageTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(Messages, SetPixelFormatInstallsTheTranslation) {
  ClientPair p(screen.get());
  dispatch(p, msg::setPixelFormat(PixelFormat::rgb565(true)));
  const rfbPixelFormatInfo& f = p.cl->clientPixelFormat;
  EXPECT_EQ(f.bitsPerPixel, 16);
  EXPECT_EQ(f.bigEndian, 1);
  // Five bits of red give a maximum of 2^5 - 1 = 31, and green starts above the five bits of blue.
  EXPECT_EQ(f.redMax, 31);
  EXPECT_EQ(f.greenShift, 5);
  EXPECT_TRUE(p.cl->colourMapReady);
  EXPECT_NE(p.cl->translatePixels, rfbCopyPixels);
  EXPECT_NE(p.cl->translationTable, nullptr);
  // Back to the server's own format: a plain copy, the table released.
  const std::string log = dispatch(p, msg::setPixelFormat(PixelFormat::rgb888()));
  EXPECT_NE(log.find("no translation needed\n"), std::string::npos);
  EXPECT_EQ(p.cl->translatePixels, rfbCopyPixels);
  EXPECT_EQ(p.cl->translationTable, nullptr);
}

TEST_F(Messages, ColourMapClientGetsBgr233MapOnce) {
  ClientPair p(screen.get());
  dispatch(p, msg::setPixelFormat(PixelFormat::colourMapped8()));
  // The map is a 6-byte header and 256 colours of three 16-bit values: 6 + 256 * 6 = 1542.
  const Bytes map = received(p, 1542);
  ASSERT_EQ(map.size(), 1542u);
  EXPECT_EQ(map[0], 1);
  EXPECT_EQ(map[5], 0);  // 256 colours: 0x0100
  EXPECT_EQ(map[4], 1);
  // After sending the map the server treats the client as true colour with blue in the top two of
  // eight bits, so pixels are translated to indexes into that map.
  EXPECT_EQ(p.cl->clientPixelFormat.trueColour, 1);
  EXPECT_EQ(p.cl->clientPixelFormat.blueShift, 6);
  EXPECT_TRUE(nothingReceived(p));
}

TEST_F(Messages, SetEncodingsChoiceAcrossMessages) {
  ClientPair p(screen.get());
  // The order is the viewer's preference, so hextile (5) wins over raw (0).
  dispatch(p, msg::setEncodings({5, 0}));
  EXPECT_EQ(p.cl->chosenEncoding, 5);
  // This list holds no real encoding, just the size extension, so the earlier choice has to
  // survive.
  std::string log = dispatch(p, msg::setEncodings({-223}));
  EXPECT_NE(log.find("Sticking with hextile encoding for client 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_EQ(p.cl->chosenEncoding, 5);
  EXPECT_TRUE(p.cl->acceptsNewFbSize);
  log = dispatch(p, msg::setEncodings({6}));
  EXPECT_NE(log.find("Switching from hextile to zlib Encoding for client 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_FALSE(p.cl->acceptsNewFbSize);  // a second list without -223 ends size updates
  log = dispatch(p, msg::setEncodings({-131070, -131070}));
  // The first and last positions are equal when the line is not logged twice, although the list
  // names the extension twice.
  EXPECT_EQ(log.find("Enabling SupportedEncodings"), log.rfind("Enabling SupportedEncodings"));
  // None of the lists in this test carried a quality or compression level, so these are the values
  // that apply without one.
  EXPECT_EQ(p.cl->jpegQuality, -1);
  EXPECT_EQ(p.cl->tightLevel, 6);
}

TEST_F(Messages, XvpAnswers) {
  ClientPair p(screen.get());
  dispatch(p, msg::setEncodings({-309}));
  // Asking for the extension is answered with version 1 and code 1. The answer is read off here so
  // that it cannot be mistaken for the next one.
  EXPECT_EQ(received(p, 4), (Bytes{250, 0, 1, 1}));
  dispatch(p, msg::xvp(2, 3));
  // Version 2 is not supported: the answer repeats it with code 0. The same request in version 1
  // below gets no answer.
  EXPECT_EQ(received(p, 4), (Bytes{250, 0, 2, 0}));
  dispatch(p, msg::xvp(1, 3));
  EXPECT_TRUE(nothingReceived(p));
}

TEST_F(Messages, UpdateRequestsFillTheRegions) {
  ClientPair p(screen.get());
  // Starts from an empty region, so that a mark found later was made by a dispatched request.
  sraRgnClear(p.cl->changedRegion);
  dispatch(p, msg::updateRequest(true, 60, 40, 10, 10));  // clipped at the edges
  // Takes corners, not sizes: the request runs to 70 and 50 and is cut to the screen's 64 and 48.
  sraRgn* expect = sraRgnNewRect(60, 40, 64, 48);
  EXPECT_TRUE(sraSpanListEqual(p.cl->requestRegion, expect));
  EXPECT_TRUE(sraRgnIsEmpty(p.cl->changedRegion));  // incremental: nothing marked
  dispatch(p, msg::updateRequest(false, 0, 0, 8, 8));
  sraRgn* square = sraRgnNewRect(0, 0, 8, 8);
  EXPECT_TRUE(sraSpanListEqual(p.cl->changedRegion, square));
  // Changes expect in place. Requests add up until they are served, so both rectangles must be in
  // the requested region.
  sraRgnUnite(expect, square);
  EXPECT_TRUE(sraSpanListEqual(p.cl->requestRegion, expect));
  // An x of 64 is still accepted and clipped to nothing, whereas the table's row with 65 draws the
  // warning.
  const std::string log = dispatch(p, msg::updateRequest(true, 64, 0, 5, 5));  // x at the width: width 0
  EXPECT_EQ(log.find("Warning"), std::string::npos);
  sraRgnFree(expect);
  sraRgnFree(square);
}

TEST_F(Messages, PointerBelongsToThePressingClient) {
  ClientPair first(screen.get()), second(screen.get());
  // A non-zero mask takes the pointer, and the owner's later mask of 0 gives it back.
  dispatch(first, msg::pointerEvent(1, 5, 5));
  EXPECT_EQ(screen->pointerOwner, first.cl);
  dispatch(second, msg::pointerEvent(0, 7, 7));  // dropped while the first holds a button
  dispatch(first, msg::pointerEvent(0, 6, 6));
  EXPECT_EQ(screen->pointerOwner, nullptr);
  dispatch(second, msg::pointerEvent(0, 8, 8));
  // The event at 7, 7 is absent: it was dropped, not kept for delivery after the release.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"pointer 1 5 5", "pointer 0 6 6", "pointer 0 8 8"}));
  second.cl->viewOnly = true;
  dispatch(second, msg::pointerEvent(4, 9, 9));
  EXPECT_EQ(screen->pointerOwner, nullptr);  // a view-only client never takes it
}

TEST_F(Messages, DeferredPointerHoldsRepeatedMasks) {
  screen->deferPointerMs = 600000;  // nothing held comes due while the test runs
  ClientPair p(screen.get());
  dispatch(p, msg::pointerEvent(0, 1, 1));  // mask equals the initial 0: held
  dispatch(p, msg::pointerEvent(0, 3, 3));  // the newer position replaces it
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(p.cl->heldPointerX, 3);
  // A positive result is the time left before the held position is due; -1 means that nothing is
  // held.
  EXPECT_GT(rfbPassHeldPointer(p.cl), 0);
  EXPECT_TRUE(g_calls.empty());
  dispatch(p, msg::pointerEvent(1, 2, 2));  // a button change goes at once
  // The held position 3, 3 is not delivered before the button change: the new event replaces it,
  // and nothing is left to pass on.
  EXPECT_EQ(g_calls, std::vector<std::string>{"pointer 1 2 2"});
  EXPECT_EQ(rfbPassHeldPointer(p.cl), -1);
}

// A held position goes out at the latest deferPointerMs after holding
// began: from the input thread's wait when the viewer goes quiet, or with the
// next move when moves keep coming.
TEST_F(Messages, HeldPointerGoesOutWhenItsTimeIsUp) {
  using Clock = std::chrono::steady_clock;
  screen->deferPointerMs = 20;
  ClientPair p(screen.get());
  dispatch(p, msg::pointerEvent(4, 1, 1));  // a new mask: at once
  dispatch(p, msg::pointerEvent(4, 5, 6));  // held
  const auto limit = Clock::now() + std::chrono::seconds(10);
  // Each call either passes the position on or returns how long to sleep before trying again. The
  // ten-second limit keeps the loop from running on if the position does not come due.
  for (int wait; (wait = rfbPassHeldPointer(p.cl)) >= 0 && Clock::now() < limit;)
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"pointer 4 1 1", "pointer 4 5 6"}));
  EXPECT_EQ(rfbPassHeldPointer(p.cl), -1);  // once

  dispatch(p, msg::pointerEvent(4, 7, 7));  // held
  // Taken after the dispatch, so holding began no later than this; more than 25 ms from here is
  // surely past the 20 ms allowed. Nothing passes the position on meanwhile, which leaves that to
  // the next move.
  const auto held = Clock::now();
  while (Clock::now() - held <= std::chrono::milliseconds(25)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dispatch(p, msg::pointerEvent(4, 8, 9));  // its time is up: this newest position goes
  EXPECT_EQ(g_calls.back(), "pointer 4 8 9");
  // Three calls in total: the position 7, 7 was replaced by 8, 9 and did not go out on its own.
  EXPECT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(rfbPassHeldPointer(p.cl), -1);
}

TEST_F(Messages, HeldPositionIsDroppedWhileAnotherClientHoldsThePointer) {
  screen->deferPointerMs = 600000;
  ClientPair mover(screen.get()), presser(screen.get());
  dispatch(mover, msg::pointerEvent(0, 1, 1));  // held
  dispatch(presser, msg::pointerEvent(1, 9, 9));  // takes the pointer
  // The due time follows the present setting, so lowering it makes the position due at once.
  // Without this, the call below would return a remaining wait instead of reaching the check of
  // who holds the pointer.
  screen->deferPointerMs = 0;                   // the held position is due now
  EXPECT_EQ(rfbPassHeldPointer(mover.cl), -1);
  EXPECT_EQ(g_calls, std::vector<std::string>{"pointer 1 9 9"});
}

TEST_F(Messages, HostileLengthClosesOnlyThatClient) {
  ClientPair hostile(screen.get()), calm(screen.get());
  // No text follows the announced length of 2147483647 and the stream stays open, so the close has
  // to come from the length itself.
  dispatch(hostile, msg::statusPointerEventRaw(0, 0, 0, 0x7FFFFFFFu, ""));
  EXPECT_TRUE(hostile.closed());
  dispatch(calm, msg::clientCutText("still here"));
  EXPECT_FALSE(calm.closed());
  EXPECT_EQ(g_calls, std::vector<std::string>{"cut 10 still here"});
}

TEST_F(Messages, ReceivedMessagesAreCounted) {
  ClientPair p(screen.get());
  dispatch(p, msg::keyEvent(true, 1));
  dispatch(p, msg::keyEvent(false, 1));
  dispatch(p, msg::setEncodings({0, 5, -223}));
  dispatch(p, msg::clientCutText("abc"));
  dispatch(p, msg::monitorListRequest());  // not recorded
  // Declared after the client pair, so the lock is released before the record that contains it
  // goes away.
  std::lock_guard g(p.cl->statsLock);
  StatEntry* key = rfbStatsMessageEntry(p.cl, 4);
  EXPECT_EQ(key->receivedCount, 2);
  // A key event is 8 bytes, so two make 16. The encoding list is 4 + 3 * 4 = 16 bytes and the cut
  // text 8 + 3 = 11.
  EXPECT_EQ(key->bytesReceived, 16);
  EXPECT_EQ(rfbStatsMessageEntry(p.cl, 2)->bytesReceived, 16);
  EXPECT_EQ(rfbStatsMessageEntry(p.cl, 6)->bytesReceivedIfRaw, 11);
  EXPECT_EQ(rfbStatsMessageEntry(p.cl, 12)->receivedCount, 0);
}

}  // namespace
