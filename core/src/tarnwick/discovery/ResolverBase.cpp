#include "tarnwick/discovery/ResolverBase.h"

#include <chrono>

namespace tarnwick::discovery {

void ResolverBase::shutdown() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_shutdown = true;
  m_idle.notify_all();
}

bool ResolverBase::isShutdown() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_shutdown;
}

bool ResolverBase::awaitTermination(const base::TimeStamp& timeout) {
  std::unique_lock<std::mutex> g(m_mutex);
  auto done = [&] { return m_shutdown && m_busy == 0; };
  if (timeout.isMax()) {
    m_idle.wait(g, done);
    return true;
  }
  const auto span = timeout.getSeconds() < 0
                        ? std::chrono::nanoseconds(0)
                        : std::chrono::nanoseconds(timeout.toNanoSeconds());
  return m_idle.wait_for(g, span, done);
}

bool ResolverBase::beginWork() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_shutdown) return false;
  ++m_busy;
  return true;
}

void ResolverBase::endWork() {
  std::lock_guard<std::mutex> g(m_mutex);
  --m_busy;
  m_idle.notify_all();
}

}  // namespace tarnwick::discovery
