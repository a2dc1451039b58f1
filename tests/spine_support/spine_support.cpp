/*
 * Gives tests temporary files, captured standard output, loopback ports, child processes and waits
 * with a limit. The waits for a child's exit or output go through waitFor, which polls a
 * predicate. A Child writes both output streams to its log file, and each look at the output reads
 * that file afresh. The port searches test a port by binding to it, and a range is also reserved
 * through a lock file that lasts as long as the process. Usual order for a child: write,
 * closeInput, wait; the destructor kills what still runs.
 */
#include "spine_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace spinetest {

// Builds a name such as /tmp/spine-stdout-1234-0 without creating the file. The process id
// separates processes, the atomic counter separates calls within one.
std::string tempPath(const std::string& tag) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  std::ostringstream p;
  p << (dir ? dir : "/tmp") << "/spine-" << tag << "-" << ::getpid() << "-" << counter++;
  return p.str();
}

// A file that can't be opened gives an empty string, so a log may be polled before it exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

StdoutCapture::StdoutCapture() : path_(tempPath("stdout")) {
  // Text buffered earlier belongs to the real output, so both buffers are emptied before
  // descriptor 1 changes.
  std::cout.flush();
  std::fflush(stdout);
  saved_ = ::dup(1);
  const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  // Flushed while descriptor 1 still leads to the file, so the last captured text does not leak
  // into the real output.
  std::cout.flush();
  std::fflush(stdout);
  // Failure messages written while captured would be lost: replay the capture.
  const bool replay = ::testing::Test::HasFailure();
  const std::string captured = replay ? readFile(path_) : std::string();
  ::dup2(saved_, 1);
  // Comes after descriptor 1 is restored, or the replay would go into the file that is about to be
  // removed.
  if (replay) std::cout << "---- captured standard output ----\n" << captured << "---- end ----" << std::endl;
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StdoutCapture::text() const {
  // Text still in the buffers is not in the file yet.
  std::cout.flush();
  std::fflush(stdout);
  return readFile(path_);
}

namespace {
// Returns a bound socket that does not listen and that the caller must close, or -1 when the bind
// fails. Port 0 leaves the choice to the kernel.
int bindLoopback(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}
}  // namespace

int freeLoopbackPort() {
  const int s = bindLoopback(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

namespace {
// Ranges are handed out from blocks of kBlockPorts ports below the kernel's
// ephemeral ports, so only other callers of freeLoopbackPortRange bind there.
constexpr int kFirstBlockPort = 20000, kBlockPorts = 256, kBlocks = 40;

// True when p .. p+count-1 are all free on 127.0.0.1 now.
bool rangeFree(int p, int count) {
  std::vector<int> held;
  bool ok = true;
  // The sockets are held until the loop ends, so all the ports are free at the same moment and not
  // just one after another. The first port taken stops the search.
  for (int i = 0; i < count && ok; ++i) {
    const int s = bindLoopback(p + i);
    if (s < 0) ok = false;
    else held.push_back(s);
  }
  for (int s : held) ::close(s);
  return ok;
}
}  // namespace

int freeLoopbackPortRange(int count) {
  // A range has to fit into one block of 256 ports.
  if (count <= 0 || count > kBlockPorts) return -1;
  std::mt19937 rng(std::random_device{}());
  // A block is this process's once it holds the block's lock file: the lock
  // stays until the process ends, so two test processes running at once
  // never get overlapping ranges (a range only checked free could be taken
  // by the other between the check and the bind).
  std::vector<int> blocks(kBlocks);
  for (int i = 0; i < kBlocks; ++i) blocks[std::size_t(i)] = i;
  // A random order keeps processes that start together from all trying the same block first.
  std::shuffle(blocks.begin(), blocks.end(), rng);
  const char* dir = std::getenv("TMPDIR");
  for (int block : blocks) {
    const std::string lock = std::string(dir ? dir : "/tmp") + "/spine-port-block-" + std::to_string(block) + ".lock";
    // The lock belongs to this open of the file, so a second call in the same process can't lock
    // the block again and moves to another one. O_CLOEXEC keeps programs started later from
    // inheriting the descriptor and holding the lock on.
    const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const int first = kFirstBlockPort + block * kBlockPorts;
    // Tries ranges side by side within the block. With count 100 the first block offers 20000 and
    // 20100; 20200 would run past its last port, 20255.
    for (int p = first; p + count <= first + kBlockPorts; p += count)
      if (rangeFree(p, count)) return p;  // fd stays open: the block stays ours
    ::close(fd);
  }
  // Every block taken: fall back to a range that is merely free now.
  std::uniform_int_distribution<int> base(kFirstBlockPort, kFirstBlockPort + kBlocks * kBlockPorts - count);
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The highest start is 30240 - count, so the last port is at most 30239: with count 10, 30230
    // to 30239.
    const int p = base(rng);
    if (rangeFree(p, count)) return p;
  }
  return -1;
}

bool canConnect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  // The kernel completes the connection for a listening socket before the server accepts it, so
  // the server may see a connection that closes at once.
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

long long listenAddressOfPort(int port) {
  // This table holds IPv4 sockets only, so a listener on IPv6 alone gives -1.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned slot, addr, lport, raddr, rport, state;
    if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &addr, &lport, &raddr, &rport, &state) == 6 &&
        int(lport) == port && state == 0x0A)
      return (long long)ntohl(addr);  // the file shows the address as a host-order word of network bytes
  }
  return -1;
}

int reportedPort(const std::string& log) {
  for (const char* key : {"Autoprobing selected TCP port ", "Listening for VNC connections on TCP port "}) {
    const auto at = log.find(key);
    if (at == std::string::npos) continue;
    const char* digits = log.c_str() + at + std::strlen(key);
    char* end = nullptr;
    const long port = std::strtol(digits, &end, 10);
    // The number counts only with its newline after it: a log caught half-written at "590" must
    // not pass for port 590 when 5901 is on its way.
    if (end != digits && *end == '\n' && port > 0 && port < 65536) return int(port);
  }
  return -1;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so the predicate runs at least once even with a limit of 0. The
    // limit does not interrupt a slow predicate.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Child::Child(const std::vector<std::string>& argv, const std::string& logPath) : log_(logPath) {
  int in[2];
  // Both ends close on exec, while the copy made by dup2 stays open as standard input. The child
  // thus holds no write end of its own, and closeInput really gives it end of file. On failure
  // pid_ stays -1 and the other methods do nothing.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened once and duplicated to 1 and 2, so both streams share one file offset and do not
    // overwrite each other.
    const int out = ::open(log_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // execv does not search PATH, so argv[0] has to be a path. If the program can't be started,
    // the child exits with 127.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  input_ = in[1];
}

Child::~Child() {
  closeInput();
  // A reaped process id may already belong to another process, so it must not be killed.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(log_.c_str());
}

void Child::write(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  // A pipe may take only part of the text, hence the loop. After an error or closeInput the rest
  // is dropped without a report.
  while (left > 0 && input_ >= 0) {
    const ssize_t n = ::write(input_, p, left);
    if (n <= 0) break;
    p += n;
    left -= std::size_t(n);
  }
}

void Child::closeInput() {
  if (input_ >= 0) ::close(input_);
  // The -1 makes a second call harmless and stops later writes.
  input_ = -1;
}

int waitPid(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  int result = -1;
  waitFor(
      [&] {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        }
        // 0 means the process still runs, so polling goes on. An error, such as a process that is
        // not a child of this one, ends it at once with -1.
        return r < 0;
      },
      limit);
  return result;
}

int Child::wait(std::chrono::milliseconds limit) {
  // The status is handed out once; later calls give -1. After a timeout the child is not reaped,
  // so wait may be called again.
  if (pid_ <= 0 || reaped_) return -1;
  int status = 0;
  bool done = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!done) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Child::waitForOutput(const std::string& needle, std::chrono::milliseconds limit) const {
  // The whole log is searched each time, so text written before this call also counts.
  return waitFor([&] { return output().find(needle) != std::string::npos; }, limit);
}

}  // namespace spinetest
