// The bookkeeping every resolver shares: an open/shut state, a count of the
// workers still busy, and the wait for them. A resolver's own code calls
// beginWork()/endWork() around anything that runs on a thread of its own.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tarnwick/base/TimeStamp.h"

namespace tarnwick::discovery {

class ResolverBase {
 public:
  virtual ~ResolverBase() = default;
  ResolverBase(const ResolverBase&) = delete;
  ResolverBase& operator=(const ResolverBase&) = delete;

  // Accepts no further work; what is under way ends within its own time limit.
  virtual void shutdown();
  // Waits up to `timeout` (m_TIME_MAX: no limit) until shut down and no work is
  // running; true when so.
  bool awaitTermination(const base::TimeStamp& timeout);
  bool isShutdown() const;

 protected:
  ResolverBase() = default;
  // False once shut down (the work must then not start).
  bool beginWork();
  void endWork();
  // Runs body on `thread`, counted as work until it returns; false (and no
  // thread) when shut down or when no thread can be had.
  bool spawnWorker(std::thread& thread, std::function<void()> body);
  // Shuts down (through the virtual shutdown()) and joins the thread unless
  // called on it. For destructors, before the members the thread uses go.
  void joinWorker(std::thread& thread);
  // With m_mutex held.
  bool isShutdownLocked() const { return m_shutdown; }
  // Wakes the resolver's worker waiting in m_wake (shutdown() does so too).
  void wakeWorker() { m_wake.notify_all(); }

  mutable std::mutex m_mutex;
  // Where an idle worker waits for work or for the shutdown.
  std::condition_variable m_wake;

 private:
  std::condition_variable m_idle;
  bool m_shutdown = false;
  unsigned m_busy = 0;
};

}  // namespace tarnwick::discovery
