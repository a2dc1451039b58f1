/*
 * Checks the frame bitmap that captures are drawn into: its packed 4-byte pixel layout, its link
 * to a memory DC, its failure output and its reader/writer guards. Tests get bitmaps from
 * makeBitmap, and script the fixture's virtual desktop where they need screen content or a failing
 * call. A creation that fails still gives a usable object, of size 0 by 0, so failures are checked
 * through size, stdout and the live handle count.
 */
#include <algorithm>
#include <regex>
#include <thread>

#include "BitmapContext_w32.h"
#include "capture_fixture.h"

using kvr::vdesk::Call;

using FrameBitmap = CaptureTest;

TEST_F(FrameBitmap, StrideSizeAndZeroedPixels) {
  const Size sizes[] = {{1, 1}, {3, 2}, {17, 5}, {1920, 1080}};
  for (const auto& s : sizes) {
    auto bmp = makeBitmap(s);
    ASSERT_TRUE(bmp->size() == s) << s.width << "x" << s.height;
    EXPECT_EQ(bmp->size().width, s.width);  // width first
    EXPECT_EQ(bmp->stride(), 4 * s.width);
    EXPECT_EQ(bmp->pixelAddress(0, 0), bmp->view().data);
    EXPECT_FALSE(bmp->view().owns);
    if (s.height > 1) {
      EXPECT_EQ(bmp->pixelAddress(s.width - 1, 0) + 4, bmp->pixelAddress(0, 1));  // no bytes after a row
      EXPECT_EQ(bmp->pixelAddress(s.width / 2, 1) - bmp->pixelAddress(s.width / 2, 0), bmp->stride());
    }
    const std::uint8_t* p = bmp->pixelAddress(0, 0);
    const std::size_t bytes = std::size_t(s.width) * std::size_t(s.height) * 4;
    // Counts zero bytes over the whole buffer, so one stray byte fails it; a 3 by 2 bitmap must
    // give 24.
    EXPECT_EQ(std::count(p, p + bytes, 0), std::ptrdiff_t(bytes));
  }
}

TEST_F(FrameBitmap, IsTheDibSelectedIntoItsMemoryDC) {
  desk.fillRect(0, 0, 4, 4, 0x00ABCDEF);
  auto bmp = makeBitmap({4, 4});
  ASSERT_NE(bmp->memoryDC(), nullptr);
  HDC screen = GetDC(nullptr);
  // The 2 by 2 copy covers columns and rows 1 to 2, so (0, 0) and (3, 3) must keep their initial
  // zero.
  ASSERT_TRUE(BitBlt(bmp->memoryDC(), 1, 1, 2, 2, screen, 0, 0, SRCCOPY | CAPTUREBLT));
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(pixelAt(*bmp, 0, 0), 0u);
  EXPECT_EQ(pixelAt(*bmp, 1, 1), 0x00ABCDEFu);  // bytes blue, green, red, unused
  EXPECT_EQ(bmp->pixelAddress(1, 1)[0], 0xEF);
  EXPECT_EQ(pixelAt(*bmp, 2, 2), 0x00ABCDEFu);
  EXPECT_EQ(pixelAt(*bmp, 3, 3), 0u);
}

TEST_F(FrameBitmap, ZeroSizeIsSilentAndEmpty) {
  testing::internal::CaptureStdout();
  auto bmp = makeBitmap({0, 0});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(bmp->size().equals(0, 0));
}

TEST_F(FrameBitmap, FailuresWriteTheirLineAndLeaveNoPixelsOrHandles) {
  struct Case {
    Call call;
    std::uint32_t error;
    const char* message;
  };
  const Case cases[] = {
      {Call::CreateDIBSection, 8, "could not generate Windows Context for bitmap "},
      {Call::CreateCompatibleDC, 1400, "could not create hdc: "},
      {Call::SelectObject, 6, "could not select bitmap into DC: "},
  };
  const std::size_t before = kvr::gdi::liveObjects();
  for (const auto& c : cases) {
    desk.failCall(c.call, c.error, 0, 1);
    testing::internal::CaptureStdout();
    {
      // The inner scope destroys the bitmap before handles are counted, so any difference is a
      // handle left behind by the failed creation.
      auto bmp = makeBitmap({64, 32});
      EXPECT_TRUE(bmp->size().equals(0, 0)) << c.message;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // regex_match must consume the whole output, so a second message line would fail too.
    const std::regex want(std::string("^[^\n]*BitmapContext_w32\\.cpp\\([0-9]+\\): : ") + c.message + "\n win32 error: " +
                          std::to_string(c.error) + "\n$");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
    EXPECT_EQ(kvr::gdi::liveObjects(), before) << c.message;
  }
  // A 0-sized dimension that is not both zero is a failure worth a line.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(makeBitmap({0, 300})->size().equals(0, 0));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("could not generate Windows Context for bitmap "),
            std::string::npos);
}

TEST_F(FrameBitmap, SharedGuardsCoexistAndExcludeTheWriter) {
  auto bmp = makeBitmap({8, 8});
  auto reader1 = bmp->sharedGuard();
  auto reader2 = bmp->sharedGuard();
  EXPECT_TRUE(reader1.owns_lock() && reader2.owns_lock());
  bool writerGot = true;
  // The attempt needs its own thread: try-locking a shared_mutex the calling thread already holds
  // is undefined. join also makes writerGot readable without a race.
  std::thread([&] {
    std::unique_lock<std::shared_mutex> w(*reader1.mutex(), std::try_to_lock);
    writerGot = w.owns_lock();
  }).join();
  EXPECT_FALSE(writerGot);
  // Both shared locks must go first, or exclusiveGuard would wait on this very thread.
  reader1.unlock();
  reader2.unlock();
  auto writer = bmp->exclusiveGuard();
  bool readerGot = true;
  std::thread([&] {
    std::shared_lock<std::shared_mutex> r(*writer.mutex(), std::try_to_lock);
    readerGot = r.owns_lock();
  }).join();
  EXPECT_FALSE(readerGot);
}
