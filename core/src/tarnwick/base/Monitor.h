// Monitor: a non-recursive mutex with one condition. The caller holds the lock
// (lock()/unlock(), or Monitor::Lock) around wait and notify. Deadlines are
// instants of the process clock (Clock), so a test clock also drives waits.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tarnwick/base/TimeStamp.h"

namespace tarnwick::base {

class Monitor {
 public:
  Monitor() = default;
  virtual ~Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

  // Waits until notified (or woken spuriously). The lock must be held.
  void wait();
  // Waits until notified or until the clock reaches `deadline`; false when the
  // deadline has passed (also when it had passed already). m_TIME_MAX never passes.
  bool wait(const TimeStamp& deadline);
  // Callers hold the lock while they notify, as with every condition.
  void notify() {
    ++m_generation;
    m_cond.notify_one();
  }
  void notifyAll() {
    ++m_generation;
    m_cond.notify_all();
  }

  // Scoped ownership of the lock.
  class Lock {
   public:
    explicit Lock(Monitor& m) : m_monitor(m) { m_monitor.lock(); }
    ~Lock() { m_monitor.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Monitor& m_monitor;
  };

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  // Counts notifications, so that a deadline wait that blocks in slices can tell
  // a notification that came while a slice ended from no notification at all.
  std::atomic<unsigned long> m_generation{0};
};

}  // namespace tarnwick::base
