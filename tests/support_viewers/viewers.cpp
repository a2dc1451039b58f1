/*
 * Runs real X and VNC programs as child processes and turns what they show or print into values a
 * test can compare. Children start in Process::spawn(), each in a process group of its own, so
 * stop() can end their helpers as well; run() wraps start, wait and cleanup for short-lived tools.
 * An Xvfb has to be up before a viewer or the clipboard functions can use its display, and a
 * TigerViewer takes input only after waitForWindow() has found its window. Screenshots and JPEG
 * files both become 0xRRGGBB pixels, so maxChannelDiff() can compare them directly.
 */
#include "viewers.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "vnc_des.h"

namespace kvrtest::viewers {

namespace {

using Clock = std::chrono::steady_clock;

// Looks for an executable the way execvp would, without starting it. Empty PATH entries are
// skipped.
bool inPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// The process id keeps parallel test programs apart and the atomic counter keeps threads apart.
// Only a name is made; the file does not exist yet.
std::string tempName(const std::string& tag) {
  static std::atomic<int> n{0};
  return "/tmp/kvr-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How long one run of xdotool or xclip may take before it counts as hung (a
// loaded machine can take seconds to start a process).
constexpr int kToolMs = 15000;

}  // namespace

bool toolsAvailable(std::string* why) {
  for (const char* t : {"Xvfb", "xtigervncviewer", "vncsnapshot", "xdotool", "xclip"})
    if (!inPath(t)) {
      if (why) *why = std::string(t) + " is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
  return true;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first, or nothing would be left to stop it. Clearing o.pid_
    // below keeps the moved-from object from killing the group it gave away.
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process Process::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                       const std::string& logFile, int keepFd, int keepAs) {
  Process p;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both set the group, because either may run first and stop() needs the group
    // to exist.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // dup2 gives the child the descriptor under the number its command line names; the copy stays
    // open across exec.
    if (keepFd >= 0 && keepAs >= 0) dup2(keepFd, keepAs);
    for (const auto& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    execvp(args[0], args.data());
    // Reached only when exec fails; 127 is what a shell returns for a command not found. _exit
    // skips the exit handlers and buffered output inherited from the parent.
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  p.pid_ = pid;
  return p;
}

// More than a query: it reaps an ended child and stores its status. Death by a signal is reported
// as in a shell, so SIGTERM (15) gives 143.
bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    kill(-pid_, SIGKILL);  // whatever it left in its group
    // Forgetting the id keeps a later stop() from signalling an unrelated process that got the
    // same number.
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns -1 when time runs out and leaves the child running. A child that has already ended gives
// its status even with ms at 0.
int Process::wait(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    sleepMs(10);
  }
  return status_;
}

void Process::stop() {
  if (pid_ <= 0) return;
  // The negative id addresses the whole group. It gets two seconds to end by itself before
  // SIGKILL, and the waitpid() after that keeps a zombie from staying behind.
  kill(-pid_, SIGTERM);
  if (wait(2000) == -1 && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int run(const std::vector<std::string>& argv, int timeoutMs, std::string* out,
        const std::vector<std::string>& extraEnv, const std::string& input) {
  const std::string log = tempName("run");
  std::string inFile;
  Process p;
  if (!input.empty()) {
    inFile = tempName("in");
    std::ofstream(inFile, std::ios::binary) << input;
    // The shell only redirects stdin. The program arrives as $0 and its arguments as "$@", so they
    // are not parsed again, and exec makes the tool take over the process we wait for.
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + inFile};
    sh.insert(sh.end(), argv.begin(), argv.end());
    p = Process::spawn(sh, extraEnv, log);
  } else {
    p = Process::spawn(argv, extraEnv, log);
  }
  int rc = p.wait(timeoutMs);
  // Ends a tool that ran out of time before its output is read. The result is then -1, and out
  // holds what was written until that point, stdout and stderr together.
  p.stop();
  if (out) {
    std::ifstream f(log, std::ios::binary);
    *out = std::string(std::istreambuf_iterator<char>(f), {});
  }
  unlink(log.c_str());
  if (!inFile.empty()) unlink(inFile.c_str());
  return rc;
}

Xvfb::Xvfb(int width, int height, int depth, int timeoutMs) {
  if (!inPath("Xvfb")) {
    error_ = "Xvfb is not installed";
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // Xvfb picks a free display itself and writes its number to descriptor 3, the pipe's write end,
  // so parallel tests need not agree on numbers.
  proc_ = Process::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {},
                         "/dev/null", fds[1], 3);
  // With our copy closed, the read below sees end of file if Xvfb dies, instead of waiting for the
  // deadline.
  close(fds[1]);
  std::string num;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    pollfd pf{fds[0], POLLIN, 0};
    // The time left is worked out anew for each byte, so the timeout covers the whole number.
    // "99\n" gives display ":99".
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&pf, 1, left > 0 ? left : 0) <= 0) break;
    char c;
    ssize_t r = ::read(fds[0], &c, 1);
    if (r <= 0) break;
    if (c == '\n') break;
    num += c;
  }
  close(fds[0]);
  if (num.empty()) {
    error_ = "Xvfb did not report a display number";
    proc_.stop();
    return;
  }
  display_ = ":" + num;
}

// Window 0 means the root window. A display that cannot be opened or a window that is not viewable
// gives the image back as constructed.
Image Xvfb::screenshot(unsigned long window) const {
  Image img;
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return img;
  Window w = window ? window : DefaultRootWindow(d);
  XWindowAttributes a;
  // XGetImage on an unmapped window raises an X error, and Xlib's default handler would end the
  // test program.
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
    XImage* xi = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (xi) {
      img.width = a.width;
      img.height = a.height;
      img.rgb.resize(size_t(a.width) * a.height);
      // Scales a channel of any width to 0..255. With mask 0xF800 the shift is 11 and the maximum
      // 31, so 31 becomes 255 and 16 becomes 131. A zero mask returns early because counting its
      // trailing zeros is undefined.
      auto chan = [](unsigned long px, unsigned long mask) -> uint32_t {
        if (!mask) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return uint32_t(((px & mask) >> shift) * 255 / max);
      };
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
          unsigned long px = XGetPixel(xi, x, y);
          img.rgb[size_t(y) * a.width + x] =
              chan(px, xi->red_mask) << 16 | chan(px, xi->green_mask) << 8 | chan(px, xi->blue_mask);
        }
      XDestroyImage(xi);
    }
  }
  XCloseDisplay(d);
  return img;
}

TigerViewer::TigerViewer(const Xvfb& x, uint16_t port, const std::vector<std::string>& options,
                         const std::string& passwordFile)
    : x_(x), logFile_(tempName("tigervnc") + ".log") {
  std::vector<std::string> argv = {"xtigervncviewer", "-display", x.display()};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!passwordFile.empty()) argv.insert(argv.end(), {"-passwd", passwordFile});
  argv.push_back("127.0.0.1::" + std::to_string(port));
  proc_ = Process::spawn(argv, {x.env()}, logFile_);
}

// The log file goes with the object, so read log() before that.
TigerViewer::~TigerViewer() {
  proc_.stop();
  unlink(logFile_.c_str());
}

std::string TigerViewer::log() const {
  std::ifstream f(logFile_);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives up early when the viewer exits. The title must end in "TigerVNC", and the first match
// becomes window_. A single xdotool run may take up to kToolMs, so the call can last longer than
// ms.
bool TigerViewer::waitForWindow(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline && proc_.running()) {
    std::string out;
    if (run({"xdotool", "search", "--onlyvisible", "--name", "TigerVNC$"}, kToolMs, &out, {x_.env()}) == 0) {
      std::stringstream ss(out);
      unsigned long id = 0;
      if (ss >> id && id) {
        window_ = id;
        return true;
      }
    }
    sleepMs(100);
  }
  return false;
}

bool TigerViewer::xdotool(std::vector<std::string> args) {
  // There is no window to address until waitForWindow() has succeeded.
  if (!window_) return false;
  args.insert(args.begin(), "xdotool");
  return run(args, kToolMs, nullptr, {x_.env()}) == 0;
}

// Keys go through XTEST to the focused window: the viewer ignores the
// synthetic events that "xdotool key --window" would send.
bool TigerViewer::focus() { return xdotool({"windowfocus", "--sync", std::to_string(window_)}); }

bool TigerViewer::key(const std::string& keysym) { return focus() && xdotool({"key", keysym}); }

bool TigerViewer::type(const std::string& text) { return focus() && xdotool({"type", "--delay", "20", text}); }

// Coordinates count from the viewer window's corner, not the screen's.
bool TigerViewer::move(int x, int y) {
  return xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(x), std::to_string(y)});
}

bool TigerViewer::click(int x, int y, int button) {
  return move(x, y) && xdotool({"click", std::to_string(button)});
}

// A failed search gives an empty list, just like a search without matches.
std::vector<unsigned long> TigerViewer::visibleWindows() const {
  std::string out;
  std::vector<unsigned long> ids;
  if (run({"xdotool", "search", "--onlyvisible", "--name", ""}, kToolMs, &out, {x_.env()}) != 0) return ids;
  std::stringstream ss(out);
  unsigned long id;
  while (ss >> id) ids.push_back(id);
  return ids;
}

// Uses the viewer's F8 menu as a marker: X delivers events in order, so once the menu shows, the
// input sent before it has reached the viewer. The menu is then closed again. Both waits share one
// deadline, and a false result can leave the menu open.
bool TigerViewer::drainInput(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  // The root window and the viewer's own are visible all along; the menu is
  // the one that comes on top of them.
  const std::vector<unsigned long> before = visibleWindows();
  auto menuShown = [&] {
    for (unsigned long id : visibleWindows())
      if (std::find(before.begin(), before.end(), id) == before.end()) return true;
    return false;
  };
  if (!key("F8")) return false;
  bool shown = false;
  while (!(shown = menuShown()) && Clock::now() < deadline) sleepMs(50);
  if (!shown) return false;
  // Sent without focus(), so the key goes where the focus is now and not back to the main window.
  if (!xdotool({"key", "Escape"})) return false;
  while (menuShown()) {
    if (Clock::now() >= deadline) return false;
    sleepMs(50);
  }
  return true;
}

namespace {
// Guards gClipOwner. An X selection lives only as long as the client that owns it, so the xclip
// process has to be kept after setClipboard() returns.
std::mutex gClipMu;
std::unique_ptr<Process> gClipOwner;
}  // namespace

bool setClipboard(const Xvfb& x, const std::string& text) {
  std::lock_guard<std::mutex> lk(gClipMu);
  gClipOwner.reset();
  const std::string file = tempName("clip");
  // The temporary stream closes at the end of the statement, so the text is fully written before
  // the shell opens the file.
  std::ofstream(file, std::ios::binary) << text;
  // -quiet keeps xclip in the foreground, so we own (and can end) it.
  gClipOwner = std::make_unique<Process>(Process::spawn(
      {"/bin/sh", "-c", "exec xclip -quiet -selection clipboard -i < '" + file + "'"}, {x.env()}));
  // Ready once another client reads the same text back.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  bool ok = false;
  while (Clock::now() < deadline) {
    std::string out;
    if (run({"xclip", "-o", "-selection", "clipboard"}, kToolMs, &out, {x.env()}) == 0 && out == text) {
      ok = true;
      break;
    }
    sleepMs(50);
  }
  unlink(file.c_str());
  return ok;
}

// A failed or timed-out read and an empty clipboard both give an empty string.
std::string clipboard(const Xvfb& x, int timeoutMs) {
  std::string out;
  if (run({"xclip", "-o", "-selection", "clipboard"}, timeoutMs, &out, {x.env()}) != 0) return {};
  return out;
}

void clearClipboardOwner() {
  std::lock_guard<std::mutex> lk(gClipMu);
  gClipOwner.reset();
}

// Returns the tool's exit status, or -1 when it ran out of time.
int vncsnapshot(uint16_t port, const std::string& outFile, const std::vector<std::string>& options,
                const std::string& passwordFile, int timeoutMs, std::string* out) {
  std::vector<std::string> argv = {"vncsnapshot", "-quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!passwordFile.empty()) argv.insert(argv.end(), {"-passwd", passwordFile});
  argv.push_back("127.0.0.1::" + std::to_string(port));  // "::" takes a port, ":" a display number
  argv.push_back(outFile);
  return run(argv, timeoutMs, out);
}

Image readJpeg(const std::string& file) {
  Image img;
  std::ifstream f(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string data((std::istreambuf_iterator<char>(f)), {});
  if (data.empty()) return img;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  // The header is read first because its size decides how large the pixel buffer must be.
  if (tjDecompressHeader3(tj, p, data.size(), &w, &h, &sub, &cs) == 0) {
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    // Pitch 0 means rows without padding, which the i * 3 indexing below relies on. Bytes 255,
    // 128, 0 become 0xFF8000.
    if (tjDecompress2(tj, p, data.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) {
      img.width = w;
      img.height = h;
      img.rgb.resize(size_t(w) * h);
      for (size_t i = 0; i < img.rgb.size(); ++i)
        img.rgb[i] = uint32_t(rgb[i * 3]) << 16 | uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
    }
  }
  tjDestroy(tj);
  return img;
}

bool writeViewerPasswordFile(const std::string& file, const std::string& password) {
  auto block = rfb::vncViewerPasswordFile(password);
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(block.data()), block.size());
  // Closed before the result is taken, so an error while flushing counts as a failure too.
  f.close();
  chmod(file.c_str(), 0600);
  return bool(f);
}

// The largest difference in any one channel: 0x102030 against 0x102733 gives 7, from green.
// Different sizes give -1. Two empty images give 0, so check first that an image was loaded.
int maxChannelDiff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i)
    for (int s = 0; s < 24; s += 8) {
      int d = std::abs(int((a.rgb[i] >> s) & 0xFF) - int((b.rgb[i] >> s) & 0xFF));
      if (d > worst) worst = d;
    }
  return worst;
}

}  // namespace kvrtest::viewers
