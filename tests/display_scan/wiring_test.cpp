// The server object with the real scan and input handler: hooks reach the
// desktop's input log (view-only drops them), a clip change hands held keys
// to the new handler and keeps the old frame while a client still reads it,
// the clipboard poll, and the main loop's full grab for the first viewer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "VncServer.h"
#include "fake_client.h"
#include "kvrwin/virtual_clipboard.h"
#include "kvrwin/virtual_desktop.h"
#include "kvrwin/virtual_input.h"
#include "spine_support.h"

using namespace std::chrono_literals;
using spinetest::FakeClient;

namespace {

using kvr::vdesk::VirtualClipboard;
using kvr::vdesk::VirtualDesktop;
using kvr::vdesk::VirtualInput;
using Lines = std::vector<std::string>;

constexpr int kNormal = RFB_NORMAL;

// Marks recorded on the way to the screen record.
struct MarkLog {
  std::mutex lock;
  std::vector<kvr::Rect> rects;
  void add(const kvr::Rect& r) {
    std::lock_guard g(lock);
    rects.push_back(r);
  }
  // Swaps the list out under one lock, so a mark added meanwhile lands in the next take and is not
  // lost.
  std::vector<kvr::Rect> take() {
    std::lock_guard g(lock);
    return std::exchange(rects, {});
  }
};

// The real scan, counting the grabber resets that the main loop makes on
// each pass without a viewer.
struct IdleCountingScan final : ScreenScan {
  explicit IdleCountingScan(std::unique_ptr<qm::Scan> real) : scan(std::move(real)) {}
  std::int32_t init(const GrabArea& area, std::int32_t type) override { return scan->init(area, type); }
  bool hasFrame() const override { return scan->hasFrame(); }
  std::uint8_t* framebuffer() override { return scan->framebuffer(); }
  std::shared_ptr<BitmapContext> frame() const override { return scan->frame(); }
  std::shared_mutex* pixelLock() const override { return scan->pixelLock(); }
  std::int32_t width() const override { return scan->width(); }
  std::int32_t height() const override { return scan->height(); }
  GrabArea area() const override { return scan->area(); }
  std::int32_t grabFull() override { return scan->grabFull(); }
  void refreshAll() override { scan->refreshAll(); }
  void update() override { scan->update(); }
  void resetGrabber() override {
    scan->resetGrabber();
    // Counted after the real reset, so a test that sees the new number knows that the reset is
    // done. Atomic because the loop's thread counts and the test's thread reads.
    resets.fetch_add(1);
  }
  std::unique_ptr<qm::Scan> scan;
  std::atomic<int> resets{0};
};

// Builds a VncServer over the real scan and records what leaves it at each end: marks in `marks`,
// server cut text in `sent`, injected input in the desktop's log. A test calls start() to get a
// screen, then plays a viewer through a FakeClient and the screen's hooks, or runs the main loop
// on a second thread. `marks` and `sent` have their own locks for that second thread.
struct WiringTest : ::testing::Test {
  VirtualDesktop& desk = VirtualDesktop::instance();
  VirtualInput& input = VirtualInput::instance();
  MarkLog marks;
  // Not owned: the server holds the scan, so this pointer is good only until server.reset().
  IdleCountingScan* idle = nullptr;
  std::unique_ptr<spinetest::ArgList> args;
  CommandLineOptions options;
  int argc = 0;
  std::unique_ptr<spinetest::StdoutCapture> out;
  std::unique_ptr<VncServer> server;
  std::mutex sentLock;
  std::vector<std::string> sent;  // server cut texts

  void SetUp() override {
    // Clears a value inherited from the shell, so that the run does not depend on it.
    unsetenv("KVR_LOG_KEYS");
    desk.reset();
    out = std::make_unique<spinetest::StdoutCapture>();
    auto scan = std::make_unique<IdleCountingScan>(
        std::make_unique<qm::Scan>([this](std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
          marks.add(kvr::Rect{x1, y1, x2, y2});
          // The scan exists before the server and its screen do. A mark made that early is
          // recorded but has no screen to go to.
          if (server && server->screen()) rfbMarkRectChanged(server->screen(), x1, y1, x2, y2);
        }));
    idle = scan.get();
    server = std::make_unique<VncServer>(std::move(scan), nullptr, nullptr);
    // Takes the place of sending to the network, so the clipboard tests see exactly which texts
    // the server wanted to send.
    server->setCutTextSender([this](rfbScreenInfoPtr, const std::string& text) {
      std::lock_guard g(sentLock);
      sent.push_back(text);
    });
  }
  void TearDown() override {
    // The server goes first, because its callbacks write to `marks` and `sent`, and `sent` is
    // declared after it and would otherwise be destroyed before it.
    server.reset();
    out.reset();
    desk.reset();
  }
  // The grabber is set up before the screen, whose fbPixels point into the scan's frame. `options`
  // holds pointers to `argc` and to the copies in `args`, which is why these are members and not
  // locals.
  void start(const GrabArea& area) {
    ASSERT_EQ(server->initGrabber(area, 2), 0);
    args = std::make_unique<spinetest::ArgList>(
        std::vector<std::string>{"kvrDisplayServer", "-rfbport", std::to_string(spinetest::freeLoopbackPort())});
    argc = args->argc();
    for (int i = 0; i < argc; ++i) std::strcpy(args->copies[std::size_t(i)], args->text[std::size_t(i)].c_str());
    options.argumentCount = &argc;
    options.argumentCopies = args->copies.data();
    ASSERT_EQ(server->createScreen(options), 0);
  }
  // Reading and clearing are two separate steps, so this suits tests that drive the hooks from
  // their own thread, with no main loop running.
  Lines takeLog() {
    auto lines = kvr::vdesk::describe(input.log());
    input.clearLog();
    return lines;
  }
  std::vector<std::string> takeSent() {
    std::lock_guard g(sentLock);
    return std::exchange(sent, {});
  }
};

}  // namespace

TEST_F(WiringTest, HooksReachTheInputLogAndViewOnlyDropsThem) {
  start(GrabArea{});
  rfbScreenInfoPtr s = server->screen();
  FakeClient viewer(s);
  input.setReactions(false);
  // One sequence for both modes, so that the only difference between the two rounds is the
  // view-only switch.
  auto sendAll = [&] {
    s->onPointerEvent(0, 0, 0, &viewer.cl);
    s->onKeyEvent(true, 'a', &viewer.cl);
    s->onKeyEvent(false, 'a', &viewer.cl);
    s->onPointerEvent(1, 5000, -20, &viewer.cl);  // clipped to the frame buffer
    s->onClientCutText("abc", 3, &viewer.cl);
  };
  sendAll();
  // Positions are scaled to 0..65535 as (x * 65535 + 65534) / width. On 1920x1080, point (0, 0)
  // gives 65534 / 1920 = 34 and 65534 / 1080 = 60. The second event is clipped from (5000, -20) to
  // (1919, 0), which gives 65534 and 60. The last flags differ by bit 0x2, the primary button
  // going down.
  EXPECT_EQ(takeLog(), (Lines{"mouse 34,60 data 0 flags 0xc001", "key 0x41 down", "key 0x41 up",
                              "mouse 65534,60 data 0 flags 0xc003"}));
  std::u16string clip;
  ASSERT_TRUE(VirtualClipboard::instance().text(clip));
  EXPECT_EQ(clip, u"abc");
  EXPECT_EQ(s->pointerX, 5000) << "the library still records the viewer's pointer";

  // The command reply path: the handler's setViewOnly forwards to the server.
  server->inputHandler()->setViewOnly(true);
  EXPECT_TRUE(server->viewOnly());
  // Replaces the "abc" left by the first round; without it, cut text that slipped through
  // view-only would look the same as text that was dropped.
  VirtualClipboard::instance().putText(u"kept");
  sendAll();
  EXPECT_EQ(takeLog(), Lines{});
  ASSERT_TRUE(VirtualClipboard::instance().text(clip));
  EXPECT_EQ(clip, u"kept");

  // Status pointer events and hostile cut-text lengths inject nothing.
  server->setViewOnly(false);
  s->onStatusPointerEvent(1, 3, 3, &viewer.cl, "status");
  s->onClientCutText("xyz", -1, &viewer.cl);
  s->onClientCutText(nullptr, 4, &viewer.cl);
  EXPECT_EQ(takeLog(), Lines{});
  ASSERT_TRUE(VirtualClipboard::instance().text(clip));
  EXPECT_EQ(clip, u"kept");
}

TEST_F(WiringTest, AClipChangeHandsHeldKeysToTheNewHandlerAndKeepsViewOnly) {
  start(GrabArea{0, 0, 640, 480});
  rfbScreenInfoPtr s = server->screen();
  FakeClient viewer(s);
  input.setReactions(false);
  // The press goes to the old handler and the release below to the new one, which can release the
  // key only if it was told that the key is held.
  s->onKeyEvent(true, 0xFFE1, &viewer.cl);  // Shift_L held across the change
  const auto before = server->inputHandler();
  ASSERT_TRUE(server->changeClip(GrabArea{10, 10, 320, 240}));
  EXPECT_NE(server->inputHandler(), before);
  s->onKeyEvent(false, 0xFFE1, &viewer.cl);
  // Exactly one press and one release: the handover itself must not add a release or repeat the
  // press.
  EXPECT_EQ(takeLog(), (Lines{"key 0x10 down", "key 0x10 up"}));
  EXPECT_FALSE(input.keyDown(VK_SHIFT));
  // A hook that found the old handler just before the change: its press is
  // the new handler's to release.
  before->keyEvent(true, 'a');
  s->onKeyEvent(false, 'a', &viewer.cl);
  EXPECT_EQ(takeLog(), (Lines{"key 0x41 down", "key 0x41 up"}));
  EXPECT_FALSE(input.keyDown('A'));

  // Set before the change, so the next handler has to take the setting over; the key sent through
  // it afterwards must leave no log line.
  server->setViewOnly(true);
  ASSERT_TRUE(server->changeClip(GrabArea{0, 0, 640, 480}));
  EXPECT_TRUE(server->viewOnly());
  s->onKeyEvent(true, 'a', &viewer.cl);
  EXPECT_EQ(takeLog(), Lines{});
}

TEST_F(WiringTest, TheOldFrameLivesUntilNoClientReadsItAnyMore) {
  start(GrabArea{0, 0, 640, 480});
  rfbScreenInfoPtr s = server->screen();
  // A client whose own view (a scaled copy) still points into the old frame.
  _rfbScreenInfo view;
  // Four bytes per pixel, 640 pixels per row, ten rows down: byte 25600 of the old frame. The
  // server thus has to recognise a pointer into the middle of a frame, not just one to its start.
  view.fbPixels = s->fbPixels + 4 * 640 * 10;
  FakeClient scaled(s);
  scaled.cl.viewScreen = &view;
  // A weak pointer, because a shared one would keep the frame alive and the expiry check could not
  // succeed.
  std::weak_ptr<BitmapContext> old = server->scan().frame();

  EXPECT_EQ(s->fbPixelLock, server->scan().pixelLock());
  // The new size forces a new bitmap. The old one is retired instead of freed, since the client's
  // view still points into it.
  ASSERT_TRUE(server->changeClip(GrabArea{0, 0, 320, 240}));
  EXPECT_EQ(s->fbPixels, server->scan().framebuffer());
  EXPECT_EQ(s->fbPixelLock, server->scan().pixelLock()) << "encoders lock the new frame";
  EXPECT_EQ(server->retiredFrames(), 1u);
  EXPECT_FALSE(old.expired());

  view.fbPixels = s->fbPixels;  // the view moved to the new frame
  // Moving the view frees nothing by itself; this call looks at the clients again and drops the
  // frames that none of them uses.
  server->releaseRetiredFrames();
  EXPECT_EQ(server->retiredFrames(), 0u);
  EXPECT_TRUE(old.expired());

  // Same size: the frame stays, nothing to retire.
  ASSERT_TRUE(server->changeClip(GrabArea{5, 5, 320, 240}));
  EXPECT_EQ(server->retiredFrames(), 0u);
  // Gives the client its normal screen back before the test's own view goes out of scope.
  scaled.cl.viewScreen = s;
}

TEST_F(WiringTest, TheClipboardPollSendsAChangeOnceEveryViewerIsInTheNormalState) {
  start(GrabArea{0, 0, 64, 48});
  rfbScreenInfoPtr s = server->screen();
  FakeClient a(s), b(s);
  a.cl.protocolState = kNormal;
  b.cl.protocolState = RFB_SECURITY_TYPE;  // still in its handshake
  VirtualClipboard::instance().putText(u"from the desktop");
  server->pollClipboard();
  EXPECT_EQ(takeSent(), std::vector<std::string>{}) << "held back while a viewer is in its handshake";
  // The second poll finds the same change still held back: waiting neither drops it nor lets it
  // through after a while.
  server->pollClipboard();
  EXPECT_EQ(takeSent(), std::vector<std::string>{});
  b.cl.protocolState = kNormal;
  server->pollClipboard();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"from the desktop"});
  server->pollClipboard();
  EXPECT_EQ(takeSent(), std::vector<std::string>{}) << "sent once";

  // A viewer's text comes back to every viewer, and goes when the viewer does.
  s->onClientCutText("\xC3\xA4", 2, &a.cl);
  server->pollClipboard();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"\xC3\xA4"});
  ASSERT_EQ(s->onNewClient(&a.cl), RFB_CLIENT_ACCEPT);
  // The clipboard text came from this viewer, so its leaving withdraws the text, and the next poll
  // tells the others with an empty one.
  a.cl.onClientGone(&a.cl);
  server->pollClipboard();
  EXPECT_EQ(takeSent(), std::vector<std::string>{""});
}

TEST_F(WiringTest, WithoutASenderAChangeStaysDue) {
  start(GrabArea{0, 0, 64, 48});
  FakeClient a(server->screen());
  a.cl.protocolState = kNormal;
  server->setCutTextSender(nullptr);
  VirtualClipboard::instance().putText(u"later");
  // With no sender the poll must not count the change as sent, or the poll after the sender is set
  // would find nothing to do.
  server->pollClipboard();
  server->setCutTextSender([this](rfbScreenInfoPtr, const std::string& text) {
    std::lock_guard g(sentLock);
    sent.push_back(text);
  });
  server->pollClipboard();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"later"});
}

TEST_F(WiringTest, TheMainLoopScansWhileViewersAreConnectedAndGrabsAllForTheFirstAfterIdle) {
  desk.paintTestPattern();
  start(GrabArea{0, 0, 640, 480});
  // run() does not return until requestStop(), so it gets its own thread and the test watches it
  // through the locked records and the atomic counter.
  auto loop = std::async(std::launch::async, [&] { return server->run(false); });
  ASSERT_TRUE(spinetest::waitFor([&] { return server->inMainLoop(); }, 10s));
  // Idle: nothing grabbed, nothing marked.
  ASSERT_TRUE(spinetest::waitFor([&] { return idle->resets.load() >= 2; }, 10s));
  // Nothing has been taken from the log before, so this also shows that setting up the grabber and
  // the screen made no marks.
  EXPECT_TRUE(marks.take().empty());

  const kvr::Rect whole{0, 0, 640, 480};
  {
    FakeClient viewer(server->screen());
    // The clipboard poll further down holds its text back until every viewer is in this state.
    viewer.cl.protocolState = kNormal;
    // Looks without taking, so that the first mark is still at the front for the check that
    // follows.
    ASSERT_TRUE(spinetest::waitFor([&] {
      std::lock_guard g(marks.lock);
      return !marks.rects.empty();
    }, 20s));
    EXPECT_EQ(marks.take().front(), whole) << "the first viewer after idle gets a full grab";

    // A change on the desktop is found by the 50 ms scans and marked.
    desk.fillRect(200, 100, 20, 20, 0x0000FF00);
    ASSERT_TRUE(spinetest::waitFor([&] {
      std::lock_guard g(marks.lock);
      for (const auto& r : marks.rects)
        if (r.left <= 200 && r.top <= 100 && r.right >= 220 && r.bottom >= 120) return true;
      return false;
    }, 20s));
    for (const auto& r : marks.take()) EXPECT_NE(r, whole) << "changes only, no further full grabs";

    // The clipboard is polled by the same loop.
    VirtualClipboard::instance().putText(u"polled");
    ASSERT_TRUE(spinetest::waitFor([&] {
      std::lock_guard g(sentLock);
      return !sent.empty();
    }, 20s));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"polled"});
  }
  // At least one idle pass after the viewer left.
  const int resetsBefore = idle->resets.load();
  ASSERT_TRUE(spinetest::waitFor([&] { return idle->resets.load() > resetsBefore; }, 10s));
  // Drops what the first viewer's scans left behind, so that front() below is the first mark made
  // for the next viewer.
  marks.take();
  {
    FakeClient next(server->screen());
    ASSERT_TRUE(spinetest::waitFor([&] {
      std::lock_guard g(marks.lock);
      return !marks.rects.empty();
    }, 20s));
    EXPECT_EQ(marks.take().front(), whole);
  }
  server->requestStop();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
  EXPECT_NE(out->text().find("shutdown the vnc server\n"), std::string::npos);
}

TEST_F(WiringTest, ANewFrameShowsTheDesktopBeforeAnyClientCanBeSentIt) {
  // Reads the screen's buffer pointer and width anew on each call, so it follows the screen to its
  // new frame. Rows are packed: (639, 479) in a 640-wide frame is pixel 479 * 640 + 639 = 307199,
  // the last one.
  auto pixelAt = [&](std::int32_t x, std::int32_t y) {
    std::uint32_t v;
    std::memcpy(&v, server->screen()->fbPixels + (std::size_t(y) * std::size_t(server->screen()->fbWidth) + x) * 4, 4);
    return v;
  };
  // Painted before the set-up, and the test itself asks for no grab, so the colour can be in the
  // frame only if the set-up copied it.
  desk.fillRect(0, 0, 1920, 1080, 0x00345678);
  start(GrabArea{0, 0, 640, 480});
  EXPECT_EQ(pixelAt(0, 0), 0x00345678u);
  EXPECT_EQ(pixelAt(639, 479), 0x00345678u);
  // The fill matches the new area exactly. A pixel of the old colour would mean a frame not yet
  // grabbed or one grabbed at the wrong offset.
  desk.fillRect(300, 200, 320, 240, 0x00ABCDEF);
  ASSERT_TRUE(server->changeClip(GrabArea{300, 200, 320, 240}));
  for (auto [x, y] : {std::pair{0, 0}, {319, 239}, {100, 100}}) EXPECT_EQ(pixelAt(x, y), 0x00ABCDEFu);
}
