// The program as `make run` starts it: the built-in desktop with its test
// pattern, captured through the desktop grabber, reaches vncsnapshot, and a
// clip command changes what is served. xtigervncviewer operates it: a click,
// typed keys and a pointer move come back drawn on the desktop, and cut text
// goes from one viewer through the server to another.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvrwin/input.h"
#include "kvrwin/virtual_desktop.h"
#include "kvrwin/virtual_input.h"
#include "spine_support.h"
#include "viewer_steps.h"
#include "viewers.h"

using namespace std::chrono_literals;
namespace viewers = kvrtest::viewers;
namespace e2e = kvrtest::e2e;

namespace {

using kvr::vdesk::VirtualDesktop;
using kvr::vdesk::VirtualInput;

struct TempFile {
  explicit TempFile(const char* tag) : path("/tmp/kvr-display-e2e-" + std::to_string(getpid()) + "-" + tag) {}
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

// The program with -interactive on a port that was free; `env` entries
// ("NAME=value") are added to its environment.
struct Program {
  explicit Program(const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {})
      : child(argv(options, env), spinetest::tempPath("display-e2e")) {}
  static std::vector<std::string> argv(const std::vector<std::string>& options, const std::vector<std::string>& env) {
    std::vector<std::string> a = {"/usr/bin/env"};
    a.insert(a.end(), env.begin(), env.end());
    a.insert(a.end(),
             {KVR_DISPLAY_SERVER_BIN, "-interactive", "-rfbport", std::to_string(spinetest::freeLoopbackPort())});
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  // True once the session takes commands; the port asked for may have been
  // taken meanwhile, so the one in use comes from the log.
  bool started() {
    if (!spinetest::waitFor([&] { return output().find("Interactive session started:") != std::string::npos; }, 20s))
      return false;
    port = spinetest::reportedPort(output());
    return port > 0;
  }
  std::string output() const { return child.output(); }
  spinetest::Child child;
  int port = -1;
};

// The desktop in this process as the program starts it, after `act` has
// driven its input, over the given area.
template <typename Act>
viewers::Image desktopAfter(Act act, int x0, int y0, int w, int h) {
  auto& desk = VirtualDesktop::instance();
  desk.reset();
  desk.paintTestPattern();
  act();
  viewers::Image img;
  img.width = w;
  img.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.rgb.push_back(desk.pixel(x0 + x, y0 + y) & 0xFFFFFF);
  desk.reset();
  return img;
}

// The test pattern the program paints, made in this process the same way.
viewers::Image pattern(int x0, int y0, int w, int h) {
  return desktopAfter([] {}, x0, y0, w, h);
}

// Input given straight to the desktop of this process: the pointer goes to
// desktop pixel (x, y) and, for a click, the primary button goes down and up
// there; text goes in as Unicode key presses.
void pointOnDesktop(int x, int y, bool click) {
  auto& input = VirtualInput::instance();
  const kvr::vdesk::PointerPosition at = input.pointer();
  input.mouseEvent(x - at.x, y - at.y, 0, MOUSEEVENTF_MOVE, 0, 0);
  if (!click) return;
  input.mouseEvent(0, 0, 0, MOUSEEVENTF_LEFTDOWN, 0, 0);
  input.mouseEvent(0, 0, 0, MOUSEEVENTF_LEFTUP, 0, 0);
}
void typeOnDesktop(const std::u16string& text) {
  auto& input = VirtualInput::instance();
  for (char16_t ch : text) {
    input.keyEvent(kvr::vdesk::InputRecord::Source::SendInput, 0, ch, KEYEVENTF_UNICODE, 0, 0);
    input.keyEvent(kvr::vdesk::InputRecord::Source::SendInput, 0, ch, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 0, 0);
  }
}

struct Box {
  int x, y, width, height;
  bool holds(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// The pixels where `seen` differs from `base`: how many, how many of them lie
// in none of the boxes, and the rectangle around them.
struct Changes {
  int count = 0, outside = 0;
  int left = 0, top = 0, right = -1, bottom = -1;
};
Changes changes(const viewers::Image& seen, const viewers::Image& base, const std::vector<Box>& boxes = {}) {
  Changes c;
  c.left = base.width, c.top = base.height;
  for (int y = 0; y < base.height; ++y)
    for (int x = 0; x < base.width; ++x) {
      if (seen.at(x, y) == base.at(x, y)) continue;
      ++c.count;
      c.left = std::min(c.left, x), c.top = std::min(c.top, y);
      c.right = std::max(c.right, x), c.bottom = std::max(c.bottom, y);
      bool inside = false;
      for (const Box& b : boxes) inside = inside || b.holds(x, y);
      if (!inside) ++c.outside;
    }
  return c;
}

// Where a screenshot differs from the frame it should be, for failure messages.
std::string difference(const viewers::Image& seen, const viewers::Image& expected) {
  if (seen.width != expected.width || seen.height != expected.height)
    return "screenshot " + std::to_string(seen.width) + "x" + std::to_string(seen.height) + "\n";
  const Changes c = changes(seen, expected);
  return std::to_string(c.count) + " pixels differ within (" + std::to_string(c.left) + "," + std::to_string(c.top) +
         ")-(" + std::to_string(c.right) + "," + std::to_string(c.bottom) + ")\n";
}

std::set<std::uint32_t> coloursIn(const viewers::Image& img, const Box& b) {
  std::set<std::uint32_t> colours;
  for (int y = b.y; y < b.y + b.height; ++y)
    for (int x = b.x; x < b.x + b.width; ++x) colours.insert(img.at(x, y));
  return colours;
}

// The served part of the desktop: small enough for the viewer window to fit
// its display, and away from the origin so that pointer positions are
// shifted by the offset. It spans four colour bars and the grey ramp.
constexpr int kClipW = 640, kClipH = 400, kClipX = 600, kClipY = 500;
const std::vector<std::string> kClipOptions = {"-clip", std::to_string(kClipW), std::to_string(kClipH),
                                               std::to_string(kClipX), std::to_string(kClipY)};

// Without a menu key the viewer lays no hint about it over the picture for
// its first seconds.
const std::vector<std::string> kOptions = [] {
  std::vector<std::string> o = e2e::kViewerOptions;
  o.push_back("-MenuKey=");
  return o;
}();

viewers::Image served(const viewers::TigerViewer& v) { return e2e::cropped(v.screenshot(), kClipW, kClipH); }
// True once the viewer shows `expected`; that screenshot goes to *seen.
bool shows(const viewers::TigerViewer& v, const viewers::Image& expected, viewers::Image* seen = nullptr) {
  viewers::Image now = served(v);
  if (viewers::maxChannelDiff(now, expected) != 0) return false;
  if (seen) *seen = std::move(now);
  return true;
}

// What the desktop draws: the pointer as an arrow 11 x 17 pixels from its
// tip, black outline and white fill while no button is held, and each typed
// character as a cell of 12 x 18 pixels, white ink on black, the first one
// at the caret that a click puts under the pointer.
constexpr int kArrowW = 11, kArrowH = 17, kCellW = 12, kCellH = 18;
constexpr std::uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;

}  // namespace

TEST(ProgramE2E, ServesTheBuiltInDesktopThroughTheGrabberAndFollowsAClipCommand) {
  KVR_REQUIRE_VIEWERS();
  Program server;
  ASSERT_TRUE(server.started()) << server.output();

  TempFile snap("whole.jpg");
  std::string log;
  ASSERT_EQ(viewers::vncsnapshot(std::uint16_t(server.port), snap.path, {"-encodings", "raw"}, {}, 60000, &log), 0)
      << log;
  viewers::Image whole = viewers::readJpeg(snap.path);
  ASSERT_EQ(whole.width, 1920) << log;
  ASSERT_EQ(whole.height, 1080);
  // JPEG blurs the edges between the pattern's blocks of colour.
  EXPECT_LE(viewers::maxChannelDiff(whole, pattern(0, 0, 1920, 1080)), 80);

  server.child.write("clip 320 200 100 50\n");
  ASSERT_TRUE(spinetest::waitFor([&] { return server.output().find("OK\n") != std::string::npos; }, 10s))
      << server.output();
  TempFile part("part.jpg");
  ASSERT_EQ(viewers::vncsnapshot(std::uint16_t(server.port), part.path, {"-encodings", "raw"}, {}, 60000, &log), 0)
      << log;
  viewers::Image clipped = viewers::readJpeg(part.path);
  ASSERT_EQ(clipped.width, 320);
  ASSERT_EQ(clipped.height, 200);
  EXPECT_LE(viewers::maxChannelDiff(clipped, pattern(100, 50, 320, 200)), 80);

  server.child.write("stop\n");
  EXPECT_EQ(server.child.wait(20s), 0) << server.output();
}

TEST(ProgramE2E, AClickTypedKeysAndAPointerMoveInTheViewerComeBackDrawnWhereTheyHappened) {
  KVR_REQUIRE_VIEWERS();
  Program server(kClipOptions, {"KVR_LOG_KEYS=1"});
  ASSERT_TRUE(server.started()) << server.output();
  viewers::Xvfb x(1024, 768);
  ASSERT_TRUE(x.ok()) << x.error();
  viewers::TigerViewer v(x, std::uint16_t(server.port), kOptions);
  ASSERT_TRUE(v.waitForWindow(30000)) << v.log();
  const viewers::Image start = pattern(kClipX, kClipY, kClipW, kClipH);
  ASSERT_TRUE(e2e::eventually([&] { return shows(v, start); }))
      << "first frame: " << difference(served(v), start) << v.log();

  // Frame positions: the click on the green bar, the move onto the grey ramp.
  constexpr int cx = 200, cy = 100, mx = 440, my = 300;
  auto click = [&] { pointOnDesktop(kClipX + cx, kClipY + cy, true); };
  auto type = [&] { typeOnDesktop(u"kv"); };
  auto move = [&] { pointOnDesktop(kClipX + mx, kClipY + my, false); };
  const Box arrowAtClick{cx, cy, kArrowW, kArrowH}, text{cx, cy, 2 * kCellW, kCellH},
      arrowAtMove{mx, my, kArrowW, kArrowH};

  // The click: the arrow at the click point, nothing else changed.
  const viewers::Image clicked = desktopAfter(click, kClipX, kClipY, kClipW, kClipH);
  viewers::Image seen;
  ASSERT_TRUE(e2e::clickUntil(x, v, cx, cy, [&] { return shows(v, clicked, &seen); }))
      << "the pointer drawn at the click: " << difference(served(v), clicked) << v.log();
  Changes c = changes(seen, start, {arrowAtClick});
  EXPECT_GT(c.count, 0);
  EXPECT_EQ(c.outside, 0);
  EXPECT_EQ(seen.at(cx, cy), kBlack) << "the arrow's tip";
  EXPECT_EQ(seen.at(cx + 1, cy + 2), kWhite) << "the arrow's fill";

  // Two keys: their characters at the caret, the arrow drawn again over them.
  ASSERT_TRUE(v.type("kv")) << v.log();
  const viewers::Image typed = desktopAfter([&] { click(); type(); }, kClipX, kClipY, kClipW, kClipH);
  ASSERT_TRUE(e2e::eventually([&] { return shows(v, typed, &seen); }))
      << "the text drawn at the caret: " << difference(served(v), typed) << v.log();
  c = changes(seen, start, {text});
  EXPECT_GT(c.count, 0);
  EXPECT_EQ(c.outside, 0);
  EXPECT_EQ(coloursIn(seen, text), (std::set<std::uint32_t>{kBlack, kWhite}));

  // The move: the arrow goes, leaving the two cells whole, each with ink on
  // its paper, and comes up at the new place over the ramp.
  const viewers::Image moved = desktopAfter([&] { click(); type(); move(); }, kClipX, kClipY, kClipW, kClipH);
  ASSERT_TRUE(e2e::repeatUntil(x, v, [&] { return v.move(mx, my); }, [&] { return shows(v, moved, &seen); }))
      << "the pointer drawn after the move: " << difference(served(v), moved) << v.log();
  c = changes(seen, start, {text, arrowAtMove});
  EXPECT_EQ(c.outside, 0);
  for (const Box cell : {Box{cx, cy, kCellW, kCellH}, Box{cx + kCellW, cy, kCellW, kCellH}})
    EXPECT_EQ(coloursIn(seen, cell), (std::set<std::uint32_t>{kBlack, kWhite})) << cell.x;
  EXPECT_EQ(seen.at(cx + 1, cy + 2), kBlack) << "paper where the arrow's fill was";
  EXPECT_EQ(seen.at(mx, my), kBlack) << "the arrow's tip";
  EXPECT_EQ(seen.at(mx + 1, my + 2), kWhite) << "the arrow's fill";
  EXPECT_EQ(seen.at(mx + kArrowW - 1, my), start.at(mx + kArrowW - 1, my)) << "the ramp shows beside the arrow";

  // With key logging turned on, the program names each key it injects.
  const std::string out = server.output();
  EXPECT_NE(out.find("  X11 code: 0x6b,"), std::string::npos) << out;
  EXPECT_NE(out.find("  X11 code: 0x76,"), std::string::npos) << out;

  server.child.write("stop\n");
  EXPECT_EQ(server.child.wait(20s), 0) << server.output();
}

TEST(ProgramE2E, CutTextGoesFromOneViewerThroughTheServerToTheOtherAndStopEndsTheProgram) {
  KVR_REQUIRE_VIEWERS();
  Program server(kClipOptions);
  ASSERT_TRUE(server.started()) << server.output();
  viewers::Xvfb xa(1024, 768), xb(1024, 768);
  ASSERT_TRUE(xa.ok()) << xa.error();
  ASSERT_TRUE(xb.ok()) << xb.error();
  viewers::TigerViewer a(xa, std::uint16_t(server.port), kOptions);
  viewers::TigerViewer b(xb, std::uint16_t(server.port), kOptions);
  ASSERT_TRUE(a.waitForWindow(30000)) << a.log();
  ASSERT_TRUE(b.waitForWindow(30000)) << b.log();
  const viewers::Image start = pattern(kClipX, kClipY, kClipW, kClipH);
  ASSERT_TRUE(e2e::eventually([&] { return shows(a, start) && shows(b, start); })) << a.log() << b.log();
  // A viewer takes over server cut text only while its window has the focus.
  ASSERT_TRUE(e2e::focus(xb, b));
  ASSERT_TRUE(e2e::focus(xa, a));

  struct Viewer {
    const char* name;
    viewers::Xvfb& x;
    viewers::TigerViewer& v;
  };
  const Viewer va{"A", xa, a}, vb{"B", xb, b};
  // ASCII: this viewer sends classic cut text in Latin-1, while the server
  // reads cut text as UTF-8.
  const struct {
    const Viewer& from;
    const Viewer& to;
    std::string text;
  } hops[] = {{va, vb, "cut text from A"}, {vb, va, "and from B back to A"}};
  for (const auto& hop : hops) {
    SCOPED_TRACE(std::string(hop.from.name) + " to " + hop.to.name);
    ASSERT_TRUE(viewers::setClipboard(hop.from.x, hop.text));
    // The viewer sends its clipboard when it sees it change or gains focus.
    EXPECT_TRUE(e2e::repeatUntil(hop.from.x, hop.from.v, [&] { return hop.from.v.click(10, 10); },
                                 [&] { return viewers::clipboard(hop.to.x, 5000) == hop.text; }))
        << hop.from.v.log() << hop.to.v.log() << server.output();
  }
  viewers::clearClipboardOwner();

  server.child.write("stop\n");
  EXPECT_EQ(server.child.wait(20s), 0) << server.output();
}
