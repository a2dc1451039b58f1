/*
 * Creates network namespaces for tests, runs commands and functions in them, and joins them with
 * veth pairs and bridges. Nearly all setup goes through sh, which runs the ip tool; exec wraps a
 * command for one namespace, and must turns its failure into an exception. The names carry the id
 * of the creating process, which lets a later process find and remove those left behind. Processes
 * started with spawn are remembered until stop or the destructor ends them.
 */
#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kvrtest {
namespace {

constexpr const char* kPrefix = "kvrt-";

// Signal 0 only tests for existence. EPERM means the process is there but belongs to another user.
bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Removes namespaces named kvrt-<pid>-... whose creating process is gone.
void sweepStale() {
  static std::once_flag once;
  std::call_once(once, [] {
    DIR* d = opendir("/var/run/netns");
    if (!d) return;
    // The names are gathered first and deleted after closedir, since deleting changes the
    // directory being read.
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(kPrefix, 0) != 0) continue;
      // In "kvrt-1234-0-peer" the number after the prefix is 1234 and atol stops at the dash. A
      // name without a number gives 0, which counts as gone.
      const pid_t pid = pid_t(std::atol(n.c_str() + std::strlen(kPrefix)));
      if (!processAlive(pid)) stale.push_back(n);
    }
    closedir(d);
    for (const auto& n : stale) {
      // Processes are killed first, because a namespace lives on while one is still inside it.
      sh("ip netns pids " + n + " 2>/dev/null | xargs -r kill -9");
      sh("ip netns delete " + n + " 2>/dev/null; rm -rf /etc/netns/" + n);
    }
  });
}

}  // namespace

// Returns the exit status, or -1 if the shell can't be started or dies by a signal. The output is
// read to its end before pclose, so a full pipe can't block the command, and it is handed over
// after a failure too.
int sh(const std::string& cmd, std::string* out) {
  const std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = pclose(p);
  if (out) *out = text;
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

bool netnsAvailable(std::string* why) {
  // -1 means not tested yet, 0 no, 1 yes. The answer is found once per process, and the lock makes
  // other threads wait for it.
  static int cached = -1;
  static std::string reason;
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (cached < 0) {
    if (geteuid() != 0) {
      cached = 0;
      reason = "network namespaces need root";
    } else {
      // Being root may not be enough, for example in a container, so a namespace is really created
      // and removed again.
      const std::string probe = std::string(kPrefix) + std::to_string(getpid()) + "-probe";
      std::string out;
      if (sh("ip netns add " + probe, &out) != 0) {
        cached = 0;
        reason = "cannot create a network namespace: " + out;
      } else {
        sh("ip netns delete " + probe);
        cached = 1;
      }
    }
  }
  if (why) *why = reason;
  return cached == 1;
}

NetNs::NetNs(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  sweepStale();
  name_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + tag;
  std::string out;
  // When this throws, no destructor runs, but no namespace was made either.
  if (sh("ip netns add " + name_, &out) != 0) throw std::runtime_error("ip netns add " + name_ + ": " + out);
  exec("ip link set lo up");
}

NetNs::~NetNs() {
  // Walks over a copy, because stop erases from spawned_.
  for (pid_t p : std::vector<pid_t>(spawned_)) stop(p);
  // Catches processes that left their group or outlived its first process, which stop does not
  // wait for.
  sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9");
  sh("ip netns delete " + name_ + " 2>/dev/null; rm -rf /etc/netns/" + name_);
}

int NetNs::exec(const std::string& cmd, std::string* out) const {
  std::string quoted;
  for (char c : cmd) {
    // A single quote can't stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return sh("ip netns exec " + name_ + " sh -c '" + quoted + "'", out);
}

void NetNs::must(const std::string& cmd) const {
  std::string out;
  if (exec(cmd, &out) != 0) throw std::runtime_error("in " + name_ + ": " + cmd + ": " + out);
}

pid_t NetNs::spawn(const std::string& cmd, const std::string& logFile) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own lets stop signal the shell and all it started together. Parent and child
    // both set it, so the group exists whichever runs first.
    setpgid(0, 0);
    const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execl("/sbin/ip", "ip", "netns", "exec", name_.c_str(), "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only if /sbin/ip could not be run; this call searches PATH instead.
    execlp("ip", "ip", "netns", "exec", name_.c_str(), "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  spawned_.push_back(pid);
  return pid;
}

void NetNs::stop(pid_t pid) {
  auto it = std::find(spawned_.begin(), spawned_.end(), pid);
  // An id that is not on the list is ignored, so a second stop can't signal a process that has
  // since taken the same id.
  if (it == spawned_.end()) return;
  spawned_.erase(it);
  kill(-pid, SIGTERM);
  // 100 rounds of 20 ms. Only the group's first process is waited for; when it doesn't end in
  // time, the whole group is killed.
  for (int i = 0; i < 100; ++i) {  // up to 2 s for a clean exit
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void NetNs::writeEtcFile(const std::string& file, const std::string& content) const {
  // "ip netns exec" lays the files of this directory over /etc when it starts a command, so they
  // have to be written before the process that reads them.
  sh("mkdir -p /etc/netns/" + name_);
  std::ofstream f("/etc/netns/" + name_ + "/" + file, std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write /etc/netns/" + name_ + "/" + file);
}

// Runs fn in a forked child, so what it changes in memory is lost and only the low 8 bits of its
// result come back. 126 means the namespace was not entered, 124 that fn threw, -1 that the fork
// failed or the child died by a signal.
int NetNs::run(const std::function<int()>& fn) const {
  const std::string path = "/var/run/netns/" + name_;
  // Text still buffered would be copied by the fork and written twice, since the child flushes as
  // well.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
    close(fd);
    int rc = 125;
    try {
      rc = fn();
    } catch (...) {
      rc = 124;
    }
    std::fflush(nullptr);
    // _exit skips static destructors and exit handlers, which are the parent's to run.
    _exit(rc);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

void vethPair(const NetNs& a, const std::string& ifA, const std::string& addrA, const NetNs& b,
              const std::string& ifB, const std::string& addrB) {
  // The second end is created directly in the other namespace, so it needs no move. An empty
  // address leaves that end without one.
  a.must("ip link add " + ifA + " type veth peer name " + ifB + " netns " + b.name());
  if (!addrA.empty()) a.must("ip addr add " + addrA + " dev " + ifA);
  if (!addrB.empty()) b.must("ip addr add " + addrB + " dev " + ifB);
  a.must("ip link set " + ifA + " up");
  b.must("ip link set " + ifB + " up");
}

void bridgePeer(const NetNs& host, const std::string& bridge, const std::string& port, const NetNs& peer,
                const std::string& peerIf, const std::string& mac) {
  host.must("ip link add " + port + " type veth peer name " + peerIf + " netns " + peer.name());
  // The hardware address is set while the link is still down, so the peer never shows up with
  // another one.
  peer.must("ip link set " + peerIf + " address " + mac + " && ip link set " + peerIf + " up");
  // The bridge must already exist in the host namespace; the port joins it before it comes up.
  host.must("ip link set " + port + " master " + bridge + " && ip link set " + port + " up");
}

}  // namespace kvrtest
