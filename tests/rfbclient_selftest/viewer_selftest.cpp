// Self-test of the real-viewer harness. No server of ours is needed: a tiny
// scripted peer on loopback answers the viewers with a fixed 64x48 picture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "rfbclient.h"
#include "spine_support.h"
#include "viewers.h"

using namespace kvrtest;
using namespace std::chrono_literals;
using rfb::Bytes;
using rfb::PixelFormat;
using rfb::Writer;

namespace {

// The picture is small but large enough to give each colour a block of 32x24 pixels, and these two
// sizes also go into the peer's ServerInit and its frames.
constexpr int W = 64, H = 48;

// One colour per quadrant, as 0xRRGGBB: (0,0) is red, (63,0) green, (0,47) blue and (63,47) white.
// A swapped channel or a flipped axis therefore changes what a test sees.
uint32_t pattern(int x, int y) {
  if (y < H / 2) return x < W / 2 ? 0xFF0000 : 0x00FF00;
  return x < W / 2 ? 0x0000FF : 0xFFFFFF;
}

// Serves one viewer connection: 3.3 or 3.8 handshake with VNC authentication, then a
// full raw frame for every update request, in whatever format the viewer set.
class ScriptedPeer {
 public:
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back for port().
  // The socket already listens when the thread starts, so a viewer may connect as soon as the
  // constructor returns.
  explicit ScriptedPeer(std::string password) : password_(std::move(password)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, then the shutdown wakes a poll on the listening socket,
  // and the descriptor is closed only after the join, when serve() can no longer use it.
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  bool authenticated() const { return authed_; }
  // Returns a copy made under the lock, because the serving thread may append while the test
  // searches the list.
  std::vector<uint32_t> keys() {
    std::lock_guard<std::mutex> lk(mu_);
    return keys_;
  }
  std::string cutText() {
    std::lock_guard<std::mutex> lk(mu_);
    return cut_;
  }

 private:
  void serve() {
    pollfd p{lfd_, POLLIN, 0};
    // Waits up to 300 x 100 ms = 30 s for a viewer and looks at stop_ between the polls.
    for (int i = 0; i < 300 && !stop_; ++i) {
      if (::poll(&p, 1, 100) > 0) break;
    }
    // The destructor's shutdown also ends the poll above, so stop_ is tested before a connection
    // is accepted.
    if (stop_) return;
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    rfb::Socket s(fd, 200);
    try {
      // The viewer answers each step within this (a loaded machine may be slow).
      s.setTimeoutMs(20000);
      s.write(Writer().text("RFB 003.008\n").data());
      Bytes v = s.read(12);
      // Bytes 8 to 10 are the minor version's digits. "003.003" has '0' and '3' at 9 and 10 and
      // takes the old path; "003.010" has '1' at 9 and does not.
      const bool v33 = v[10] < '7' && v[9] == '0';  // "RFB 003.003" to "RFB 003.006"
      if (v33) {
        // In 3.3 the server dictates the security type as a 32-bit word. Later versions get a
        // list, here one entry with type 2, and the viewer must answer with its choice.
        s.write(Writer().u32(2).data());
      } else {
        s.write(Bytes{1, 2});
        if (s.u8() != 2) return;
      }
      uint8_t challenge[16];
      // A fixed challenge (11, 48, 85, ..., cut to 8 bits) keeps the expected response the same in
      // each run for a given password.
      for (int i = 0; i < 16; ++i) challenge[i] = uint8_t(i * 37 + 11);
      s.write(challenge, 16);
      Bytes resp = s.read(16);
      auto want = rfb::vncAuthResponse(password_, challenge);
      // Stored before the result is sent, so a test that has seen the viewer's window can rely on
      // authenticated().
      authed_ = std::memcmp(resp.data(), want.data(), 16) == 0;
      s.write(Writer().u32(authed_ ? 0 : 1).data());
      if (!authed_) return;
      s.u8();  // ClientInit
      PixelFormat pf = PixelFormat::rgb888();
      s.write(Writer().u16(W).u16(H).format(pf).u32(8).text("selftest").data());
      while (!stop_) {
        // The short timeout covers only the wait for a message type, so stop_ is seen about every
        // 100 ms. Once a type has arrived, the rest of the message gets the long limit.
        s.setTimeoutMs(100);
        uint8_t type;
        try {
          type = s.u8();
        } catch (const rfb::Timeout&) {
          continue;
        }
        s.setTimeoutMs(20000);
        switch (type) {
          case 0: {
            // Three bytes of padding come before the 16-byte pixel format, hence 19 bytes and the
            // offset of 3. Later frames use the new format.
            Bytes b = s.read(19);
            pf = PixelFormat::fromWire(b.data() + 3);
            break;
          }
          case 2: {
            s.skip(1);
            // The list of encodings, 4 bytes each, is read past and not kept, since the peer sends
            // Raw whatever the viewer prefers.
            s.skip(size_t(s.u16()) * 4);
            break;
          }
          case 3: {
            // The incremental flag and the requested rectangle are dropped: each request gets all
            // 64 x 48 = 3072 pixels, even when nothing has changed.
            s.skip(9);
            Writer u;
            u.u8(0).pad(1).u16(1).rect(0, 0, W, H, rfb::enc::Raw);
            for (int y = 0; y < H; ++y)
              for (int x = 0; x < W; ++x) {
                const uint32_t c = pattern(x, y);
                u.pixel(pf, pf.fromRgb(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)));
              }
            s.write(u.data());
            break;
          }
          case 4: {
            Bytes b = s.read(7);
            std::lock_guard<std::mutex> lk(mu_);
            // Byte 0 is the down flag, so only presses are recorded; the key symbol is the
            // big-endian word at offset 3.
            if (b[0]) keys_.push_back(rfb::be32(b.data() + 3));
            break;
          }
          case 5:
            s.skip(5);
            break;
          case 6: {
            s.skip(3);
            Bytes t = s.read(s.u32());
            std::lock_guard<std::mutex> lk(mu_);
            // A new text replaces the last one, so cutText() gives the latest and not a history.
            cut_.assign(t.begin(), t.end());
            break;
          }
          case 150:
            s.skip(9);
            break;
          case 248: {
            // Seven bytes and a length byte come before the payload. The message has to be
            // consumed in full, or the next type byte would be read from its middle.
            s.skip(7);
            s.skip(s.u8());
            break;
          }
          default:
            // The length of an unknown message can't be known, so reading on in step is impossible
            // and the connection ends.
            return;
        }
      }
    } catch (const rfb::ProtocolError&) {
    }
  }

  std::string password_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // Both flags are shared between the threads without mu_, hence atomic; mu_ guards keys_ and
  // cut_.
  std::atomic<bool> stop_{false}, authed_{false};
  std::mutex mu_;
  std::vector<uint32_t> keys_;
  std::string cut_;
};

// A file name under /tmp that is removed again, also when the test fails.
struct TempFile {
  // Only builds the name. The process id keeps parallel runs apart, the tag keeps the files of one
  // run apart.
  explicit TempFile(const char* tag) : path("/tmp/kvr-selftest-" + std::to_string(getpid()) + "-" + tag) {}
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

TEST(ViewerHarness, XvfbStartsOnAFreeDisplayAndShowsItsRootWindow) {
  KVR_REQUIRE_VIEWERS();
  // Both servers run at once, so the second must find a display the first has not taken.
  viewers::Xvfb a(320, 200), b(160, 100);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a.display(), b.display());
  viewers::Image img = a.screenshot();
  EXPECT_EQ(img.width, 320);
  EXPECT_EQ(img.height, 200);
  EXPECT_EQ(b.screenshot().width, 160);
}

TEST(ViewerHarness, TigerVncViewerShowsThePictureAndSendsInput) {
  KVR_REQUIRE_VIEWERS();
  viewers::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  // Declared before the viewer, so that the viewer is destroyed first and the peer's thread is
  // joined after it.
  ScriptedPeer peer("s3cret");
  TempFile pw("passwd");
  ASSERT_TRUE(viewers::writeViewerPasswordFile(pw.path, "s3cret"));
  viewers::TigerViewer v(x, peer.port(), {"-PreferredEncoding=raw", "-AutoSelect=0", "-FullColor=1"}, pw.path);
  ASSERT_TRUE(v.waitForWindow(30000)) << v.log();
  EXPECT_TRUE(peer.authenticated());
  // The first frame may still be on its way: look again for a bounded time.
  viewers::Image img;
  // The result is not checked: on a timeout the assertions below show what is wrong with the last
  // image. White at the far corner means the frame has arrived to its last pixel.
  spinetest::waitFor(
      [&] {
        img = v.screenshot();
        return img.width >= W && img.height >= H && img.at(W - 1, H - 1) == 0xFFFFFF && img.at(0, 0) == 0xFF0000;
      },
      30s);
  ASSERT_GE(img.width, W);
  ASSERT_GE(img.height, H);
  // Steps of 7 give columns 0 to 63 and rows 0 to 42, 70 samples that touch all four quadrants.
  for (int y = 0; y < H; y += 7)
    for (int x2 = 0; x2 < W; x2 += 7) EXPECT_EQ(img.at(x2, y), pattern(x2, y)) << x2 << "," << y;

  EXPECT_TRUE(v.key("a"));
  EXPECT_TRUE(spinetest::waitFor(
      [&] {
        // The key symbol of a Latin letter equals its character code, so 'a' arrives as 97. The
        // list is searched because other keys may be in it too.
        const std::vector<uint32_t> keys = peer.keys();
        return std::find(keys.begin(), keys.end(), uint32_t('a')) != keys.end();
      },
      30s));

  ASSERT_TRUE(viewers::setClipboard(x, "from the clipboard"));
  EXPECT_EQ(viewers::clipboard(x), "from the clipboard");
  v.click(10, 10);  // the viewer sends the clipboard when it gains focus or sees it change
  std::string cut;
  // The predicate stores what it reads, so after a timeout cut is empty and the comparison below
  // fails.
  spinetest::waitFor([&] { return !(cut = peer.cutText()).empty(); }, 30s);
  EXPECT_EQ(cut, "from the clipboard");
  viewers::clearClipboardOwner();
}

TEST(ViewerHarness, VncsnapshotWritesTheFrameToAJpeg) {
  KVR_REQUIRE_VIEWERS();
  ScriptedPeer peer("pw");
  TempFile pw("snap-passwd"), out("snap.jpg");
  ASSERT_TRUE(viewers::writeViewerPasswordFile(pw.path, "pw"));
  std::string log;
  int rc = viewers::vncsnapshot(peer.port(), out.path, {"-encodings", "raw"}, pw.path, 20000, &log);
  ASSERT_EQ(rc, 0) << log;
  viewers::Image img = viewers::readJpeg(out.path);
  ASSERT_EQ(img.width, W) << log;
  ASSERT_EQ(img.height, H);
  viewers::Image want;
  want.width = W, want.height = H;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) want.rgb.push_back(pattern(x, y));
  EXPECT_LE(viewers::maxChannelDiff(img, want), 40);  // JPEG edges between the blocks of colour
  // Point (10,10) lies in the red block, 22 columns and 14 rows from its inner edges. Images of
  // one pixel let the same comparison serve for a single point.
  EXPECT_LE(viewers::maxChannelDiff(viewers::Image{1, 1, {img.at(10, 10)}}, viewers::Image{1, 1, {pattern(10, 10)}}),
            4);  // inside a block of one colour the JPEG is all but exact
}

}  // namespace
