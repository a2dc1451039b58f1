// The program as `make run` starts it: the built-in desktop with its test
// pattern, captured through the desktop grabber, reaches vncsnapshot, and a
// clip command changes what is served.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kvrwin/virtual_desktop.h"
#include "spine_support.h"
#include "viewers.h"

using namespace std::chrono_literals;
namespace viewers = kvrtest::viewers;

namespace {

struct TempFile {
  explicit TempFile(const char* tag) : path("/tmp/kvr-display-e2e-" + std::to_string(getpid()) + "-" + tag) {}
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

// The test pattern the program paints, made in this process the same way.
viewers::Image pattern(int x0, int y0, int w, int h) {
  auto& desk = kvr::vdesk::VirtualDesktop::instance();
  desk.reset();
  desk.paintTestPattern();
  viewers::Image img;
  img.width = w;
  img.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.rgb.push_back(desk.pixel(x0 + x, y0 + y) & 0xFFFFFF);
  desk.reset();
  return img;
}

}  // namespace

TEST(ProgramE2E, ServesTheBuiltInDesktopThroughTheGrabberAndFollowsAClipCommand) {
  KVR_REQUIRE_VIEWERS();
  spinetest::Child server({KVR_DISPLAY_SERVER_BIN, "-interactive", "-rfbport",
                           std::to_string(spinetest::freeLoopbackPort())},
                          spinetest::tempPath("display-e2e"));
  ASSERT_TRUE(spinetest::waitFor([&] { return server.output().find("Interactive session started:") != std::string::npos; }, 20s))
      << server.output();
  const int port = spinetest::reportedPort(server.output());
  ASSERT_GT(port, 0) << server.output();

  TempFile snap("whole.jpg");
  std::string log;
  ASSERT_EQ(viewers::vncsnapshot(std::uint16_t(port), snap.path, {"-encodings", "raw"}, {}, 60000, &log), 0) << log;
  viewers::Image whole = viewers::readJpeg(snap.path);
  ASSERT_EQ(whole.width, 1920) << log;
  ASSERT_EQ(whole.height, 1080);
  // JPEG blurs the edges between the pattern's blocks of colour.
  EXPECT_LE(viewers::maxChannelDiff(whole, pattern(0, 0, 1920, 1080)), 80);

  server.write("clip 320 200 100 50\n");
  ASSERT_TRUE(spinetest::waitFor([&] { return server.output().find("OK\n") != std::string::npos; }, 10s))
      << server.output();
  TempFile part("part.jpg");
  ASSERT_EQ(viewers::vncsnapshot(std::uint16_t(port), part.path, {"-encodings", "raw"}, {}, 60000, &log), 0) << log;
  viewers::Image clipped = viewers::readJpeg(part.path);
  ASSERT_EQ(clipped.width, 320);
  ASSERT_EQ(clipped.height, 200);
  EXPECT_LE(viewers::maxChannelDiff(clipped, pattern(100, 50, 320, 200)), 80);

  server.write("stop\n");
  EXPECT_EQ(server.wait(20s), 0) << server.output();
}
