// The screen record's lifecycle, change marking and frame-buffer replacement
// over the client list, and the library primitives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rfb.h"
#include "fake_client.h"
#include "spine_support.h"

using namespace std::chrono_literals;
using spinetest::FakeClient;
using spinetest::StdoutCapture;

namespace {

// The fixed 8, 1, 4 give 32 bits per pixel, so a row takes width * 4 bytes. The result is null
// when the arguments are refused; otherwise the caller must destroy the screen.
rfbScreenInfoPtr makeScreen(std::vector<std::string> args, const char* listen, int width, int height) {
  // When this outer vector grows, the inner vectors are moved and keep their heap buffers, so
  // pointers into strings of earlier calls stay valid, even for short strings stored inside the
  // string object.
  static std::vector<std::vector<std::string>> keep;  // the parser keeps pointers into the arguments
  keep.push_back(std::move(args));
  auto& text = keep.back();
  static std::vector<std::vector<char*>> ptrKeep;
  // Each call gets a pointer array of its own, so a later screen never overwrites the argv of one
  // that is still alive.
  ptrKeep.emplace_back();
  for (auto& s : text) ptrKeep.back().push_back(s.data());
  ptrKeep.back().push_back(nullptr);
  int argc = int(text.size());
  return rfbCreateScreen(&argc, ptrKeep.back().data(), listen, width, height, 8, 1, 4);
}

}  // namespace

TEST(Screen, CreationSetsTheDefaultsAndLogsItsBuildLines) {
  StdoutCapture out;
  rfbScreenInfoPtr s = makeScreen({"prog"}, "127.0.0.1", 642, 480);
  ASSERT_NE(s, nullptr);
  const std::string log = out.text();
  // The last line is expected because 642 = 4 * 160 + 2.
  for (const char* line : {"RFBSERVER_WITH_WEBSOCKETS: 1\n", "RFBSERVER_HAVE_LIBJPEG:    1\n",
                           "RFBSERVER_HAVE_LIBPNG:     1\n",
                           "WARNING: Width (642) is not a multiple of 4. VncViewer has problems with that.\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(s->fbWidth, 642);
  EXPECT_EQ(s->fbHeight, 480);
  EXPECT_EQ(s->fbRowBytes, 642 * 4);
  EXPECT_EQ(s->fbBitsPerPixel, 32);
  EXPECT_EQ(s->rfbPort, 5900);
  EXPECT_TRUE(s->autoProbePort);
  EXPECT_EQ(s->listenSocket, INVALID_SOCKET);
  EXPECT_EQ(s->listenAddress, htonl(INADDR_LOOPBACK));
  EXPECT_STREQ(s->desktopTitle, "kvrDisplayServer");
  EXPECT_NE(s->computerName[0], 0);
  // Packs the version into one number: 3 * 10 + 8 = 38.
  EXPECT_EQ(s->protocolMajor * 10 + s->protocolMinor, 38);
  EXPECT_EQ(s->deferUpdateMs, 5);
  EXPECT_EQ(s->maxUpdateRects, 50);
  EXPECT_EQ(s->onCheckPassword, rfbPasswordFileCheck);
  EXPECT_EQ(s->clientList, nullptr);
  const rfbPixelFormatInfo& f = s->pixelFormat;
  EXPECT_EQ(f.bitsPerPixel, 32);
  EXPECT_EQ(f.trueColour, 1);
  EXPECT_EQ(f.redMax, 255);
  EXPECT_EQ(f.greenShift, 8);
  EXPECT_EQ(f.blueShift, 16);
  rfbDestroyScreen(s);

  // An address that cannot be read does not make creation fail. The screen carries INADDR_NONE
  // instead, a value that ListenOnTCPPort refuses to bind.
  rfbScreenInfoPtr bad = makeScreen({"prog"}, "not-an-address", 640, 480);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->listenAddress, INADDR_NONE);
  rfbDestroyScreen(bad);

  testing::internal::CaptureStderr();
  // The missing port value makes the parse fail, and creation passes that on as null, so there is
  // no screen to destroy. The capture only keeps the usage text out of the test's output.
  EXPECT_EQ(makeScreen({"prog", "-rfbport"}, "127.0.0.1", 640, 480), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(Screen, StartServeStopDestroyNeverHangs) {
  // Repeated so that a listener that misses its stop, or a join that races the
  // close, shows up here rather than in the field.
  for (int round = 0; round < 10; ++round) {
    StdoutCapture out;
    // The port is free when it is picked, but another process may take it before the server
    // starts. The checks below therefore use s->rfbPort, the port really bound, and not this
    // number.
    const int port = spinetest::freeLoopbackPort();
    rfbScreenInfoPtr s = makeScreen({"prog", "-rfbport", std::to_string(port)}, "127.0.0.1", 64, 48);
    ASSERT_NE(s, nullptr);
    rfbStartServer(s);
    ASSERT_GE(s->listenSocket, 0);
    // With true the call returns while the loop runs in the background; otherwise the test could
    // not go on to connect and stop.
    rfbStartEventLoop(s, -1, true);
    EXPECT_TRUE(s->runInBackground);
    EXPECT_TRUE(spinetest::canConnect(s->rfbPort));
    const int got = s->rfbPort;
    rfbStopServer(s, true);
    EXPECT_EQ(s->listenSocket, INVALID_SOCKET);
    // The port must already refuse connections when rfbStopServer returns, with no grace period.
    EXPECT_FALSE(spinetest::canConnect(got));
    rfbDestroyScreen(s);
  }
}

// There is no rfbStopServer here on purpose: destroying the screen has to end the listener itself.
// The test has no expectation after that call, so returning from it without a hang or crash is the
// check.
TEST(Screen, DestroyStopsAListenerThatWasLeftRunning) {
  StdoutCapture out;
  rfbScreenInfoPtr s =
      makeScreen({"prog", "-rfbport", std::to_string(spinetest::freeLoopbackPort())}, "127.0.0.1", 64, 48);
  ASSERT_NE(s, nullptr);
  rfbStartServer(s);
  rfbStartEventLoop(s, -1, true);
  rfbDestroyScreen(s);
}

TEST(Screen, MarkingWakesOpenClientsOnlyForANonEmptyClippedRectangle) {
  StdoutCapture out;
  rfbScreenInfoPtr s = makeScreen({"prog"}, "127.0.0.1", 100, 80);
  ASSERT_NE(s, nullptr);
  {
    // The clients live on the stack and hang on the screen's list, so the inner block ends them
    // before rfbDestroyScreen runs.
    FakeClient open(s), closed(s);
    // A descriptor of -1 marks the client as closed, and marking must pass over it.
    closed.cl.socketFd = -1;
    struct Case {
      int x1, y1, x2, y2;
      bool marks;
    };
    // The far edges are exclusive. On this 100 by 80 screen, 95,75 to 500,500 is clipped to 100,80
    // and leaves 5 by 5 pixels, while a rectangle that starts at x = 100 leaves nothing.
    const Case cases[] = {
        {10, 10, 20, 20, true},  {20, 20, 10, 10, true},    // corners are ordered first
        {10, 10, 10, 20, false}, {10, 10, 20, 10, false},   // zero width or height
        {100, 0, 120, 10, false}, {-30, -30, -1, -1, false}, // wholly outside after clipping
        {-10, -10, 5, 5, true},  {95, 75, 500, 500, true},
    };
    for (const Case& c : cases) {
      // The signal count carries over from row to row, so each row compares it with its own
      // starting value.
      const auto before = open.signals();
      const auto closedBefore = closed.signals();
      rfbMarkRectChanged(s, c.x1, c.y1, c.x2, c.y2);
      EXPECT_EQ(open.signals() != before, c.marks) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
      EXPECT_EQ(closed.signals(), closedBefore);
    }
    EXPECT_EQ(open.cl.referenceCount, 0) << "the iterator must drop what it took";
  }
  rfbDestroyScreen(s);
}

TEST(Screen, ResizeInstallsTheNewGeometryAndFlagsClientsThatTakeNewSizes) {
  StdoutCapture out;
  rfbScreenInfoPtr s = makeScreen({"prog"}, "127.0.0.1", 100, 80);
  ASSERT_NE(s, nullptr);
  // The screen takes over this pointer without copying the pixels, so the vector is declared
  // outside the block and outlives the screen.
  std::vector<std::uint8_t> pixels(50 * 30 * 4);
  {
    FakeClient takes(s), plain(s);
    takes.cl.acceptsNewFbSize = true;
    // A change still pending from the old geometry, partly outside the new one.
    takes.cl.changedRegion = sraRgnNewRect(60, 40, 90, 70);
    // The old last column lies beyond the new width and is pulled back to 49, the new last column.
    // The row, 10, still fits into 30 rows and must not change.
    s->pointerX = 99;
    s->pointerY = 10;
    const auto before = plain.signals();
    rfbResizeFramebuffer(s, pixels.data(), 50, 30, 8, 1, 4);
    EXPECT_EQ(s->fbWidth, 50);
    EXPECT_EQ(s->fbHeight, 30);
    EXPECT_EQ(s->fbRowBytes, 200);
    EXPECT_EQ(s->fbPixels, pixels.data());
    EXPECT_EQ(s->pointerX, 49);
    EXPECT_EQ(s->pointerY, 10);
    EXPECT_TRUE(takes.cl.resizePending);
    EXPECT_FALSE(plain.cl.resizePending);
    sraRgn* whole = sraRgnNewRect(0, 0, 50, 30);
    EXPECT_TRUE(sraSpanListEqual(takes.cl.changedRegion, whole))
        << "the changed region is the whole new frame buffer, nothing of the old one";
    sraRgnFree(whole);
    // The region was allocated by hand for this test. Clearing the field after the free leaves no
    // dangling pointer in the client record.
    sraRgnFree(takes.cl.changedRegion);
    takes.cl.changedRegion = nullptr;
    // A client that cannot take new sizes is woken as well; only its resizePending flag stays off.
    EXPECT_NE(plain.signals(), before);
    EXPECT_NE(out.text().find("WARNING: New width (50) is not a multiple of 4.\n"), std::string::npos);
  }
  rfbDestroyScreen(s);
}

TEST(Screen, DefaultPointerEventFlagsTheOtherCursorClients) {
  StdoutCapture out;
  rfbScreenInfoPtr s = makeScreen({"prog"}, "127.0.0.1", 100, 80);
  ASSERT_NE(s, nullptr);
  {
    FakeClient mover(s), watcher(s), noCursor(s);
    mover.cl.cursorPosEnabled = watcher.cl.cursorPosEnabled = true;
    // Set beforehand so that both calls show their effect: the first must leave the flag alone,
    // the second must clear it.
    mover.cl.cursorMoved = true;
    // A new screen stores the position 0,0, so this event moves nothing and no flag may change.
    rfbDefaultPointerEvent(0, 0, 0, &mover.cl);  // at the stored position: nothing
    EXPECT_TRUE(mover.cl.cursorMoved);
    EXPECT_FALSE(watcher.cl.cursorMoved);
    rfbDefaultPointerEvent(1, 30, 40, &mover.cl);
    EXPECT_EQ(s->pointerX, 30);
    EXPECT_EQ(s->pointerY, 40);
    // The client that made the move is not told about it. Of the others, only those with
    // cursorPosEnabled are flagged.
    EXPECT_FALSE(mover.cl.cursorMoved);
    EXPECT_TRUE(watcher.cl.cursorMoved);
    EXPECT_FALSE(noCursor.cl.cursorMoved);
  }
  rfbDestroyScreen(s);
}

TEST(Primitives, LogLinesAreStampedWholeAndCanBeSwitchedOff) {
  StdoutCapture out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) rfbWriteLog("thread %d line %d\n", t, i);
    });
  for (auto& th : threads) th.join();
  // The switch belongs to the process, not to a screen, so it has to be turned on again or later
  // tests would find no log.
  rfbSetLogEnabled(false);
  rfbWriteLog("hidden\n");
  rfbSetLogEnabled(true);
  // The logger has to turn this value into its message and still leave errno as it found it.
  errno = ENOENT;
  rfbLogSystemError("opening");
  EXPECT_EQ(errno, ENOENT);
  const std::string text = out.text();
  // The pattern must match the whole line, so two threads' output mixed within one line would
  // fail.
  const std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (thread \d line \d+|opening: No such file or directory))");
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // This has to stop the test: npos + 1 wraps to 0, and the loop would start over for ever.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(pos, end - pos), line)) << text.substr(pos, end - pos);
    ++count;
    pos = end + 1;
  }
  // Four threads with 50 lines each give 200, and the system error adds one. The hidden line must
  // not count.
  EXPECT_EQ(count, 201u);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(Primitives, SleepClockAndConditions) {
  const rfbClockValue a = rfbClockNow();
  rfbSleepMicros(30000);
  const rfbClockValue b = rfbClockNow();
  EXPECT_GE(rfbClockDiffMicros(a, b), 30000);
  // The microsecond part stays below one second, so differences must take the seconds into account
  // too.
  EXPECT_GE(b.microseconds, 0);
  EXPECT_LT(b.microseconds, 1000000);
  rfbSleepMicros(-5);  // returns at once

  rfbMutex m = rfbCreateMutex();
  rfbCondition c = rfbCreateCondition();
  bool flag = false;
  // Taken before the thread starts, so the flag cannot be set until the wait releases the mutex,
  // and the signal cannot be lost. The loop around the wait covers wake-ups without a signal.
  rfbLockMutex(m);
  std::thread signaller([&] {
    rfbLockMutex(m);
    flag = true;
    rfbSignalCondition(c);
    rfbUnlockMutex(m);
  });
  while (!flag) rfbWaitCondition(c, m);
  rfbUnlockMutex(m);
  signaller.join();
  rfbLockMutex(m);
  // Nobody signals any more, so false means that the time ran out. The mutex is held again
  // afterwards and still has to be unlocked.
  EXPECT_FALSE(rfbTimedWaitCondition(c, m, 20000));
  rfbUnlockMutex(m);
  // Takes the address of the handle so that it can reset it to null.
  rfbDestroyCondition(&c);
  EXPECT_EQ(c, nullptr);
  rfbDestroyMutex(&m);
}
