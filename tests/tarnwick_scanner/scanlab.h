// A small laboratory for the scanner: a namespace for the scanner holding a
// bridge, peer namespaces wired into it by veth pairs (their kernels answer ARP
// and ping), and a recording listener. Shared by the tests and the benchmark.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "tarnwick/discovery/InetNetworkDiscoverer.h"

namespace scanlab {

using tarnwick::discovery::InetNetworkDiscoverer;
using tarnwick::discovery::InetNode;

// Runs fn on a thread that has entered the namespace; threads it starts (the
// scanner's) stay there. Returns false when the namespace could not be entered.
inline bool inNamespace(const kvrtest::NetNs& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

inline std::string macOf(int peer) {
  char b[32];
  std::snprintf(b, sizeof b, "02:77:00:00:%02X:%02X", (peer >> 8) & 0xFF, peer & 0xFF);
  return b;
}

// Scanner namespace with br0 = <prefix>.1 (MAC 02:77:00:00:00:01), peers on
// <address of peer i>. Peers are numbered from 1; peer i gets MAC macOf(i + 1).
class Lab {
 public:
  // base: "10.77.0." style prefix for a /24, or the whole network for others.
  Lab(const std::string& bridgeCidr) : scan("scan") {
    scan.must("ip link add br0 type bridge && ip link set br0 address " + macOf(1) +
              " && ip addr add " + bridgeCidr + " dev br0 && ip link set br0 up");
  }
  // Adds a peer namespace with that address ("10.77.0.11/24").
  kvrtest::NetNs& addPeer(const std::string& cidr) {
    peers.push_back(std::make_unique<kvrtest::NetNs>("peer"));
    kvrtest::NetNs& p = *peers.back();
    const std::string port = "vp" + std::to_string(peers.size());
    kvrtest::bridgePeer(scan, "br0", port, p, "eth0", macOf(int(peers.size()) + 1));
    p.must("ip addr add " + cidr + " dev eth0");
    return p;
  }

  kvrtest::NetNs scan;
  std::vector<std::unique_ptr<kvrtest::NetNs>> peers;
};

// Records every call with its order; waits are bounded.
class Recorder : public InetNetworkDiscoverer::Listener {
 public:
  struct Call {
    std::string kind;
    InetNode node;
    InetNode previous;
    std::string error;
    unsigned value = 0;
  };

  void discoveryInetNodeUp(InetNetworkDiscoverer& s, const InetNode& n, const tarnwick::base::TimeStamp&) override {
    add(s, {"up", n, {}, {}, 0});
  }
  void discoveryInetNodeChanged(InetNetworkDiscoverer& s, const InetNode& n, const InetNode& p,
                                const tarnwick::base::TimeStamp&) override {
    add(s, {"changed", n, p, {}, 0});
  }
  void discoveryInetNodeDown(InetNetworkDiscoverer& s, const InetNode& n, const tarnwick::base::TimeStamp&) override {
    add(s, {"down", n, {}, {}, 0});
  }
  void discoveryRoundFailed(InetNetworkDiscoverer& s, const std::string& e) override { add(s, {"failed", {}, {}, e, 0}); }
  void discoveryStarted(InetNetworkDiscoverer& s) override { add(s, {"started", {}, {}, {}, 0}); }
  void discoveryRoundStarted(InetNetworkDiscoverer& s) override { add(s, {"round", {}, {}, {}, 0}); }
  void discoveryProgress(InetNetworkDiscoverer& s, unsigned p) override { add(s, {"progress", {}, {}, {}, p}); }
  void discoveryRoundCompleted(InetNetworkDiscoverer& s, unsigned n) override { add(s, {"completed", {}, {}, {}, n}); }
  void discoveryWatching(InetNetworkDiscoverer& s) override { add(s, {"watching", {}, {}, {}, 0}); }

  // Called inside every call, before it is recorded (with no lock held).
  std::function<void(InetNetworkDiscoverer&, const Call&)> hook;

  // Waits until `count` calls of that kind were recorded; false on time-out.
  bool waitFor(const std::string& kind, std::size_t count = 1, int seconds = 20) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cond.wait_for(g, std::chrono::seconds(seconds), [&] { return countLocked(kind) >= count; });
  }
  bool waitUntil(const std::function<bool(const std::vector<Call>&)>& pred, int seconds = 20) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cond.wait_for(g, std::chrono::seconds(seconds), [&] { return pred(m_calls); });
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_calls;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_calls.size();
  }
  std::size_t count(const std::string& kind) const {
    std::lock_guard<std::mutex> g(m_mutex);
    return countLocked(kind);
  }

 private:
  std::size_t countLocked(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& c : m_calls) n += c.kind == kind;
    return n;
  }
  void add(InetNetworkDiscoverer& s, Call c) {
    if (hook) hook(s, c);
    std::lock_guard<std::mutex> g(m_mutex);
    m_calls.push_back(std::move(c));
    m_cond.notify_all();
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Call> m_calls;
};

// A profile for fast rounds: quick sweeps, one retry, a short answer wait.
inline void fastProfile(tarnwick::system::Properties& p, const std::string& prefix) {
  p.setProperty(prefix + "rate", "2000");
  p.setProperty(prefix + "retries", "1");
  p.setProperty(prefix + "timeout", "300");
  p.setProperty(prefix + "round.interval", "86400000");
}

// The tests' sweep: quick, but it waits a whole second per pass for answers.
// Replies come from the peers' kernels, whose packet work on a loaded machine
// can lag well behind the short time-out the benchmark sweeps with.
inline void labProfile(tarnwick::system::Properties& p, const std::string& prefix) {
  fastProfile(p, prefix);
  p.setProperty(prefix + "timeout", "1000");
}

}  // namespace scanlab
