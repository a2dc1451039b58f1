// qm::Scan over the desktop grabber of the built-in desktop: set-up, the
// frame bitmap it keeps, full grabs and the changes it marks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <shared_mutex>
#include <vector>

#include "ScreenScan.h"
#include "kvrwin/virtual_desktop.h"

namespace {

using kvr::Rect;
using kvr::vdesk::VirtualDesktop;

// Joins the built-in desktop to a real qm::Scan whose callback stores each marked rectangle in
// `marked`. A test paints on the desktop, calls refreshAll() or update(), then compares `marked`
// and the frame's pixels with what it painted. Marks are in frame coordinates, so a desktop point
// (x, y) in an area at (100, 50) appears at (x - 100, y - 50). `marked` is declared before `scan`
// because the callback writes to it and it has to outlive the scan. The desktop is one instance
// shared by the tests, hence the reset before and after.
struct ScanTest : ::testing::Test {
  VirtualDesktop& desk = VirtualDesktop::instance();
  std::vector<Rect> marked;
  qm::Scan scan{[this](std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    marked.push_back(Rect{x1, y1, x2, y2});
  }};

  void SetUp() override { desk.reset(); }
  void TearDown() override { desk.reset(); }

  // Copies the four bytes straight from the frame and takes no lock, so call it only when no scan
  // can be writing or while holding the pixel lock.
  std::uint32_t framePixel(std::int32_t x, std::int32_t y) {
    std::uint32_t v;
    std::memcpy(&v, scan.frame()->pixelAddress(x, y), 4);
    return v;
  }
  // Runs update() until something is marked (the grabber samples one row of
  // every 16-row band per call, so any change shows within 16 calls).
  int updatesUntilMarked() {
    // Earlier marks are dropped first, so the result is the number of the call, 1 to 16, that
    // found something new. Zero means that a full cycle of sample rows saw no change, and `marked`
    // is then empty.
    marked.clear();
    for (int call = 1; call <= 16; ++call) {
      scan.update();
      if (!marked.empty()) return call;
    }
    return 0;
  }
  // Right and bottom are exclusive: {0, 0, 800, 600} contains (799, 599) but not (800, 599).
  static bool inside(const Rect& r, std::int32_t x, std::int32_t y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
  }
};

}  // namespace

TEST_F(ScanTest, AllZeroAreaCapturesTheWholeVirtualScreen) {
  desk.setMonitors({{-1280, 0, 1280, 1024, false, "left"}, {0, 0, 1920, 1080, true, "main"}});
  ASSERT_EQ(scan.init(GrabArea{}, 2), 0);
  // The union of both monitors: x runs from -1280 to 1920, which gives 3200 columns, and the
  // taller monitor gives 1080 rows.
  EXPECT_EQ(scan.area(), (GrabArea{-1280, 0, 3200, 1080}));
  EXPECT_TRUE(scan.hasFrame());
  EXPECT_EQ(scan.frame()->size(), (Size{3200, 1080}));
  EXPECT_EQ(scan.framebuffer(), scan.frame()->pixelAddress(0, 0));
}

TEST_F(ScanTest, SetUpKeepsTheBitmapForTheSameSizeAndMakesANewOneOtherwise) {
  ASSERT_EQ(scan.init(GrabArea{0, 0, 640, 480}, 2), 0);
  Grabber* grabber = scan.grabber();
  // Holding the first bitmap also keeps its address in use, so the inequality after the resize
  // cannot fail through a reused address.
  const auto first = scan.frame();
  std::uint8_t* pixels = scan.framebuffer();
  ASSERT_EQ(scan.init(GrabArea{100, 100, 640, 480}, 1), 0);  // type only counts the first time
  EXPECT_EQ(scan.frame(), first);
  EXPECT_EQ(scan.framebuffer(), pixels);
  EXPECT_EQ(scan.area(), (GrabArea{100, 100, 640, 480}));
  ASSERT_EQ(scan.init(GrabArea{0, 0, 320, 240}, 2), 0);
  EXPECT_NE(scan.frame(), first);
  EXPECT_EQ(scan.frame()->size(), (Size{320, 240}));
  EXPECT_EQ(scan.grabber(), grabber) << "the grabber is kept for the run";
}

TEST_F(ScanTest, SetUpFailures) {
  struct Case {
    const char* what;
    std::vector<kvr::vdesk::MonitorDef> monitors;
    GrabArea area;
    std::int32_t type;
    const char* error;  // standard error, or null
  };
  const Case cases[] = {
      {"no monitors", {}, GrabArea{}, 2, "Error: Can't get grabbing rectangle\n"},
      {"wider than RFB can describe", {{0, 0, 1920, 1080, true, "m"}}, GrabArea{0, 0, 70000, 10}, 2,
       "Error: Can't get grabbing rectangle\n"},
      {"negative size", {{0, 0, 1920, 1080, true, "m"}}, GrabArea{0, 0, -5, 10}, 2,
       "Error: Can't get grabbing rectangle\n"},
      {"no grabber of that type in this build", {{0, 0, 1920, 1080, true, "m"}}, GrabArea{0, 0, 64, 48}, 3, nullptr},
      {"unknown type", {{0, 0, 1920, 1080, true, "m"}}, GrabArea{0, 0, 64, 48}, 9, nullptr},
  };
  for (const Case& c : cases) {
    desk.setMonitors(c.monitors);
    // A new scan for each case: a grabber kept from an earlier set-up would make the type
    // irrelevant and hide the last two failures.
    qm::Scan fresh{[](std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(fresh.init(c.area, c.type), qm::Scan::kSetupFailed) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    // With a null error only the return code and the missing frame are checked, not the text.
    if (c.error) {
      EXPECT_EQ(err, c.error) << c.what;
    }
    EXPECT_FALSE(fresh.hasFrame()) << c.what;
    EXPECT_EQ(fresh.framebuffer(), nullptr) << c.what;
    fresh.refreshAll();  // no frame: nothing grabbed, nothing marked, no crash
    fresh.update();
  }
}

TEST_F(ScanTest, AFailedSetUpKeepsTheAreaAndTheBitmap) {
  ASSERT_EQ(scan.init(GrabArea{10, 20, 64, 48}, 2), 0);
  const auto frame = scan.frame();
  testing::internal::CaptureStderr();
  // The width exceeds 65535, so set-up has to give up before it touches the area or the bitmap of
  // the earlier call. The capture around it keeps the expected error message out of the test
  // output.
  EXPECT_EQ(scan.init(GrabArea{0, 0, 100000, 48}, 2), qm::Scan::kSetupFailed);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(scan.area(), (GrabArea{10, 20, 64, 48}));
  EXPECT_EQ(scan.frame(), frame);
}

TEST_F(ScanTest, RefreshAllGrabsAndMarksTheWholeArea) {
  desk.paintTestPattern();
  ASSERT_EQ(scan.init(GrabArea{100, 50, 800, 600}, 2), 0);
  scan.refreshAll();
  ASSERT_EQ(marked, (std::vector<Rect>{{0, 0, 800, 600}}));
  // The four corners and the middle show both the offset and the row length: frame pixel (799,
  // 599) must equal desktop pixel (899, 649).
  for (auto [x, y] : {std::pair{0, 0}, {799, 0}, {0, 599}, {799, 599}, {400, 300}})
    EXPECT_EQ(framePixel(x, y), desk.pixel(100 + x, 50 + y)) << x << "," << y;
  EXPECT_EQ(scan.grabFull(), 0);
}

TEST_F(ScanTest, ADesktopChangeBecomesAMarkedRectangleInFrameCoordinates) {
  desk.paintTestPattern();
  ASSERT_EQ(scan.init(GrabArea{100, 50, 800, 600}, 2), 0);
  scan.refreshAll();
  marked.clear();
  // The frame already equals the desktop after refreshAll(), so any mark here would be a false
  // one.
  scan.update();
  EXPECT_TRUE(marked.empty()) << "a still desktop marks nothing";

  struct Case {
    std::int32_t x, y, w, h;  // desktop coordinates
  };
  const Case cases[] = {
      {300, 250, 1, 1},    // one pixel in the middle
      {100, 50, 1, 1},     // the area's top-left corner
      {899, 649, 1, 1},    // its bottom-right corner
      {100, 349, 800, 2},  // across the 300-row band border of the copy
      {100, 50, 800, 600}, // everything
  };
  std::uint32_t colour = 0x00123456;
  for (const Case& c : cases) {
    // A new colour for each case, because the last rectangle covers pixels painted by earlier ones
    // and they must change again to be noticed.
    colour += 0x00010203;
    desk.fillRect(c.x, c.y, c.w, c.h, colour);
    const int calls = updatesUntilMarked();
    ASSERT_GT(calls, 0) << c.x << "," << c.y << " never marked";
    // Every changed pixel lies in a marked rectangle and reached the frame.
    for (auto [px, py] : {std::pair{c.x, c.y}, {c.x + c.w - 1, c.y + c.h - 1}}) {
      const std::int32_t fx = px - 100, fy = py - 50;
      bool covered = false;
      for (const Rect& r : marked) covered = covered || inside(r, fx, fy);
      EXPECT_TRUE(covered) << fx << "," << fy;
      EXPECT_EQ(framePixel(fx, fy), colour) << fx << "," << fy;
    }
    // Marks are wider than the change itself, so near the edges they must still be cut to the
    // 800x600 frame.
    for (const Rect& r : marked) {
      EXPECT_GE(r.left, 0);
      EXPECT_GE(r.top, 0);
      EXPECT_LE(r.right, 800);
      EXPECT_LE(r.bottom, 600);
    }
    // Caught up: the next passes mark nothing.
    EXPECT_EQ(updatesUntilMarked(), 0);
  }
}

TEST_F(ScanTest, OnePixelOnAFullHdDesktopIsMarkedAroundItsTile) {
  ASSERT_EQ(scan.init(GrabArea{}, 2), 0);
  scan.refreshAll();
  // The grabber's first sample row is row 8 of each band (counter 1).
  desk.setPixel(100, 104, 0x00FFFFFF);
  marked.clear();
  scan.update();
  // Pixel (100, 104) lies in the 16-pixel cell from 96 to 112 on both axes, and the mark is that
  // cell grown by 16 on each side: 80 to 128. One update() is enough only because row 104 = 6 * 16
  // + 8 is the row sampled first.
  EXPECT_EQ(marked, (std::vector<Rect>{{80, 80, 128, 128}}));
}

TEST_F(ScanTest, ChangesOutsideTheAreaAreNotMarked) {
  ASSERT_EQ(scan.init(GrabArea{100, 50, 800, 600}, 2), 0);
  scan.refreshAll();
  // The two fills touch the area without entering it: columns 0 to 99 and 900 to 1919, while the
  // area holds 100 to 899.
  desk.fillRect(0, 0, 100, 1080, 0x00FF0000);
  desk.fillRect(900, 0, 1020, 1080, 0x00FF0000);
  EXPECT_EQ(updatesUntilMarked(), 0);
}

TEST_F(ScanTest, TheGrabberWritesTheFrameUnderTheLockTheEncodersShare) {
  ASSERT_EQ(scan.init(GrabArea{0, 0, 320, 240}, 2), 0);
  scan.refreshAll();
  std::shared_mutex* lock = scan.pixelLock();
  ASSERT_NE(lock, nullptr);
  {
    // The guard lives only in this block, since the same thread takes the lock shared further down
    // and must not hold it exclusively then.
    auto writing = scan.frame()->exclusiveGuard();
    EXPECT_EQ(writing.mutex(), lock);
  }
  // An encoder reading pixels holds the lock shared: the copy of a change waits.
  desk.fillRect(0, 0, 320, 240, 0x00ABCDEF);
  lock->lock_shared();
  // The scan runs on another thread because it has to block on the lock held here.
  auto grab = std::async(std::launch::async, [&] { scan.update(); });
  // These checks are EXPECT rather than ASSERT: leaving the test with the shared lock held would
  // make the future's destructor wait for a scan that cannot finish.
  EXPECT_EQ(grab.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Reading is fine here, as the shared lock keeps the writer out.
  EXPECT_NE(framePixel(10, 10), 0x00ABCDEFu);
  lock->unlock_shared();
  ASSERT_EQ(grab.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(framePixel(10, 10), 0x00ABCDEFu);
  EXPECT_EQ(marked.size(), 2u);  // the full grab, then the change
}
