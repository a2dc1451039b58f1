/*
 * Keeps a resolver's shut flag and its count of busy workers under one mutex, and lets callers
 * wait until it is shut and idle. Work is counted before its thread starts, so a waiter can't see
 * zero in between.
 */
#include "tarnwick/discovery/ResolverBase.h"

#include <chrono>
#include <exception>
#include <system_error>

namespace tarnwick::discovery {

void ResolverBase::shutdown() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_shutdown = true;
  m_idle.notify_all();
  m_wake.notify_all();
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
  // A negative timeout becomes zero: the condition is checked without waiting.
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

bool ResolverBase::spawnWorker(std::thread& thread, std::function<void()> body) {
  if (!beginWork()) return false;
  try {
    thread = std::thread([this, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // Out of memory, a library exception (no standard one) or a
        // listener's failure: the worker ends, what it found stays, and the
        // host's process is not taken down with it.
      }
      endWork();
    });
    return true;
  } catch (const std::system_error&) {
    // No thread will call endWork(), so the count is given back here; otherwise awaitTermination()
    // could never succeed.
    endWork();
    return false;
  }
}

void ResolverBase::joinWorker(std::thread& thread) {
  // Comes before the join, which would otherwise wait for a worker still idling in m_wake.
  shutdown();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void ResolverBase::endWork() {
  std::lock_guard<std::mutex> g(m_mutex);
  --m_busy;
  // Notified with the mutex held, so a waiter can't return and let the object be destroyed during
  // the call.
  m_idle.notify_all();
}

}  // namespace tarnwick::discovery
