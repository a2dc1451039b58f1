/*
 * Checks how the grabber turns its monitor list into areas, one for an index and a union for the
 * whole virtual screen. The list is read while the grabber is constructed, so a layout set later
 * has no effect on it.
 */
#include "MonitorListGrabber.h"
#include "WindowsDesktopGrabber.h"
#include "capture_fixture.h"

using kvr::vdesk::Call;

using MonitorList = CaptureTest;

TEST_F(MonitorList, UnionWithAMonitorAtNegativeX) {
  desk.setMonitors({{0, 0, 1920, 1080, true, "a"}, {-1280, 0, 1280, 1024, false, "b"}});
  WindowsDesktopGrabber g;
  ASSERT_EQ(g.monitorCount(), 2);
  GrabArea a;
  EXPECT_EQ(g.monitorArea(a, 0), (GrabArea{0, 0, 1920, 1080}));  // in enumeration order
  EXPECT_EQ(g.monitorArea(a, 1), (GrabArea{-1280, 0, 1280, 1024}));
  // The result is the argument itself, so the next call with it overwrites the previous area.
  EXPECT_EQ(&g.monitorArea(a, 1), &a);
  EXPECT_EQ(g.monitorArea(a, -1), GrabArea{});
  EXPECT_EQ(g.monitorArea(a, 2), GrabArea{});
  // From -1280 to 1920 is 3200 wide; the height is the larger of 1080 and 1024.
  EXPECT_EQ(g.virtualScreenArea(a), (GrabArea{-1280, 0, 3200, 1080}));
  EXPECT_NE(g.monitors()[0].handle, g.monitors()[1].handle);
}

TEST_F(MonitorList, NoMonitorsGiveNoArea) {
  struct Case {
    bool failEnumeration;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    desk.reset();
    if (c.failEnumeration)
      desk.failCall(Call::EnumDisplayMonitors, 1461);
    else
      desk.setMonitors({});
    WindowsDesktopGrabber g;
    // Starts non-empty to show that the area is reset and not left as it was.
    GrabArea a{1, 2, 3, 4};
    EXPECT_EQ(g.monitorCount(), 0);
    EXPECT_EQ(g.virtualScreenArea(a), GrabArea{});
  }
}

TEST_F(MonitorList, ListIsTakenOnceAtConstruction) {
  WindowsDesktopGrabber g;
  desk.setMonitors({{0, 0, 800, 600, true, "a"}, {800, 0, 800, 600, false, "b"}});
  GrabArea a;
  EXPECT_EQ(g.monitorCount(), 1);
  EXPECT_EQ(g.virtualScreenArea(a), (GrabArea{0, 0, 1920, 1080}));
}
