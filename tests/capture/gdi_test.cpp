// The GDI and version calls of the platform layer over the virtual desktop.
#include <thread>

#include "capture_fixture.h"

using kvr::vdesk::Call;

namespace {
// A top-down 32-bit section selected into a memory DC, released at the end.
struct Dib {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  std::uint32_t* bits = nullptr;
  int w, h;
  Dib(int width, int height) : w(width), h(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    bmp = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<std::uint32_t*>(p);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bmp);
  }
  ~Dib() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bmp);
  }
  std::uint32_t at(int x, int y) const { return bits[y * w + x]; }
};
}  // namespace

using Gdi = CaptureTest;

TEST_F(Gdi, BitBltReadsNegativeOriginsBlackOffMonitorAndClipsToTheTarget) {
  desk.setMonitors({{0, 0, 8, 4, true, "a"}, {-8, -4, 8, 4, false, "b"}});
  desk.fillRect(-8, -4, 16, 8, 0x111111);
  desk.setPixel(-1, -1, 0xAA0000);
  Dib d(6, 4);
  HDC screen = GetDC(nullptr);
  // Target (-2, -2): the first two rows and columns fall outside the DIB.
  ASSERT_TRUE(BitBlt(d.dc, -2, -2, 8, 6, screen, -4, -3, SRCCOPY | CAPTUREBLT));
  // DIB (0,0) shows desktop (-2,-1); desktop (x>=0, y<0) is on no monitor.
  EXPECT_EQ(d.at(0, 0), 0x111111u);
  EXPECT_EQ(d.at(2, 0), 0u);   // desktop (0, -1)
  EXPECT_EQ(d.at(1, 0), 0xAA0000u);  // desktop (-1, -1)
  EXPECT_EQ(d.at(2, 1), 0x111111u);  // desktop (0, 0)
  EXPECT_EQ(d.at(0, 1), 0u);          // desktop (-2, 0): on no monitor
  EXPECT_EQ(d.at(5, 3), 0x111111u);   // desktop (3, 2)
  EXPECT_TRUE(BitBlt(d.dc, 0, 0, 0, 5, screen, 0, 0, SRCCOPY));  // nothing to do
  EXPECT_FALSE(BitBlt(d.dc, 0, 0, 1, 1, screen, 0, 0, 0x00330008));  // only SRCCOPY
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
}

TEST_F(Gdi, ObjectRulesAndFailures) {
  const std::size_t before = kvr::gdi::liveObjects();
  {
    Dib a(2, 2), b(2, 2);
    EXPECT_EQ(SelectObject(b.dc, a.bmp), nullptr);  // already selected into a.dc
    EXPECT_FALSE(DeleteObject(a.bmp));              // still selected
    EXPECT_EQ(GetDC(reinterpret_cast<HWND>(1)), nullptr);
    BITMAPINFO bad{};
    bad.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bad.bmiHeader.biWidth = 4;
    bad.bmiHeader.biHeight = -4;
    bad.bmiHeader.biPlanes = 1;
    bad.bmiHeader.biBitCount = 24;
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(nullptr, &bad, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    bad.bmiHeader.biBitCount = 32;
    bad.bmiHeader.biWidth = 1 << 20;
    bad.bmiHeader.biHeight = -(1 << 20);
    EXPECT_EQ(CreateDIBSection(nullptr, &bad, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    desk.failCall(Call::GetDC, 1400, 1, 1);  // the second call fails, then all succeed
    HDC first = GetDC(nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(GetDC(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 1400u);
    HDC third = GetDC(nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(desk.callCount(Call::GetDC), 4u);  // with the refused window DC
    ReleaseDC(nullptr, first);
    ReleaseDC(nullptr, third);
  }
  EXPECT_EQ(kvr::gdi::liveObjects(), before);
}

TEST_F(Gdi, ScreenReadsFailOffTheInputDesktop) {
  Dib d(4, 4);
  HDC screen = GetDC(nullptr);
  ASSERT_TRUE(desk.setInputDesktop("Winlogon"));
  EXPECT_FALSE(BitBlt(d.dc, 0, 0, 4, 4, screen, 0, 0, SRCCOPY));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Another thread that moved to the input desktop may read; this one still cannot.
  bool otherRead = false;
  std::thread([&] {
    HDESK input = OpenInputDesktop(0, FALSE, GENERIC_WRITE);
    otherRead = SetThreadDesktop(input) && BitBlt(d.dc, 0, 0, 4, 4, screen, 0, 0, SRCCOPY);
  }).join();
  EXPECT_TRUE(otherRead);
  EXPECT_FALSE(BitBlt(d.dc, 0, 0, 4, 4, screen, 0, 0, SRCCOPY));
  ReleaseDC(nullptr, screen);
}

TEST_F(Gdi, VersionRecordIsSettable) {
  desk.setVersion({2, 6, 3, 9600, "Service Pack 1"});
  OSVERSIONINFOEXA ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.dwPlatformId, 2u);
  EXPECT_EQ(ex.dwMajorVersion, 6u);
  EXPECT_EQ(ex.dwMinorVersion, 3u);
  EXPECT_EQ(ex.dwBuildNumber, 9600u);
  EXPECT_STREQ(ex.szCSDVersion, "Service Pack 1");
  OSVERSIONINFOA wrong{};
  wrong.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&wrong));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}
