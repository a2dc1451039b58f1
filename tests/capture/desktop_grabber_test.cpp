#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Grabber.h"
#include "WindowsDesktopGrabber.h"
#include "capture_fixture.h"

using kvr::Rect;
using kvr::RectList;
using kvr::vdesk::Call;

namespace {
constexpr std::int32_t kSampleRows[16] = {0, 8, 4, 12, 2, 6, 10, 14, 1, 9, 5, 13, 3, 7, 11, 15};

struct DesktopGrabber : CaptureTest {
  std::unique_ptr<Grabber> g;
  std::shared_ptr<BitmapContext> frame;
  Point origin;
  int calls = 0;  // grabChanges calls so far

  // Every row a colour of its own, so a row read at the wrong place shows.
  void paintRows() {
    const auto vs = desk.virtualScreen();
    for (int y = 0; y < vs.height; ++y) desk.fillRect(vs.x, vs.y + y, vs.width, 1, 0x00102030u + std::uint32_t(y) * 0x010307u);
  }
  // Starts on `made`, or on a grabber from the factory.
  void start(Size size, Point o = {}, Grabber* made = nullptr) {
    g.reset(made != nullptr ? made : createGrabber(2));
    ASSERT_NE(g, nullptr);
    g->createBitmap(frame, size);
    ASSERT_TRUE(frame->size() == size);
    origin = o;
    RectList full;
    g->grabFull(full, origin, frame);
    ASSERT_EQ(full, (RectList{{0, 0, size.width, size.height}}));
    ASSERT_TRUE(showsDesktop(*frame, o.x, o.y));
  }
  RectList grab() {
    RectList out{{9, 9, 9, 9}};
    g->grabChanges(out, origin, frame);
    ++calls;
    return out;
  }
  // The row offset the next grabChanges samples.
  int nextOffset() const { return kSampleRows[(calls + 1) % 16]; }
  int samplesOf(int offset) const { return offset < frame->size().height ? (frame->size().height - 1 - offset) / 16 + 1 : 0; }
  // Grabs until something changed, at most `limit` calls.
  RectList grabUntilChange(int limit, int& used) {
    for (used = 1; used <= limit; ++used) {
      RectList l = grab();
      if (!l.empty()) return l;
    }
    return {};
  }
};
}  // namespace

TEST_F(DesktopGrabber, FactoryByType) {
  for (int type : {1, 2}) {
    std::unique_ptr<Grabber> made(createGrabber(type));
    EXPECT_NE(dynamic_cast<WindowsDesktopGrabber*>(made.get()), nullptr) << type;
    EXPECT_EQ(made->initStatus(), 0);
  }
  for (int type : {0, 3, 4}) EXPECT_EQ(createGrabber(type), nullptr) << type;
}

TEST_F(DesktopGrabber, StillScreenGivesNothingAndReadsOneRowPerBand) {
  paintRows();
  start({1920, 1080});
  std::vector<std::uint8_t> before(frame->pixelAddress(0, 0), frame->pixelAddress(0, 1080));
  for (int i = 0; i < 16; ++i) {
    const int offset = nextOffset();
    const auto blits = desk.callCount(Call::BitBlt);
    EXPECT_TRUE(grab().empty());
    EXPECT_EQ(desk.callCount(Call::BitBlt) - blits, std::uint64_t(samplesOf(offset))) << offset;
  }
  EXPECT_TRUE(std::equal(before.begin(), before.end(), frame->pixelAddress(0, 0)));
}

TEST_F(DesktopGrabber, OnePixelAt100GivesItsTileNeighbourhoodOnTheSecondCall) {
  paintRows();
  start({1920, 1080});
  desk.setPixel(100, 100, 0x00FEDCBA);
  EXPECT_TRUE(grab().empty());  // samples row 8 of each band: row 100 is not among them
  EXPECT_EQ(grab(), (RectList{{80, 80, 128, 128}}));
  EXPECT_EQ(pixelAt(*frame, 100, 100), 0x00FEDCBAu);
  EXPECT_TRUE(showsDesktop(*frame, 0, 0));
  EXPECT_TRUE(grab().empty());
}

TEST_F(DesktopGrabber, AnyOneRowChangeIsFoundWithin16Calls) {
  paintRows();
  start({1920, 1080});
  for (int row = 0; row < 1080; row += 37) {  // 37 is odd: every row offset comes up
    desk.fillRect(row % 1900, row, 20, 1, 0x00ABCDEFu ^ std::uint32_t(row));
    int used = 0;
    const RectList l = grabUntilChange(16, used);
    ASSERT_FALSE(l.empty()) << "row " << row;
    EXPECT_TRUE(showsDesktop(*frame, 0, 0)) << "row " << row;
  }
}

TEST_F(DesktopGrabber, ChangesAtTheBordersAndOnOddSizes) {
  struct Case {
    Size size;
    Point origin;
    Point change;  // desktop coordinates
    Rect want;
  };
  const Case cases[] = {
      {{1920, 1080}, {0, 0}, {0, 0}, {0, 0, 32, 32}},
      {{1920, 1080}, {0, 0}, {1919, 1079}, {1888, 1056, 1920, 1080}},
      {{1000, 500}, {0, 0}, {999, 10}, {976, 0, 1000, 32}},
      {{1000, 500}, {300, 200}, {300, 699}, {0, 480, 32, 500}},
  };
  for (const auto& c : cases) {
    desk.reset();
    paintRows();
    calls = 0;
    start(c.size, c.origin);
    desk.setPixel(c.change.x, c.change.y, 0x00FFFFFF);
    int used = 0;
    EXPECT_EQ(grabUntilChange(16, used), RectList{c.want}) << c.change.x << "," << c.change.y;
    EXPECT_TRUE(showsDesktop(*frame, c.origin.x, c.origin.y));
  }
}

TEST_F(DesktopGrabber, RectangleAcrossTheBandBorderIsReadOncePerBand) {
  paintRows();
  start({1920, 1080});
  desk.fillRect(500, 290, 10, 21, 0x00EEEEEE);
  const auto blits = desk.callCount(Call::BitBlt);
  const int offset = nextOffset();  // 8: row 296 sees it
  EXPECT_EQ(grab(), (RectList{{480, 272, 528, 320}}));
  EXPECT_EQ(desk.callCount(Call::BitBlt) - blits, std::uint64_t(samplesOf(offset) + 2));
  EXPECT_TRUE(showsDesktop(*frame, 0, 0));
}

TEST_F(DesktopGrabber, NegativeOriginOverTwoMonitors) {
  desk.setMonitors({{0, 0, 1920, 1080, true, "a"}, {-1280, 0, 1280, 1024, false, "b"}});
  paintRows();
  std::unique_ptr<Grabber> probe(createGrabber(2));
  GrabArea vs;
  probe->virtualScreenArea(vs);
  ASSERT_EQ(vs, (GrabArea{-1280, 0, 3200, 1080}));
  start({vs.width, vs.height}, {vs.x, vs.y});
  EXPECT_EQ(pixelAt(*frame, 0, 1050), 0u);  // below the left monitor: on none
  desk.setPixel(-1000, 50, 0x00FFFFFF);
  int used = 0;
  EXPECT_EQ(grabUntilChange(16, used), (RectList{{256, 32, 304, 80}}));
  EXPECT_EQ(pixelAt(*frame, 280, 50), 0x00FFFFFFu);
}

// Rows past the 32-bit coordinate range are on no monitor: they read black
// and never wrap round to a monitor at the top of the range.
TEST_F(DesktopGrabber, AnAreaPastTheCoordinateRangeNeverWrapsRound) {
  desk.setMonitors({{0, INT32_MIN, 64, 64, true, "top"}});
  desk.fillRect(0, INT32_MIN, 64, 64, 0x00FFFFFF);
  start({64, 48}, {0, INT32_MAX - 20});
  EXPECT_EQ(pixelAt(*frame, 0, 47), 0u);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(grab().empty()) << "call " << calls;
  EXPECT_EQ(pixelAt(*frame, 0, 47), 0u);
}

TEST_F(DesktopGrabber, FailedRowReadsAreNotCompared) {
  paintRows();
  start({1920, 1080});
  desk.setPixel(100, 100, 0x00FEDCBA);
  desk.failCall(Call::BitBlt, 5);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(grab().empty());
  EXPECT_NE(pixelAt(*frame, 100, 100), 0x00FEDCBAu);
  desk.clearFailures();
  int used = 0;
  EXPECT_EQ(grabUntilChange(16, used), (RectList{{80, 80, 128, 128}}));
}

TEST_F(DesktopGrabber, FailedBandReadsAreNotCopied) {
  paintRows();
  start({1920, 1080});
  std::vector<std::uint8_t> before(frame->pixelAddress(0, 0), frame->pixelAddress(0, 1080));
  desk.setPixel(100, 100, 0x00FEDCBA);
  EXPECT_TRUE(grab().empty());
  // This call finds the change; its one band read fails.
  desk.failCall(Call::BitBlt, 31, samplesOf(nextOffset()), 1);
  EXPECT_TRUE(grab().empty());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), frame->pixelAddress(0, 0)));
  int used = 0;
  EXPECT_EQ(grabUntilChange(16, used), (RectList{{80, 80, 128, 128}}));
  EXPECT_TRUE(showsDesktop(*frame, 0, 0));

  // Across the band border with the second band failing: only the first part counts.
  while (nextOffset() != 8) grab();
  desk.fillRect(500, 290, 10, 21, 0x00EEEEEE);
  desk.failCall(Call::BitBlt, 31, samplesOf(8) + 1, 1);
  EXPECT_EQ(grab(), (RectList{{480, 272, 528, 300}}));
  EXPECT_EQ(pixelAt(*frame, 505, 299), 0x00EEEEEEu);
  EXPECT_NE(pixelAt(*frame, 505, 300), 0x00EEEEEEu);
}

TEST_F(DesktopGrabber, EmptyAreasGiveEmptyListsAndThePostGrabCallbackRunsEveryCall) {
  g.reset(createGrabber(2));
  int posts = 0;
  g->setPostGrabCallback([&] { ++posts; });
  struct Case {
    std::shared_ptr<BitmapContext> frame;
  };
  testing::internal::CaptureStdout();
  const Case cases[] = {{nullptr}, {makeBitmap({0, 0})}, {makeBitmap({0, 300})}};
  testing::internal::GetCapturedStdout();
  for (const auto& c : cases) {
    RectList l{{1, 1, 2, 2}};
    g->grabChanges(l, Point{}, c.frame);
    EXPECT_TRUE(l.empty());
    l = {{1, 1, 2, 2}};
    g->grabFull(l, Point{}, c.frame);
    EXPECT_TRUE(l.empty());
  }
  EXPECT_EQ(posts, 3);  // grabFull does not run it
  auto small = makeBitmap({16, 16});
  RectList l;
  g->grabChanges(l, Point{}, small);
  EXPECT_EQ(posts, 4);
}

TEST_F(DesktopGrabber, FollowsTheInputDesktopAtMostEvery250ms) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
  const Clock::time_point made = *now;
  paintRows();
  start({640, 480}, {}, new WindowsDesktopGrabber([now] { return *now; }));
  const auto at = [&](Clock::duration sinceMade) { *now = made + sinceMade; };
  const auto stdoutOf = [](auto&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  };
  const std::string toWinlogon =
      "unable to close old desktop: \n win32 error: 170\nswitched to Winlogon\nswitched to input desktop\n";
  desk.fillRect(0, 0, 640, 480, 0x00777777);
  ASSERT_TRUE(desk.setInputDesktop("Winlogon"));
  RectList l;
  at(249ms);  // not yet: the reads fail off the input desktop
  EXPECT_EQ(stdoutOf([&] { l = grab(); }), "");
  EXPECT_TRUE(l.empty());
  at(250ms);
  EXPECT_EQ(stdoutOf([&] { l = grab(); }), toWinlogon);
  EXPECT_FALSE(l.empty());
  // The next check is 250 ms after this one, whatever happens meanwhile.
  ASSERT_TRUE(desk.setInputDesktop("Default"));
  at(499ms);
  EXPECT_EQ(stdoutOf([&] { l = grab(); }), "");
  EXPECT_TRUE(l.empty());
  // A call with no area to grab still follows the input desktop.
  at(500ms);
  EXPECT_EQ(stdoutOf([&] { g->grabChanges(l, origin, nullptr); }), "switched to Default\nswitched to input desktop\n");
  // grabFull checks first, then reads.
  ASSERT_TRUE(desk.setInputDesktop("Winlogon"));
  desk.fillRect(0, 0, 640, 480, 0x00888888);
  at(750ms);
  EXPECT_EQ(stdoutOf([&] { g->grabFull(l, origin, frame); }), "switched to Winlogon\nswitched to input desktop\n");
  EXPECT_EQ(pixelAt(*frame, 320, 240), 0x00888888u);
}

// The callback runs before the pass gives back what it holds (here the screen DC).
TEST_F(DesktopGrabber, PostGrabCallbackRunsWhileThePassIsOpen) {
  paintRows();
  start({640, 480});
  std::size_t during = 0;
  g->setPostGrabCallback([&] { during = kvr::gdi::liveObjects(); });
  grab();
  EXPECT_EQ(during, kvr::gdi::liveObjects() + 1);
}

TEST_F(DesktopGrabber, ReleasesEveryHandle) {
  const std::size_t before = kvr::gdi::liveObjects();
  paintRows();
  start({1920, 1080});
  desk.fillRect(0, 0, 1920, 1080, 0x00333333);
  for (int i = 0; i < 3; ++i) grab();
  EXPECT_EQ(kvr::gdi::liveObjects(), before + 4);  // frame and band bitmaps, each with its DC
  g.reset();
  frame.reset();
  EXPECT_EQ(kvr::gdi::liveObjects(), before);
}

TEST_F(DesktopGrabber, VersionTestTable) {
  struct Case {
    std::uint32_t platform, major, minor;
    bool duplication;
  };
  const Case cases[] = {
      {2, 6, 1, false}, {2, 6, 2, true},  {2, 6, 3, true},  {2, 10, 0, false},
      {2, 5, 2, false}, {1, 6, 2, false}, {0, 6, 3, false}, {2, 7, 2, true},
  };
  for (const auto& c : cases) {
    desk.setVersion({c.platform, c.major, c.minor, 0, ""});
    EXPECT_EQ(WindowsDesktopGrabber::versionSelectsDuplication(), c.duplication)
        << c.platform << " " << c.major << "." << c.minor;
  }
  desk.failCall(Call::GetVersionExA, 5);
  desk.setVersion({2, 6, 2, 0, ""});
  EXPECT_FALSE(WindowsDesktopGrabber::versionSelectsDuplication());
}

// An encoder reading the frame holds its shared guard; the grabber's copy into
// the frame waits for it rather than changing pixels under it.
TEST_F(DesktopGrabber, CopiesIntoTheFrameWaitForItsReaders) {
  paintRows();
  start({640, 480});
  desk.fillRect(0, 0, 640, 480, 0x00555555);
  std::atomic<bool> done{false};
  RectList got;
  // The first band is read into the band bitmap right after the sampled rows;
  // the copy into the frame comes next.
  const std::uint64_t firstBandRead = desk.callCount(Call::BitBlt) + std::uint64_t(samplesOf(nextOffset())) + 1;
  auto reading = frame->sharedGuard();
  std::thread grabber([&] {
    got = grab();
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (desk.callCount(Call::BitBlt) < firstBandRead && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(desk.callCount(Call::BitBlt), firstBandRead);
  // The copy cannot finish while the reader holds its guard.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_NE(pixelAt(*frame, 0, 0), 0x00555555u);
  reading.unlock();
  grabber.join();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(pixelAt(*frame, 0, 0), 0x00555555u);
}
