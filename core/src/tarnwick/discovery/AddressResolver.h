// A resolver asked about single addresses: resolve() queues an address and
// returns at once, getResult() gives what was learnt (an empty result until an
// answer came). Each address is queued once; after shutdown() nothing is queued.
#pragma once
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "tarnwick/discovery/ResolverBase.h"
#include "tarnwick/net/InetAddress.h"

namespace tarnwick::discovery {

template <class Result>
class AddressResolver : public ResolverBase {
 public:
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
  // Called after an address was queued (outside the lock); a worker wakes here.
  virtual void queued() {}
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
  std::set<net::InetAddressPtr, net::InetAddress::PtrLess> m_asked;
  std::deque<net::InetAddressPtr> m_pending;
  std::map<net::InetAddressPtr, Result, net::InetAddress::PtrLess> m_results;
};

}  // namespace tarnwick::discovery
