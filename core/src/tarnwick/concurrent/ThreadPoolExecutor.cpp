#include "tarnwick/concurrent/ThreadPoolExecutor.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "tarnwick/system/Logger.h"

namespace tarnwick::concurrent {

using base::Monitor;
using base::TimeStamp;

ThreadPoolExecutor::ThreadPoolExecutor(std::string name, unsigned corePoolSize,
                                       unsigned maxPoolSize, const TimeStamp& keepAlive,
                                       unsigned prestartThreads, std::size_t queueCapacity)
    : m_name(std::move(name)),
      m_corePoolSize(corePoolSize),
      m_maxPoolSize(std::max(1u, std::max(corePoolSize, maxPoolSize))),
      m_keepAlive(keepAlive),
      m_queueCapacity(queueCapacity) {
  Monitor::Lock lock(m_monitor);
  for (unsigned i = 0; i < std::min(prestartThreads, m_maxPoolSize); ++i) startThreadLocked();
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  shutdown();
  awaitTermination(TimeStamp::m_TIME_MAX);
  // Only reached with threads left when a pool is destroyed from one of its own
  // tasks, which its owner must never do; detaching at least avoids terminate().
  Monitor::Lock lock(m_monitor);
  for (auto& t : m_threads)
    if (t.joinable()) t.detach();
}

void ThreadPoolExecutor::startThreadLocked() {
  m_threads.emplace_back([this] { workerLoop(); });
}

void ThreadPoolExecutor::reapLocked() {
  // Workers in m_finished have left the lock for good; joining cannot deadlock.
  for (auto& t : m_finished)
    if (t.joinable()) t.join();
  m_finished.clear();
}

bool ThreadPoolExecutor::isWorkerThread() const {
  auto self = std::this_thread::get_id();
  return std::any_of(m_threads.begin(), m_threads.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

void ThreadPoolExecutor::execute(const std::shared_ptr<Runnable>& task, bool waitWhenFull) {
  if (!task) TARNWICK_THROW(base::NullPointerException, "ThreadPoolExecutor " + m_name + ": null task");
  Monitor::Lock lock(m_monitor);
  reapLocked();
  for (;;) {
    if (m_shutdown)
      TARNWICK_THROW(RejectedExecutionException, "ThreadPoolExecutor " + m_name + " is shut down");
    if (m_idle > m_queue.size()) break;  // an idle thread will take it
    if (m_threads.size() < m_maxPoolSize) {
      try {
        startThreadLocked();
      } catch (const std::system_error& e) {
        if (m_threads.empty())
          TARNWICK_THROW(RejectedExecutionException,
                         "ThreadPoolExecutor " + m_name + ": no thread: " + e.what());
      }
      break;
    }
    if (m_queue.size() < m_queueCapacity) break;
    if (!waitWhenFull)
      TARNWICK_THROW(RejectedExecutionException,
                     "ThreadPoolExecutor " + m_name + " is full (" +
                         std::to_string(m_queueCapacity) + " tasks waiting)");
    m_monitor.wait();
  }
  m_queue.push_back(task);
  m_monitor.notifyAll();
}

void ThreadPoolExecutor::workerLoop() {
  m_monitor.lock();
  for (;;) {
    bool expired = false;
    // Idle since now: wake-ups meant for others do not restart the keep-alive.
    const TimeStamp idleDeadline = TimeStamp::now() + m_keepAlive;
    while (m_queue.empty() && !m_shutdown && !expired) {
      ++m_idle;
      // Threads beyond the core leave after keepAlive without work; the size is
      // tested again on expiry so that idle threads expiring together never
      // take the pool below its core.
      if (m_threads.size() > m_corePoolSize)
        expired = !m_monitor.wait(idleDeadline) && m_queue.empty() &&
                  m_threads.size() > m_corePoolSize;
      else
        m_monitor.wait();
      --m_idle;
    }
    if (m_queue.empty()) break;  // shut down or idle too long
    std::shared_ptr<Runnable> task = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_active;
    m_monitor.notifyAll();  // room in the queue for a waiting execute()
    m_monitor.unlock();
    try {
      task->run();
    } catch (const base::Exception& e) {
      system::Logger::getLogger("tarnwick.concurrent")
          ->logText(system::Logger::Level::Error, __PRETTY_FUNCTION__,
                    "task failed in " + m_name + ": " + e.what(true));
    } catch (const std::exception& e) {
      system::Logger::getLogger("tarnwick.concurrent")
          ->logText(system::Logger::Level::Error, __PRETTY_FUNCTION__,
                    "task failed in " + m_name + ": " + e.what());
    } catch (...) {
      system::Logger::getLogger("tarnwick.concurrent")
          ->logText(system::Logger::Level::Error, __PRETTY_FUNCTION__,
                    "task failed in " + m_name + " with an unknown exception");
    }
    task.reset();  // release it before the lock, so its destructor may use the pool
    m_monitor.lock();
    --m_active;
  }
  auto self = std::this_thread::get_id();
  auto it = std::find_if(m_threads.begin(), m_threads.end(),
                         [&](const std::thread& t) { return t.get_id() == self; });
  if (it != m_threads.end()) {
    m_finished.push_back(std::move(*it));
    m_threads.erase(it);
  }
  m_monitor.notifyAll();
  m_monitor.unlock();
}

void ThreadPoolExecutor::shutdown() {
  Monitor::Lock lock(m_monitor);
  m_shutdown = true;
  m_monitor.notifyAll();
}

bool ThreadPoolExecutor::awaitTermination(const TimeStamp& timeout) {
  Monitor::Lock lock(m_monitor);
  if (isWorkerThread()) return false;
  TimeStamp deadline = TimeStamp::now() + timeout;
  while (!(m_shutdown && m_threads.empty())) {
    if (!m_monitor.wait(deadline) && !(m_shutdown && m_threads.empty())) return false;
  }
  reapLocked();
  return true;
}

bool ThreadPoolExecutor::isShutdown() const {
  Monitor::Lock lock(m_monitor);
  return m_shutdown;
}

bool ThreadPoolExecutor::isTerminated() const {
  Monitor::Lock lock(m_monitor);
  return m_shutdown && m_threads.empty();
}

std::size_t ThreadPoolExecutor::getQueueSize() const {
  Monitor::Lock lock(m_monitor);
  return m_queue.size();
}

unsigned ThreadPoolExecutor::getPoolSize() const {
  Monitor::Lock lock(m_monitor);
  return static_cast<unsigned>(m_threads.size());
}

unsigned ThreadPoolExecutor::getActiveCount() const {
  Monitor::Lock lock(m_monitor);
  return m_active;
}

}  // namespace tarnwick::concurrent
