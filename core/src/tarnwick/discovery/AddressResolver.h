// A resolver asked about single addresses: resolve() queues an address and
// returns at once, getResult() gives what was learnt (an empty result until an
// answer came). Each address is queued once; after shutdown() nothing is queued.
//
// A resolver made with a Protocol runs one worker thread (started by the first
// resolve()) that asks every queued address through the query loop and stores
// each session's result. shutdown() makes the worker end within its poll slice,
// keeping what the sessions learnt so far; the destructor joins it.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tarnwick/discovery/QueryLoop.h"
#include "tarnwick/discovery/ResolverBase.h"
#include "tarnwick/net/InetAddress.h"

namespace tarnwick::discovery {

// A session that ends with a result for its address, or with none.
template <class Result>
class ResultSession : public QuerySession {
 public:
  using QuerySession::QuerySession;
  virtual std::optional<Result> result() = 0;
};

// A session whose result is the record it filled, if it did.
template <class Ptr>
class RecordSession : public ResultSession<Ptr> {
 public:
  using ResultSession<Ptr>::ResultSession;
  std::optional<Ptr> result() override {
    if (!m_record) return std::nullopt;
    return m_record;
  }

 protected:
  Ptr m_record;
};

template <class Result>
class AddressResolver : public ResolverBase {
 public:
  // How one kind of resolver asks: its timing, its transaction ids and a
  // session per address (null: nothing to ask about that address).
  class Protocol {
   public:
    virtual ~Protocol() = default;
    virtual QueryLoopOptions options() const { return {}; }
    virtual std::optional<uint32_t> idOf(const uint8_t* data, size_t size) const = 0;
    virtual std::unique_ptr<ResultSession<Result>> open(const net::InetAddressPtr& address) = 0;
  };

  ~AddressResolver() override { stopWorker(); }

  void resolve(const net::InetAddressPtr& address) {
    if (!address) return;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (isShutdownLocked() || !m_asked.insert(address).second) return;
      m_pending.push_back(address);
    }
    queued();
  }

  Result getResult(const net::InetAddressPtr& address) const {
    if (!address) return Result{};
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_results.find(address);
    return it == m_results.end() ? Result{} : it->second;
  }

  // Drops the queued addresses that no worker has taken, so that shutting down
  // stays bounded; what runs ends within its own time limit.
  void shutdown() override {
    ResolverBase::shutdown();  // first: resolve() refuses from here on
    std::lock_guard<std::mutex> g(m_mutex);
    m_pending.clear();
  }

  // Addresses queued and not yet taken by the resolver's worker.
  std::size_t getPendingCount() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_pending.size();
  }

 protected:
  AddressResolver() = default;
  explicit AddressResolver(std::unique_ptr<Protocol> protocol) : m_protocol(std::move(protocol)) {}
  // Called after an address was queued (outside the lock); the worker wakes here.
  virtual void queued() {
    if (!m_protocol) return;
    if (!m_started.exchange(true)) startWorker();
    wakeWorker();
  }
  // Called on the worker thread after a result was stored. A subclass that
  // overrides it calls stopWorker() in its own destructor.
  virtual void resultStored(const net::InetAddressPtr& /*address*/, const Result& /*result*/) {}
  // Shuts down and waits for the worker to end.
  void stopWorker() { joinWorker(m_worker); }
  // The queued addresses, oldest first; the queue is then empty.
  std::vector<net::InetAddressPtr> takePending() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<net::InetAddressPtr> out(m_pending.begin(), m_pending.end());
    m_pending.clear();
    return out;
  }
  void setResult(const net::InetAddressPtr& address, Result result) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_results[address] = std::move(result);
  }

 private:
  // Without a thread the addresses stay unasked.
  void startWorker() { spawnWorker(m_worker, [this] { work(); }); }

  void work() {
    QueryLoopHooks hooks;
    hooks.stopped = [this] { return isShutdown(); };
    hooks.idOf = [this](const uint8_t* d, size_t n) { return m_protocol->idOf(d, n); };
    hooks.take = [this](bool idle) {
      std::vector<net::InetAddressPtr> addresses;
      {
        std::unique_lock<std::mutex> g(m_mutex);
        if (idle) m_wake.wait(g, [&] { return isShutdownLocked() || !m_pending.empty(); });
        addresses.assign(m_pending.begin(), m_pending.end());
        m_pending.clear();
      }
      std::vector<std::unique_ptr<QuerySession>> sessions;
      for (const auto& a : addresses)
        if (auto s = m_protocol->open(a)) sessions.push_back(std::move(s));
      return sessions;
    };
    hooks.finished = [this](QuerySession& s) {
      auto r = static_cast<ResultSession<Result>&>(s).result();
      if (!r) return;
      setResult(s.address(), *r);
      resultStored(s.address(), *r);
    };
    runQueryLoop(hooks, m_protocol->options());
  }

  std::unique_ptr<Protocol> m_protocol;
  std::atomic<bool> m_started{false};
  std::thread m_worker;
  std::set<net::InetAddressPtr, net::InetAddress::PtrLess> m_asked;
  std::deque<net::InetAddressPtr> m_pending;
  std::map<net::InetAddressPtr, Result, net::InetAddress::PtrLess> m_results;
};

}  // namespace tarnwick::discovery
