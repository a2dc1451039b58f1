/*
 * Runs a grabber on a virtual desktop that reports Windows 8, with and without an installed
 * duplication source. The fixture paints the desktop; start() creates the grabber and takes a full
 * frame, and grab() then reads changes into that same frame. Tests install their source before
 * start(). The fake counts its calls, which shows whether acquired frames are given back and
 * whether BitBlt was replaced.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DesktopDuplication.h"
#include "Grabber.h"
#include "WindowsDesktopGrabber.h"
#include "kvrwin/virtual_desktop.h"

using kvr::RectList;
using kvr::vdesk::Call;
using kvr::vdesk::VirtualDesktop;

namespace {

// Each row gets a colour of its own, so a row copied to the wrong place shows up in a pixel check.
void windows8() {
  auto& desk = VirtualDesktop::instance();
  desk.reset();
  desk.setVersion({2, 6, 2, 9200, ""});
  for (int y = 0; y < 1080; ++y) desk.fillRect(0, y, 1920, 1, 0x00405060u + std::uint32_t(y) * 0x010203u);
}

// Reads the virtual desktop as a duplication source would, counting its calls.
struct FakeDuplication : DesktopDuplication {
  // What acquire returns; tests change it to play a busy or failing source.
  std::int32_t status = 0;
  int acquires = 0, copies = 0, releases = 0;
  std::int32_t acquire() override {
    ++acquires;
    return status;
  }
  std::int32_t copy(BitmapContext& target, const Point& dest, const GrabArea& source) override {
    ++copies;
    // An empty request still counts as a copy, though it reads nothing.
    if (source.isNone()) return 0;
    VirtualDesktop::instance().read(source.x, source.y, source.width, source.height,
                                    target.pixelAddress(dest.x, dest.y), std::size_t(target.stride()));
    return 0;
  }
  std::int32_t release() override {
    ++releases;
    return 0;
  }
};

struct Duplication : ::testing::Test {
  std::unique_ptr<Grabber> g;
  std::shared_ptr<BitmapContext> frame;
  void SetUp() override { windows8(); }
  // The installed factory outlives the fixture, so it is removed here to keep it from reaching the
  // next test.
  void TearDown() override {
    g.reset();
    kvr::capture::installDesktopDuplication(nullptr);
    VirtualDesktop::instance().reset();
  }
  void start() {
    g.reset(createGrabber(2));
    // Sets frame, which grabFull and the later grab() calls write into, so it has to come first.
    g->createBitmap(frame, Size{1920, 1080});
    RectList full;
    g->grabFull(full, Point{}, frame);
  }
  RectList grab() {
    RectList l;
    g->grabChanges(l, Point{}, frame);
    return l;
  }
  std::uint32_t pixel(int x, int y) {
    // Copied bytewise, so the pixel address needs no particular type or alignment.
    std::uint32_t v;
    std::memcpy(&v, frame->pixelAddress(x, y), 4);
    return v;
  }
};

}  // namespace

TEST_F(Duplication, WithoutASourceTheGrabberFallsBackToGdi) {
  ASSERT_TRUE(WindowsDesktopGrabber::useDuplication());
  start();
  EXPECT_EQ(pixel(7, 700), VirtualDesktop::instance().pixel(7, 700));
  EXPECT_GT(VirtualDesktop::instance().callCount(Call::BitBlt), 0u);
  VirtualDesktop::instance().setPixel(100, 100, 0x00FFFFFF);
  // The result is dropped because the change is only expected from the second grab. The box then
  // is 48 pixels square around the changed pixel, not that pixel alone.
  grab();
  EXPECT_EQ(grab(), (RectList{{80, 80, 128, 128}}));
}

TEST_F(Duplication, AnInstalledSourceReplacesGdi) {
  auto fake = std::make_shared<FakeDuplication>();
  // The factory hands out the same object, so the test can read the counters that the grabber
  // drives.
  kvr::capture::installDesktopDuplication([fake] { return fake; });
  start();
  EXPECT_EQ(fake->acquires, 1);
  EXPECT_EQ(fake->releases, 1);
  EXPECT_EQ(pixel(7, 700), VirtualDesktop::instance().pixel(7, 700));
  VirtualDesktop::instance().setPixel(100, 100, 0x00FFFFFF);
  EXPECT_TRUE(grab().empty());
  const int copiesBefore = fake->copies;
  EXPECT_EQ(grab(), (RectList{{80, 80, 128, 128}}));
  EXPECT_EQ(fake->copies - copiesBefore, 68 + 1);  // the sampled rows, then one band read
  // One for the full frame and one for each of the two grabs.
  EXPECT_EQ(fake->acquires, 3);
  EXPECT_EQ(fake->releases, 3);
  EXPECT_EQ(pixel(100, 100), 0x00FFFFFFu);
  EXPECT_EQ(VirtualDesktop::instance().callCount(Call::BitBlt), 0u);
}

TEST_F(Duplication, BusyStillReadsAndOtherFailuresReadNothing) {
  auto fake = std::make_shared<FakeDuplication>();
  kvr::capture::installDesktopDuplication([fake] { return fake; });
  start();
  VirtualDesktop::instance().fillRect(0, 0, 1920, 1080, 0x00999999);
  fake->status = kvr::capture::kRestartCapture;
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(grab().empty());
  EXPECT_NE(pixel(0, 0), 0x00999999u);
  // Failed acquires are counted too, so equal numbers mean that release is called even after a
  // failure.
  EXPECT_EQ(fake->acquires, fake->releases);
  fake->status = kvr::capture::kDuplicationBusy;
  // The change made before the failures was not lost: the first grab that can read reports it.
  EXPECT_FALSE(grab().empty());
  EXPECT_EQ(pixel(0, 0), 0x00999999u);
}

TEST_F(Duplication, PostGrabCallbackRunsBeforeTheFrameIsGivenBack) {
  auto fake = std::make_shared<FakeDuplication>();
  kvr::capture::installDesktopDuplication([fake] { return fake; });
  start();
  // Stays -1 if the callback does not run. A value of 1 means that one frame is acquired and not
  // yet released.
  int heldDuringCallback = -1;
  g->setPostGrabCallback([&] { heldDuringCallback = fake->acquires - fake->releases; });
  grab();
  EXPECT_EQ(heldDuringCallback, 1);
  EXPECT_EQ(fake->acquires, fake->releases);
}
