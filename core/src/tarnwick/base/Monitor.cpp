#include "tarnwick/base/Monitor.h"

#include "tarnwick/base/Clock.h"

namespace tarnwick::base {

void Monitor::wait() {
  std::unique_lock<std::mutex> lk(m_mutex, std::adopt_lock);
  m_cond.wait(lk);
  lk.release();
}

bool Monitor::wait(const TimeStamp& deadline) {
  std::unique_lock<std::mutex> lk(m_mutex, std::adopt_lock);
  bool woken = false;
  const unsigned long generation = m_generation.load();
  for (;;) {
    std::shared_ptr<Clock> clock = Clock::get();
    TimeStamp now = clock->now();
    if (now >= deadline) break;
    if (deadline.isMax()) {
      m_cond.wait(lk);
      woken = true;
      break;
    }
    // The clock decides how long we may block before looking at it again; a
    // timeout of one slice is not the deadline, only a notification ends early.
    if (m_cond.wait_for(lk, clock->realWaitFor(deadline - now)) == std::cv_status::no_timeout ||
        m_generation.load() != generation) {
      woken = true;
      break;
    }
  }
  lk.release();
  return woken;
}

}  // namespace tarnwick::base
