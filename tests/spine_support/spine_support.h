// Helpers for tests of the display server and the RFB library.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace spinetest {

// A program's argument vector as main gets it, plus the writable copies of
// the same size that main hands the application.
struct ArgList {
  std::vector<std::string> text;
  std::vector<char*> argv;
  std::vector<std::vector<char>> buffers;
  std::vector<char*> copies;
  explicit ArgList(std::vector<std::string> args) : text(std::move(args)) {
    std::size_t longest = 0;
    for (auto& s : text) longest = longest < s.size() ? s.size() : longest;
    for (auto& s : text) {
      argv.push_back(s.data());
      buffers.emplace_back(longest + 1, '\0');
    }
    for (auto& b : buffers) copies.push_back(b.data());
    argv.push_back(nullptr);
  }
  int argc() const { return int(text.size()); }
};

// Redirects descriptor 1 (and std::cout) into a temporary file while alive.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text() const;  // everything written so far

 private:
  int saved_ = -1;
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
int freeLoopbackPort();
// A port p such that p .. p+count-1 (count at most 256) are all free on
// 127.0.0.1 now and are handed to no other test process that asks here while
// this one runs.
int freeLoopbackPortRange(int count);
// Connects to 127.0.0.1:port; true when the connection was accepted.
bool canConnect(int port);
// The local address (host byte order) of the socket listening on TCP `port`,
// read from /proc/net/tcp; -1 when no listener is found.
long long listenAddressOfPort(int port);

// The TCP port a server's log says it listens on ("Autoprobing selected TCP
// port N" or "Listening for VNC connections on TCP port N"); -1 while the log
// names none. A port chosen free beforehand may be taken by another process
// by the time the server binds it, and the server then moves on to the next.
int reportedPort(const std::string& log);

// Polls pred every 10 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

std::string readFile(const std::string& path);
std::string tempPath(const std::string& tag);

// A child process with a pipe to its standard input and both output streams
// in one file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logPath);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void write(const std::string& text);
  void closeInput();
  // Exit status (WEXITSTATUS), or -1 when it did not exit within `limit` or
  // died by a signal.
  int wait(std::chrono::milliseconds limit);
  std::string output() const { return readFile(log_); }
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string log_;
  bool reaped_ = false;
};

// Waits for a process that is a child (or, under a subreaper, an orphaned
// descendant) of this one; as Child::wait.
int waitPid(pid_t pid, std::chrono::milliseconds limit);

}  // namespace spinetest
