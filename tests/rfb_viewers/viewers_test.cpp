// Independent viewers against the library's listener, handshake, client
// threads and raw updates, on loopback: vncsnapshot writes a JPEG of the
// desktop, xtigervncviewer under Xvfb shows it in full and in low colour, and
// VNC authentication accepts the right password (also from a password file
// written by vncpasswd) and refuses a wrong one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "rfb.h"
#include "spine_support.h"
#include "viewers.h"

namespace v = kvrtest::viewers;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 256, kHeight = 192, kBlock = 32;

// Blocks of the eight colours whose channels are 0 or 255: every low-colour
// format a viewer may ask for holds them exactly, so lossless paths compare
// exactly. Neighbouring blocks always differ.
std::uint32_t blockColour(int x, int y) {
  const int i = (x / kBlock + 3 * (y / kBlock)) % 8;
  return (i & 1 ? 0xFF0000u : 0) | (i & 2 ? 0x00FF00u : 0) | (i & 4 ? 0x0000FFu : 0);
}

// A server over a desktop of colour blocks, served on 127.0.0.1.
class BlockServer {
 public:
  explicit BlockServer(std::vector<std::string> options = {}) : port_(spinetest::freeLoopbackPort()) {
    options.insert(options.begin(), {"rfbviewers", "-rfbport", std::to_string(port_)});
    args_ = std::make_unique<spinetest::ArgList>(options);
    int argc = args_->argc();
    screen_ = rfbCreateScreen(&argc, args_->argv.data(), "127.0.0.1", kWidth, kHeight, 8, 1, 4);
    if (screen_ == nullptr) return;
    rfbPixelFormatInfo& f = screen_->pixelFormat;
    screen_->fbDepth = f.depth = 24;
    f.redShift = 16;
    f.greenShift = 8;
    f.blueShift = 0;
    pixels_.resize(std::size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) pixels_[std::size_t(y) * kWidth + x] = blockColour(x, y);
    screen_->fbPixels = reinterpret_cast<std::uint8_t*>(pixels_.data());
    rfbStartServer(screen_);
    // The port asked for may have been taken meanwhile: the library then
    // listens on the next free one.
    port_ = screen_->rfbPort;
    rfbStartEventLoop(screen_, -1, true);
  }
  ~BlockServer() {
    if (screen_ == nullptr) return;
    rfbStopServer(screen_, true);
    rfbDestroyScreen(screen_);
  }
  bool ok() const { return screen_ != nullptr && screen_->listenSocket != INVALID_SOCKET; }
  std::uint16_t port() const { return std::uint16_t(port_); }

 private:
  int port_;
  std::unique_ptr<spinetest::ArgList> args_;
  rfbScreenInfoPtr screen_ = nullptr;
  std::vector<std::uint32_t> pixels_;
};

// Pixels of img (from its top-left corner) that differ from the blocks by more
// than tolerance in a channel; JPEG comparisons leave a margin at block edges.
int mismatches(const v::Image& img, int tolerance, int margin) {
  if (img.width < kWidth || img.height < kHeight) return kWidth * kHeight;
  int bad = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if (x % kBlock < margin || x % kBlock >= kBlock - margin || y % kBlock < margin || y % kBlock >= kBlock - margin)
        continue;
      const std::uint32_t a = img.at(x, y), b = blockColour(x, y);
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int(a >> s & 0xFF) - int(b >> s & 0xFF)) > tolerance) {
          ++bad;
          break;
        }
    }
  return bad;
}

std::string tempFile(const char* stem) {
  return "/tmp/" + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A password file written by TigerVNC's own vncpasswd.
std::string vncpasswdFile(const std::string& password) {
  const std::string file = tempFile("kvrpasswd");
  const int rc = v::run({"sh", "-c", "vncpasswd -f > '" + file + "'"}, 10000, nullptr, {}, password + "\n");
  return rc == 0 ? file : std::string();
}

TEST(Vncsnapshot, RawDesktopWithoutPassword) {
  KVR_REQUIRE_VIEWERS();
  BlockServer server;
  ASSERT_TRUE(server.ok());
  const std::string jpeg = tempFile("kvrsnap") + ".jpg";
  std::string out;
  ASSERT_EQ(v::vncsnapshot(server.port(), jpeg, {"-encodings", "raw"}, {}, 20000, &out), 0) << out;
  const v::Image img = v::readJpeg(jpeg);
  ::unlink(jpeg.c_str());
  ASSERT_EQ(img.width, kWidth);
  ASSERT_EQ(img.height, kHeight);
  EXPECT_EQ(mismatches(img, 48, 4), 0);
}

TEST(Vncsnapshot, PasswordFromVncpasswd) {
  KVR_REQUIRE_VIEWERS();
  BlockServer server({"-passwd", "s3cret"});
  ASSERT_TRUE(server.ok());
  const std::string right = vncpasswdFile("s3cret"), wrong = vncpasswdFile("wrong");
  ASSERT_FALSE(right.empty());
  ASSERT_FALSE(wrong.empty());
  const std::string jpeg = tempFile("kvrsnap") + ".jpg";
  std::string out;
  EXPECT_EQ(v::vncsnapshot(server.port(), jpeg, {"-encodings", "raw"}, right, 20000, &out), 0) << out;
  EXPECT_EQ(mismatches(v::readJpeg(jpeg), 48, 4), 0);
  ::unlink(jpeg.c_str());
  EXPECT_NE(v::vncsnapshot(server.port(), jpeg, {"-encodings", "raw"}, wrong, 20000, &out), 0) << out;
  ::unlink(right.c_str());
  ::unlink(wrong.c_str());
  ::unlink(jpeg.c_str());
}

struct ViewerCase {
  const char* name;
  std::vector<std::string> options;
};

class TigerRaw : public ::testing::TestWithParam<ViewerCase> {};

// Waits until the viewer window shows the desktop exactly (or the time is up).
int settledMismatches(v::TigerViewer& viewer) {
  int bad = kWidth * kHeight;
  spinetest::waitFor([&] { return (bad = mismatches(viewer.screenshot(), 0, 0)) == 0; }, 30s);
  return bad;
}

TEST_P(TigerRaw, ShowsTheDesktopExactly) {
  KVR_REQUIRE_VIEWERS();
  BlockServer server;
  ASSERT_TRUE(server.ok());
  v::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok()) << x.error();
  std::vector<std::string> options = {"-PreferredEncoding=raw", "-AutoSelect=0"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  v::TigerViewer viewer(x, server.port(), options);
  ASSERT_TRUE(viewer.waitForWindow(30000)) << viewer.log();
  EXPECT_EQ(settledMismatches(viewer), 0) << viewer.log();
}

INSTANTIATE_TEST_SUITE_P(
    Colours, TigerRaw,
    ::testing::Values(ViewerCase{"FullColour", {}}, ViewerCase{"LowColour0", {"-FullColor=0", "-LowColorLevel=0"}},
                      ViewerCase{"LowColour1", {"-FullColor=0", "-LowColorLevel=1"}},
                      ViewerCase{"LowColour2", {"-FullColor=0", "-LowColorLevel=2"}}),
    [](const ::testing::TestParamInfo<ViewerCase>& i) { return std::string(i.param.name); });

TEST(TigerAuth, RightPasswordFileShowsTheDesktopWrongOneIsRefused) {
  KVR_REQUIRE_VIEWERS();
  BlockServer server({"-passwd", "s3cret"});
  ASSERT_TRUE(server.ok());
  const std::string right = vncpasswdFile("s3cret"), wrong = vncpasswdFile("nope");
  ASSERT_FALSE(right.empty());
  v::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok()) << x.error();
  {
    v::TigerViewer viewer(x, server.port(), {"-PreferredEncoding=raw", "-AutoSelect=0"}, right);
    ASSERT_TRUE(viewer.waitForWindow(30000)) << viewer.log();
    EXPECT_EQ(settledMismatches(viewer), 0);
  }
  {
    v::TigerViewer viewer(x, server.port(), {"-PreferredEncoding=raw", "-AutoSelect=0"}, wrong);
    // The viewer reports the refusal and leaves on its own.
    EXPECT_TRUE(spinetest::waitFor(
        [&] { return viewer.log().find("password check failed") != std::string::npos || !viewer.running(); }, 30s))
        << viewer.log();
  }
  ::unlink(right.c_str());
  ::unlink(wrong.c_str());
}

}  // namespace
