// Network namespaces for tests: every test that touches a network other than
// loopback builds its own hosts here and removes them afterwards.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kvrtest {

// Runs `/bin/sh -c cmd`; returns its exit status (-1 when it could not run or was
// killed). Standard output and error are captured into *out when given.
int sh(const std::string& cmd, std::string* out = nullptr);

// True when this process may create network namespaces; *why tells otherwise.
bool netnsAvailable(std::string* why = nullptr);

// One network namespace with a unique name. Its loopback is up. The destructor
// kills what was spawned in it, deletes the namespace and its /etc/netns folder.
// Namespaces left behind by a test process that died are swept on the next use.
class NetNs {
 public:
  explicit NetNs(const std::string& tag = "ns");
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // `ip netns exec NAME sh -c cmd`; exit status, output into *out.
  int exec(const std::string& cmd, std::string* out = nullptr) const;
  // Like exec, but throws std::runtime_error with the output on failure.
  void must(const std::string& cmd) const;
  // Starts cmd in the background inside the namespace, in its own process group;
  // stopped (SIGTERM, then SIGKILL) by stop() or the destructor.
  pid_t spawn(const std::string& cmd, const std::string& logFile = "/dev/null");
  void stop(pid_t pid);
  // Writes /etc/netns/NAME/<file> (resolv.conf, hosts), seen by `ip netns exec`.
  void writeEtcFile(const std::string& file, const std::string& content) const;
  // Runs fn in a forked child that has entered this namespace; returns the
  // child's exit status (fn's result), or -1 when the child died otherwise.
  // Only the network namespace changes: /sys and /etc still show the parent's
  // view, so code that reads /sys/class/net or /etc/resolv.conf must run through
  // exec() or spawn() (`ip netns exec` remounts /sys and binds /etc/netns/NAME).
  int run(const std::function<int()>& fn) const;

 private:
  std::string name_;
  std::vector<pid_t> spawned_;
};

// A veth pair with one end in each namespace, each end addressed ("10.9.0.1/24";
// empty: no address) and up. Interface names are per namespace, so fixed names
// such as "veth0" are safe when tests run in parallel.
void vethPair(const NetNs& a, const std::string& ifA, const std::string& addrA, const NetNs& b,
              const std::string& ifB, const std::string& addrB);

// Wires `peer` into the bridge `bridge` of `host`: a veth pair whose end `port`
// is a port of the bridge and whose other end `peerIf` lives in `peer` with the
// hardware address `mac`. Both ends are up; addresses are the caller's.
void bridgePeer(const NetNs& host, const std::string& bridge, const std::string& port, const NetNs& peer,
                const std::string& peerIf, const std::string& mac);

}  // namespace kvrtest

// Skips the current test when namespaces can't be made here.
#define KVR_REQUIRE_NETNS()                                              \
  do {                                                                   \
    std::string kvr_why_;                                                \
    if (!::kvrtest::netnsAvailable(&kvr_why_)) GTEST_SKIP() << kvr_why_; \
  } while (0)
