// Real VNC viewers as test peers: an Xvfb display of its own, TigerVNC's
// xtigervncviewer inside it (screenshots through XGetImage, input through
// xdotool, the clipboard through xclip) and vncsnapshot writing a JPEG.
// Every process is started in its own process group, waited for with a bound,
// and killed (group-wide) when its owner goes out of scope.
//
// Usage in a server test:
//   kvrtest::viewers::Xvfb x(1024, 768);
//   ASSERT_TRUE(x.ok()) << x.error();
//   kvrtest::viewers::TigerViewer v(x, port, {"-PreferredEncoding=raw", "-AutoSelect=0"});
//   ASSERT_TRUE(v.waitForWindow(10000)) << v.log();
//   auto img = v.screenshot();                 // the viewer window, 0x00RRGGBB
//   v.type("hello"); v.click(10, 10);          // arrive at the server as events
//   kvrtest::viewers::setClipboard(x, "text"); // the viewer sends ClientCutText
//   int rc = kvrtest::viewers::vncsnapshot(port, "/tmp/snap.jpg", {"-encodings", "raw"});
//   auto snap = kvrtest::viewers::readJpeg("/tmp/snap.jpg");
// A test that needs these tools calls KVR_REQUIRE_VIEWERS() first.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvrtest::viewers {

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB, row after row
  uint32_t at(int x, int y) const { return rgb[size_t(y) * width + x]; }
  bool empty() const { return rgb.empty(); }
};

// True when Xvfb, xtigervncviewer, vncsnapshot, xdotool and xclip are installed.
bool toolsAvailable(std::string* why = nullptr);

// A child process in its own process group; stopped (TERM, then KILL) by
// stop() or the destructor.
class Process {
 public:
  Process() = default;
  // argv[0] is looked up in PATH; extraEnv entries are "NAME=value".
  static Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                       const std::string& logFile = "/dev/null", int keepFd = -1, int keepAs = -1);
  ~Process() { stop(); }
  Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Exit status when it ended within ms, else -1 (it keeps running).
  int wait(int ms);
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs argv to its end within timeoutMs (killed otherwise: result -1); output
// (stdout and stderr) into *out when given.
int run(const std::vector<std::string>& argv, int timeoutMs, std::string* out = nullptr,
        const std::vector<std::string>& extraEnv = {}, const std::string& input = {});

// A private X display (Xvfb picks a free number itself through -displayfd).
class Xvfb {
 public:
  explicit Xvfb(int width = 1024, int height = 768, int depth = 24, int timeoutMs = 30000);
  ~Xvfb() = default;
  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"
  std::string env() const { return "DISPLAY=" + display_; }
  // The window's (0: the root window's) pixels.
  Image screenshot(unsigned long window = 0) const;

 private:
  Process proc_;
  std::string display_, error_;
};

// xtigervncviewer connected to 127.0.0.1:port inside `x`.
class TigerViewer {
 public:
  TigerViewer(const Xvfb& x, uint16_t port, const std::vector<std::string>& options = {},
              const std::string& passwordFile = {});
  ~TigerViewer();
  TigerViewer(const TigerViewer&) = delete;
  TigerViewer& operator=(const TigerViewer&) = delete;
  // Waits for the viewer's visible window (its title ends in "TigerVNC").
  bool waitForWindow(int ms);
  unsigned long window() const { return window_; }
  bool running() { return proc_.running(); }
  int wait(int ms) { return proc_.wait(ms); }
  void stop() { proc_.stop(); }
  std::string log() const;
  Image screenshot() const { return x_.screenshot(window_); }
  // Input through xdotool, aimed at the viewer window.
  bool key(const std::string& keysym);  // e.g. "Return", "ctrl+c"
  bool type(const std::string& text);
  bool move(int x, int y);              // relative to the window
  bool click(int x, int y, int button = 1);
  // Returns once the viewer has handled every input given to it before: the
  // viewer takes its X events in order, so when the popup menu that F8 asks
  // for is on the screen, everything typed or moved earlier has been handled
  // (and sent). The menu is closed again before it returns.
  bool drainInput(int ms);

 private:
  std::vector<unsigned long> visibleWindows() const;
  bool xdotool(std::vector<std::string> args);
  bool focus();
  const Xvfb& x_;
  Process proc_;
  std::string logFile_;
  unsigned long window_ = 0;
};

// The clipboard of the display (CLIPBOARD selection); setClipboard keeps an
// xclip owning the selection until clearClipboardOwner() or the next call.
bool setClipboard(const Xvfb& x, const std::string& text);
std::string clipboard(const Xvfb& x, int timeoutMs = 3000);
void clearClipboardOwner();

// vncsnapshot against 127.0.0.1:port writing a JPEG; exit status, -1 on a time-out.
int vncsnapshot(uint16_t port, const std::string& outFile, const std::vector<std::string>& options = {},
                const std::string& passwordFile = {}, int timeoutMs = 20000, std::string* out = nullptr);
Image readJpeg(const std::string& file);

// The 8-byte password file the viewers read with -passwd.
bool writeViewerPasswordFile(const std::string& file, const std::string& password);

// Largest per-channel difference of two images of the same size (-1: sizes differ).
int maxChannelDiff(const Image& a, const Image& b);

}  // namespace kvrtest::viewers

#define KVR_REQUIRE_VIEWERS()                                                \
  do {                                                                       \
    std::string kvr_why_;                                                    \
    if (!::kvrtest::viewers::toolsAvailable(&kvr_why_)) GTEST_SKIP() << kvr_why_; \
  } while (0)
