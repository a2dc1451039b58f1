// The server object in-process: start-up to shut-down through Application::run,
// the hooks with view-only, clip changes, client locking and the failure dump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "VncServer.h"
#include "fake_client.h"
#include "kvrwin/virtual_desktop.h"
#include "spine_support.h"

using namespace std::chrono_literals;
using spinetest::FakeClient;
using spinetest::StdoutCapture;

namespace {

using Argv = spinetest::ArgList;

// Records what reaches the input handler.
struct Counts {
  // Kept outside the handler because a clip change replaces the handler: the totals run on across
  // the replacement, and handlers counts how many were ever built.
  std::atomic<int> keys{0}, pointers{0}, cuts{0}, gone{0}, handlers{0};
};
// Holds only a reference to the counters, so they must outlive every handler. The fixture sees to
// that by declaring counts before server and resetting the server in TearDown.
class CountingHandler final : public InputHandler {
 public:
  CountingHandler(Counts& c, const GrabArea& area, std::int32_t type, Links links)
      : InputHandler(area, type, std::move(links)), c_(c) {
    ++c_.handlers;
  }
  void pointerEvent(std::int32_t, std::int32_t, std::int32_t, const Size&) override { ++c_.pointers; }
  void keyEvent(bool, std::uint32_t) override { ++c_.keys; }
  void clientCutText(std::string_view) override { ++c_.cuts; }
  void pollClipboard(CutTextPeers&) override {}
  void clientGone() override { ++c_.gone; }

 private:
  Counts& c_;
};

// Owns all that a server under test points to. A test calls initGrabber first and create() second,
// because the screen is laid over the grabber's frame bitmap. Member order matters: counters,
// arguments and options are declared before the server and so outlive it.
struct ServerFixture : ::testing::Test {
  Counts counts;
  std::unique_ptr<Argv> args;
  CommandLineOptions options;
  // A member and not a local of create(), because the options keep its address after create() has
  // returned.
  int argc = 0;
  // Capturing starts with the fixture, before SetUp builds the server, so its earliest output is
  // included. The pointer lets TearDown end the capture at a chosen moment.
  std::unique_ptr<StdoutCapture> out = std::make_unique<StdoutCapture>();
  std::unique_ptr<VncServer> server;

  void SetUp() override {
    // The second argument is a factory: the server calls it for each input handler it needs, which
    // is how a clip change comes to build a second one.
    server = std::make_unique<VncServer>(
        nullptr,
        [this](const GrabArea& area, std::int32_t type, InputHandler::Links links) {
          return std::make_shared<CountingHandler>(counts, area, type, std::move(links));
        },
        nullptr);
  }
  void TearDown() override {
    // The server goes first, so that what it prints while shutting down is still captured and it
    // no longer uses the desktop when that is reset. The desktop is shared by the whole process;
    // without the reset, monitors set by one test would show up in the next.
    server.reset();
    out.reset();
    kvr::vdesk::VirtualDesktop::instance().reset();
  }
  // Takes the library's arguments without the program name and returns createScreen's code. It
  // fails with kNoFrameBitmap if no grabber was set up before.
  std::int32_t create(std::vector<std::string> libraryArgs) {
    libraryArgs.insert(libraryArgs.begin(), "kvrDisplayServer");
    args = std::make_unique<Argv>(libraryArgs);
    argc = args->argc();
    // These tests do not go through parseOptions, so the copies that the options point to are
    // filled here.
    for (int i = 0; i < argc; ++i) std::strcpy(args->copies[std::size_t(i)], args->text[std::size_t(i)].c_str());
    options.argumentCount = &argc;
    options.argumentCopies = args->copies.data();
    return server->createScreen(options);
  }
  std::string portArg() { return std::to_string(spinetest::freeLoopbackPort()); }
};

}  // namespace

TEST(ApplicationRun, StartsServesAndStopsCleanly) {
  // The second round shows that a stop leaves nothing behind that keeps a new Application in the
  // same process from starting.
  for (int round = 0; round < 2; ++round) {
    StdoutCapture out;
    Argv a({"kvrDisplayServer", "-rfbport", std::to_string(spinetest::freeLoopbackPort())});
    Application app;
    // run() returns only when the server stops, so it gets a thread of its own while the test
    // watches and stops it from here.
    auto result = std::async(std::launch::async, [&] { return app.run(a.argc(), a.argv.data(), a.copies.data()); });
    ASSERT_TRUE(spinetest::waitFor([&] { return app.serving(); }, 20s)) << out.text();
    const std::string log = out.text();
    const int port = spinetest::reportedPort(log);
    ASSERT_GT(port, 0) << log;
    EXPECT_TRUE(spinetest::canConnect(port));
    EXPECT_EQ(spinetest::listenAddressOfPort(port), 0x7F000001LL);
    for (const char* line : {"Initialize frame buffer and create image\n", "Initialize screen\n",
                             "Initialize tiles\n", "run vncserver loop\n", "the parent pid: "})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    app.requestStop();
    // Checked before get(), which would otherwise wait without limit and turn a failed stop into a
    // hang at that point.
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_NE(out.text().find("shutdown the vnc server\n"), std::string::npos);
    EXPECT_FALSE(spinetest::canConnect(port));
  }
}

TEST_F(ServerFixture, ScreenIsCreatedOverTheFrameBitmapWithItsPixelFormat) {
  ASSERT_EQ(server->initGrabber(GrabArea{0, 0, 64, 48}, 2), 0);
  ASSERT_EQ(create({"-rfbport", portArg()}), 0);
  rfbScreenInfoPtr s = server->screen();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(server->hasListenPort());
  EXPECT_EQ(s->fbWidth, 64);
  // The screen uses the grabber's buffer itself, not a copy, so a refresh of the scan is visible
  // to the library at once.
  EXPECT_EQ(s->fbPixels, server->scan().framebuffer());
  EXPECT_EQ(s->appData, server.get());
  const rfbPixelFormatInfo& f = s->pixelFormat;
  EXPECT_EQ(f.bitsPerPixel, 32);
  EXPECT_EQ(f.depth, 24);
  EXPECT_EQ(f.redMax, 255);
  // Shifts of 16, 8 and 0 with a maximum of 255 put a pixel at 0x00RRGGBB: pure red is 0x00FF0000.
  // Depth 24 in 32 bits leaves the top byte unused.
  EXPECT_EQ(f.redShift, 16);
  EXPECT_EQ(f.greenShift, 8);
  EXPECT_EQ(f.blueShift, 0);
  const std::string log = out->text();
  // The bitmap reports no colour masks, so the format above comes from the fallback: 8 bits per
  // colour, hence a maximum of 2^8 - 1 = 255.
  EXPECT_NE(log.find("WARNING: all TrueColor RGB masks are zero!\n"), std::string::npos);
  EXPECT_NE(log.find("WARNING: cooking something up for VNC fb...  B=8 M=255\n"), std::string::npos);
  // The frame shows the built-in desktop once grabbed.
  server->scan().refreshAll();
  std::uint32_t first;
  std::memcpy(&first, s->fbPixels, 4);
  // The grabbed area starts at 0,0, so the first pixel of the buffer is the desktop's top left
  // one.
  EXPECT_EQ(first, kvr::vdesk::VirtualDesktop::instance().pixel(0, 0));
}

TEST_F(ServerFixture, ViewOnlyDropsInputAcrossClipChanges) {
  ASSERT_EQ(server->initGrabber(GrabArea{0, 0, 64, 48}, 2), 0);
  ASSERT_EQ(create({"-rfbport", portArg()}), 0);
  rfbScreenInfoPtr s = server->screen();
  FakeClient viewer(s);
  // Calls the screen's hooks directly, as the library would for a client message, so no network
  // connection is needed. Each call adds three to the totals unless the input is dropped.
  auto sendAll = [&] {
    s->onKeyEvent(true, 'a', &viewer.cl);
    s->onPointerEvent(1, 5, 6, &viewer.cl);
    s->onClientCutText("hi", 2, &viewer.cl);
  };
  sendAll();
  EXPECT_EQ(counts.keys + counts.pointers + counts.cuts, 3);
  EXPECT_EQ(s->pointerX, 5);

  server->setViewOnly(true);
  ASSERT_TRUE(server->changeClip(GrabArea{8, 8, 32, 16}));  // replaces the input handler
  // One handler from the set-up and one from the clip change. The view-only state must therefore
  // live outside the handler, or the new one would let input through.
  EXPECT_EQ(counts.handlers, 2);
  sendAll();
  EXPECT_EQ(counts.keys + counts.pointers + counts.cuts, 3) << "view-only must survive the clip change";

  server->setViewOnly(false);
  sendAll();
  EXPECT_EQ(counts.keys + counts.pointers + counts.cuts, 6);

  EXPECT_EQ(s->onNewClient(&viewer.cl), RFB_CLIENT_ACCEPT);
  // The hook for a leaving client is installed while the client is accepted, so onNewClient has to
  // run before it can be called.
  ASSERT_NE(viewer.cl.onClientGone, nullptr);
  viewer.cl.onClientGone(&viewer.cl);
  EXPECT_EQ(counts.gone, 1);
}

TEST_F(ServerFixture, ClipChangeResizesAndAFailedOneKeepsTheArea) {
  ASSERT_EQ(server->initGrabber(GrabArea{}, 2), 0);  // the whole virtual screen
  ASSERT_EQ(create({"-rfbport", portArg()}), 0);
  rfbScreenInfoPtr s = server->screen();
  EXPECT_EQ(s->fbWidth, 1920);
  EXPECT_EQ(s->fbHeight, 1080);
  // Two clients that differ in whether they accept a new frame buffer size; both must end up
  // flagged, though by different routes.
  FakeClient viewer(s), older(s);
  viewer.cl.acceptsNewFbSize = true;
  viewer.cl.cursorMoved = true;

  ASSERT_TRUE(server->changeClip(GrabArea{100, 50, 800, 600}));
  EXPECT_EQ(s->fbWidth, 800);
  EXPECT_EQ(s->fbHeight, 600);
  // A new size brings a new bitmap, so the screen has to be pointed at it; the old pointer would
  // no longer match the scan.
  EXPECT_EQ(s->fbPixels, server->scan().framebuffer());
  EXPECT_TRUE(viewer.cl.resizePending);
  EXPECT_TRUE(older.cl.resizePending);
  EXPECT_FALSE(viewer.cl.cursorMoved);
  // An argument of -1 only asks for the state: 0 means that the resize released the clients again.
  EXPECT_EQ(server->lockClients(-1), 0);
  // Only the client that the resize did not flag yet is logged.
  char line[64];
  // Builds the expected line with the same %p format, so that it names exactly one client by its
  // address.
  std::snprintf(line, sizeof line, "** set_new_fb_size_pending client:   %p\n", static_cast<void*>(&older.cl));
  EXPECT_NE(out->text().find(line), std::string::npos);
  std::snprintf(line, sizeof line, "** set_new_fb_size_pending client:   %p\n", static_cast<void*>(&viewer.cl));
  EXPECT_EQ(out->text().find(line), std::string::npos);

  // Wider than an RFB frame buffer can be.
  testing::internal::CaptureStderr();
  // RFB sends width and height as 16-bit numbers, so 65535 is the limit and 70000 is refused.
  EXPECT_FALSE(server->changeClip(GrabArea{0, 0, 70000, 10}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: Can't get grabbing rectangle"), std::string::npos);
  EXPECT_EQ(s->fbWidth, 800);
  // After a refusal the size, area and buffer must all still be those of the last good clip, so
  // that clients go on being served from a matching set.
  EXPECT_EQ(server->scan().area(), (GrabArea{100, 50, 800, 600}));
  EXPECT_EQ(s->fbPixels, server->scan().framebuffer());

  // An all-zero area is the grabber's whole virtual screen again.
  ASSERT_TRUE(server->changeClip(GrabArea{}));
  EXPECT_EQ(s->fbWidth, 1920);
  EXPECT_EQ(server->scan().area(), (GrabArea{0, 0, 1920, 1080}));
  EXPECT_EQ(s->fbPixels, server->scan().framebuffer());
}

TEST_F(ServerFixture, LockClientsHoldsEverySendLockAndAReference) {
  ASSERT_EQ(server->initGrabber(GrabArea{0, 0, 64, 48}, 2), 0);
  ASSERT_EQ(create({"-rfbport", portArg()}), 0);
  FakeClient a(server->screen()), b(server->screen());
  // Tries the lock from another thread, because the thread that already holds a mutex cannot test
  // it by trying again. A lock obtained this way is given back at once, and get() waits for the
  // answer.
  auto lockableElsewhere = [](rfbMutex m) {
    return std::async(std::launch::async, [m] {
             if (!m->try_lock()) return false;
             m->unlock();
             return true;
           }).get();
  };
  // 1 takes the locks, -1 reports the state without changing it and 0 releases. While held, each
  // client also carries one more reference, which must be back to 0 after the release.
  EXPECT_EQ(server->lockClients(1), 1);
  EXPECT_EQ(server->lockClients(-1), 1);
  EXPECT_FALSE(lockableElsewhere(a.cl.sendLock));
  EXPECT_FALSE(lockableElsewhere(b.cl.sendLock));
  EXPECT_EQ(a.cl.referenceCount, 1);
  EXPECT_EQ(server->lockClients(0), 0);
  EXPECT_TRUE(lockableElsewhere(a.cl.sendLock));
  EXPECT_EQ(a.cl.referenceCount, 0);
  EXPECT_EQ(b.cl.referenceCount, 0);
}

TEST_F(ServerFixture, FailedScreenCreationDumpsTheArgumentsWithoutThePassword) {
  ASSERT_EQ(server->initGrabber(GrabArea{0, 0, 64, 48}, 2), 0);
  testing::internal::CaptureStderr();
  // The port -5 makes the creation fail. The dump numbers the arguments from the program name at
  // 0, so "-passwd" is [3] and its value is [4], which must appear as *** only.
  EXPECT_EQ(create({"-rfbport", "-5", "-passwd", "s3cret"}), kCreateScreenFailed);
  testing::internal::GetCapturedStderr();
  const std::string log = out->text();
  EXPECT_NE(log.find("failed to create rfb screen.\n"), std::string::npos);
  EXPECT_NE(log.find("\t[0]  kvrDisplayServer\n"), std::string::npos);
  EXPECT_NE(log.find("\t[3]  -passwd\n"), std::string::npos);
  EXPECT_NE(log.find("\t[4]  ***\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ServerFixture, NoFrameBitmapMeansNoScreen) {
  // Called before initGrabber on purpose, so there is no bitmap to build a screen on.
  EXPECT_EQ(create({}), kNoFrameBitmap);
  // With no monitors, the whole virtual screen that an all-zero area asks for has no size, and the
  // grabber cannot start.
  kvr::vdesk::VirtualDesktop::instance().setMonitors({});
  testing::internal::CaptureStderr();
  EXPECT_EQ(server->initGrabber(GrabArea{}, 2), kInitGrabberFailed);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(out->text().find("console_guess failed\n"), std::string::npos);
}

TEST_F(ServerFixture, HypervWithoutClipAsksForTheLocalScreenSize) {
  kvr::vdesk::VirtualDesktop::instance().setMonitors({{0, 0, 1280, 720, true, "a"}, {1280, 0, 800, 600, false, "b"}});
  CommandLineOptions o;
  o.hyperv = true;
  EXPECT_EQ(server->startRdpSession(o), 0);
  // The cast to a reference throws if the session is of another type, so the test fails here and
  // does not read wrong data.
  auto& rdp = dynamic_cast<InterimRdpSession&>(server->rdp());
  // The size is that of the box around both monitors: 1280 + 800 = 2080 wide, and the larger of
  // 720 and 600 high.
  EXPECT_EQ(rdp.requestedWidth(), 2080);
  EXPECT_EQ(rdp.requestedHeight(), 720);
  // The clip option is in command-line order, W H X Y, so the requested width is its first value.
  o.clip = {800, 600, 0, 0};
  server->startRdpSession(o);
  // Reads through the reference taken before the second start, so startRdpSession has to keep
  // using the same session object.
  EXPECT_EQ(rdp.requestedWidth(), 800);
}
