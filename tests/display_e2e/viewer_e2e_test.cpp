// kvrDisplayServer (the application in-process, so the test reads the built-in
// desktop's input log and clipboard) with xtigervncviewer as the viewer:
// input typed and moved in the viewer reaches the desktop, the desktop's
// reaction comes back in the viewer, and cut text travels between viewers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "Application.h"
#include "kvrwin/virtual_clipboard.h"
#include "kvrwin/virtual_desktop.h"
#include "kvrwin/virtual_input.h"
#include "spine_support.h"
#include "viewer_steps.h"
#include "viewers.h"

using namespace std::chrono_literals;
namespace viewers = kvrtest::viewers;
using kvrtest::e2e::eventually;
using kvrtest::e2e::focus;
using kvrtest::e2e::kViewerOptions;

namespace {

using kvr::vdesk::VirtualClipboard;
using kvr::vdesk::VirtualDesktop;
using kvr::vdesk::VirtualInput;

constexpr int kWidth = 640;
constexpr int kHeight = 400;

struct ViewerE2E : ::testing::Test {
  VirtualDesktop& desk = VirtualDesktop::instance();
  VirtualInput& input = VirtualInput::instance();
  std::unique_ptr<spinetest::StdoutCapture> out;
  std::unique_ptr<spinetest::ArgList> args;
  std::unique_ptr<Application> app;
  std::future<std::int32_t> result;
  int port = 0;

  void SetUp() override {
    KVR_REQUIRE_VIEWERS();
    desk.reset();
    desk.setMonitors({{0, 0, kWidth, kHeight, true, "\\\\.\\DISPLAY1"}});
    desk.paintTestPattern();
    out = std::make_unique<spinetest::StdoutCapture>();
  }
  // Runs the application in-process with these options besides the port.
  void startServer(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"kvrDisplayServer", "-rfbport", std::to_string(spinetest::freeLoopbackPort())});
    args = std::make_unique<spinetest::ArgList>(options);
    app = std::make_unique<Application>();
    result = std::async(std::launch::async, [this] { return app->run(args->argc(), args->argv.data(), args->copies.data()); });
    ASSERT_TRUE(spinetest::waitFor([&] { return app->serving(); }, 20s)) << out->text();
    // The port asked for may have been taken meanwhile: the log tells the one in use.
    port = spinetest::reportedPort(out->text());
    ASSERT_GT(port, 0) << out->text();
  }
  void TearDown() override {
    viewers::clearClipboardOwner();
    if (app) {
      app->requestStop();
      if (result.valid()) {
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
      }
      app.reset();
    }
    out.reset();
    desk.reset();
  }

  // The desktop as a viewer shows it (0x00RRGGBB).
  viewers::Image desktopImage() const {
    viewers::Image img;
    img.width = kWidth;
    img.height = kHeight;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) img.rgb.push_back(desk.pixel(x, y) & 0xFFFFFF);
    return img;
  }
  static viewers::Image cropped(const viewers::Image& img) { return kvrtest::e2e::cropped(img, kWidth, kHeight); }
  // True once the viewer shows the desktop exactly.
  bool viewerShowsDesktop(const viewers::TigerViewer& v) {
    return viewers::maxChannelDiff(cropped(v.screenshot()), desktopImage()) == 0;
  }
  // Points and clicks in the viewer until the desktop's pointer is at (px, py).
  bool clickAt(const viewers::Xvfb& x, viewers::TigerViewer& v, int px, int py) {
    return kvrtest::e2e::clickUntil(x, v, px, py,
                                    [&] { return input.pointer() == kvr::vdesk::PointerPosition{px, py}; });
  }
  bool logHas(const std::string& line) {
    for (const std::string& l : kvr::vdesk::describe(input.log()))
      if (l == line) return true;
    return false;
  }
};

}  // namespace

TEST_F(ViewerE2E, KeysAndPointerFromTheViewerOperateTheDesktopAndTheChangeComesBack) {
  startServer();
  viewers::Xvfb x(1024, 768);
  ASSERT_TRUE(x.ok()) << x.error();
  viewers::TigerViewer v(x, std::uint16_t(port), kViewerOptions);
  ASSERT_TRUE(v.waitForWindow(30000)) << v.log();
  ASSERT_TRUE(eventually([&] { return viewerShowsDesktop(v); })) << "first frame\n" << v.log();
  const viewers::Image before = desktopImage();

  // A click in the viewer: an absolute move onto the same desktop pixel with
  // the primary button going down and up; the desktop puts its text caret there.
  input.clearLog();
  ASSERT_TRUE(clickAt(x, v, 320, 200)) << ::testing::PrintToString(kvr::vdesk::describe(input.log()));
  // ((320 * 65535 + 65534) / 640, (200 * 65535 + 65534) / 400)
  ASSERT_TRUE(eventually([&] { return logHas("mouse 32869,32931 data 0 flags 0xc005"); }))
      << ::testing::PrintToString(kvr::vdesk::describe(input.log()));
  EXPECT_TRUE(logHas("mouse 32869,32931 data 0 flags 0xc003"))
      << ::testing::PrintToString(kvr::vdesk::describe(input.log()));

  // Typed keys are drawn at the caret.
  ASSERT_TRUE(v.type("kv"));
  ASSERT_TRUE(eventually([&] { return input.typedText() == u"kv"; }))
      << ::testing::PrintToString(kvr::vdesk::describe(input.log()));
  EXPECT_TRUE(logHas("key 0x4b down"));
  EXPECT_TRUE(logHas("key 0x4b up"));
  EXPECT_TRUE(logHas("key 0x56 down"));

  // The desktop drew pointer and text; the viewer ends up showing it.
  EXPECT_GT(viewers::maxChannelDiff(desktopImage(), before), 0) << "the desktop reacted";
  EXPECT_TRUE(eventually([&] { return viewerShowsDesktop(v); })) << "the reaction came back";
  EXPECT_GT(viewers::maxChannelDiff(cropped(v.screenshot()), before), 0);
}

TEST_F(ViewerE2E, ViewOnlyKeepsTheDesktopUntouched) {
  startServer({"--viewonly"});
  viewers::Xvfb x(1024, 768);
  ASSERT_TRUE(x.ok()) << x.error();
  {
    viewers::TigerViewer v(x, std::uint16_t(port), kViewerOptions);
    ASSERT_TRUE(v.waitForWindow(30000)) << v.log();
    ASSERT_TRUE(eventually([&] { return viewerShowsDesktop(v); })) << v.log();
    input.clearLog();
    ASSERT_TRUE(focus(x, v));
    ASSERT_TRUE(v.move(100, 100));
    ASSERT_TRUE(v.click(50, 50));
    ASSERT_TRUE(v.type("q"));
    ASSERT_TRUE(v.drainInput(30000)) << v.log();
    // The server's statistics, written when the viewer goes, show that the
    // events did arrive.
    v.stop();
    ASSERT_TRUE(spinetest::waitFor([&] {
      const std::string log = out->text();
      const auto at = log.rfind("Received/");
      return at != std::string::npos && log.find("TOTALS", at) != std::string::npos;
    }, 30s)) << out->text();
  }
  const std::string log = out->text();
  const auto received = log.rfind("Received/");
  ASSERT_NE(received, std::string::npos) << log;
  EXPECT_NE(log.find(" KeyEvent ", received), std::string::npos) << log.substr(received);
  EXPECT_NE(log.find(" PointerEvent ", received), std::string::npos) << log.substr(received);
  EXPECT_EQ(input.logSize(), 0u) << ::testing::PrintToString(kvr::vdesk::describe(input.log()));
  EXPECT_EQ(input.typedText(), u"");
}

TEST_F(ViewerE2E, CutTextFromOneViewerReachesTheDesktopClipboardAndTheOtherViewer) {
  startServer();
  viewers::Xvfb xa(1024, 768), xb(1024, 768);
  ASSERT_TRUE(xa.ok()) << xa.error();
  ASSERT_TRUE(xb.ok()) << xb.error();
  viewers::TigerViewer a(xa, std::uint16_t(port), kViewerOptions);
  viewers::TigerViewer b(xb, std::uint16_t(port), kViewerOptions);
  ASSERT_TRUE(a.waitForWindow(30000)) << a.log();
  ASSERT_TRUE(b.waitForWindow(30000)) << b.log();
  ASSERT_TRUE(eventually([&] { return viewerShowsDesktop(a) && viewerShowsDesktop(b); }));

  // ASCII: this viewer sends classic cut text in Latin-1, while the server
  // reads cut text as UTF-8.
  const std::string text = "cut text from A";
  // A viewer takes over server cut text only while its window has the focus.
  ASSERT_TRUE(focus(xb, b));
  ASSERT_TRUE(focus(xa, a));
  ASSERT_TRUE(viewers::setClipboard(xa, text));
  a.click(10, 10);  // the viewer sends its clipboard when it sees it change or gains focus
  std::u16string onDesktop;
  ASSERT_TRUE(eventually([&] { return VirtualClipboard::instance().text(onDesktop) && onDesktop == u"cut text from A"; }))
      << a.log();
  EXPECT_TRUE(eventually([&] { return viewers::clipboard(xb, 5000) == text; })) << b.log();

  // The desktop's own clipboard change reaches both viewers.
  viewers::clearClipboardOwner();
  VirtualClipboard::instance().putText(u"from the desktop");
  EXPECT_TRUE(eventually([&] { return viewers::clipboard(xb, 5000) == "from the desktop"; })) << b.log();
  EXPECT_TRUE(eventually([&] { return viewers::clipboard(xa, 5000) == "from the desktop"; })) << a.log();
}
