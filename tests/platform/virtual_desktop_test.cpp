/*
 * Checks that a monitor layout set on the shared VirtualDesktop instance shows up in
 * GetSystemMetrics and bounds what fillRect and read touch, and that the last error is kept per
 * thread. The fixture resets the instance after each test, so no layout carries over.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kvrwin/virtual_desktop.h"
#include "windows.h"

using kvr::vdesk::MonitorDef;
using kvr::vdesk::VirtualDesktop;

namespace {
struct DesktopFixture : ::testing::Test {
  void TearDown() override { VirtualDesktop::instance().reset(); }
};
}  // namespace

TEST_F(DesktopFixture, VirtualScreenIsUnionOfMonitorsIncludingNegativeOrigins) {
  struct Case {
    std::vector<MonitorDef> monitors;
    int x, y, cx, cy, count;
  };
  // In the second case the union runs from x -1280 to 1920 and from y 0 to 100 + 1024, hence 3200
  // by 1124.
  const Case cases[] = {
      {{{0, 0, 1920, 1080, true, "a"}}, 0, 0, 1920, 1080, 1},
      {{{0, 0, 1920, 1080, true, "a"}, {-1280, 100, 1280, 1024, false, "b"}}, -1280, 0, 3200, 1124, 2},
      {{{0, 0, 800, 600, true, "a"}, {800, -600, 800, 600, false, "b"}}, 0, -600, 1600, 1200, 2},
      {{}, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    VirtualDesktop::instance().setMonitors(c.monitors);
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), c.x);
    EXPECT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), c.y);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), c.cx);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), c.cy);
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), c.count);
  }
}

TEST_F(DesktopFixture, ReadGivesBlackOffMonitorsAndClipsWrites) {
  auto& d = VirtualDesktop::instance();
  // Two monitors that leave a gap at the lower left of the union.
  d.setMonitors({{0, 0, 4, 2, true, "a"}, {-4, -2, 4, 2, false, "b"}});
  d.fillRect(-10, -10, 100, 100, 0x123456);  // clipped to the union
  // Filled with ones so that the expected zeros must be written by read.
  std::vector<std::uint32_t> out(8 * 4, 0xFFFFFFFF);
  ASSERT_TRUE(d.read(-4, -2, 8, 4, reinterpret_cast<std::uint8_t*>(out.data()), 8 * 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      // out[0] is desktop pixel (-4, -2), so "b" fills the upper left quarter and "a" the lower
      // right.
      const bool on = (y < 2 && x < 4) || (y >= 2 && x >= 4);
      EXPECT_EQ(out[y * 8 + x], on ? 0x123456u : 0u) << x << "," << y;
    }
  EXPECT_FALSE(d.read(0, 0, 4, 1, reinterpret_cast<std::uint8_t*>(out.data()), 8));  // stride too small
}

TEST_F(DesktopFixture, LastErrorIsPerThread) {
  SetLastError(5);
  // Starts non-zero so that the 0 must come from the new thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}
