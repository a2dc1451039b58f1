// A thread pool with a bounded FIFO queue. execute() only queues: a task never
// runs on the caller's thread. Tasks start in the order they were accepted.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/base/Exception.h"
#include "tarnwick/base/Monitor.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/concurrent/Runnable.h"

namespace tarnwick::concurrent {

TARNWICK_DECLARE_EXCEPTION(RejectedExecutionException, base::RuntimeException);

class ThreadPoolExecutor {
 public:
  // corePoolSize threads stay once started; up to maxPoolSize run when tasks
  // wait; a thread beyond the core leaves after keepAlive without work.
  // prestartThreads threads (at most maxPoolSize) start at once. At most
  // queueCapacity tasks wait for a thread.
  ThreadPoolExecutor(std::string name, unsigned corePoolSize, unsigned maxPoolSize,
                     const base::TimeStamp& keepAlive, unsigned prestartThreads,
                     std::size_t queueCapacity);
  // shutdown() and awaitTermination without limit.
  ~ThreadPoolExecutor();
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  // Queues the task. Throws RejectedExecutionException after shutdown() or when
  // the queue is full; with waitWhenFull a full queue blocks the caller instead
  // until room is made (a shutdown meanwhile still rejects).
  void execute(const std::shared_ptr<Runnable>& task, bool waitWhenFull = false);
  // Accepts no further task; queued tasks still run, then the threads end.
  void shutdown();
  // Waits up to `timeout` (m_TIME_MAX: no limit) until shut down and every
  // thread has ended; true when so. From a pool thread it cannot succeed: false.
  bool awaitTermination(const base::TimeStamp& timeout);

  bool isShutdown() const;
  bool isTerminated() const;
  const std::string& getName() const { return m_name; }
  std::size_t getQueueSize() const;
  unsigned getPoolSize() const;
  unsigned getActiveCount() const;

 private:
  void startThreadLocked();
  void workerLoop();
  void reapLocked();
  bool isWorkerThread() const;

  const std::string m_name;
  const unsigned m_corePoolSize;
  const unsigned m_maxPoolSize;
  const base::TimeStamp m_keepAlive;
  const std::size_t m_queueCapacity;

  mutable base::Monitor m_monitor;
  std::deque<std::shared_ptr<Runnable>> m_queue;
  std::vector<std::thread> m_threads;   // running workers
  std::vector<std::thread> m_finished;  // ended, not yet joined
  unsigned m_idle = 0;
  unsigned m_active = 0;
  bool m_shutdown = false;
};

}  // namespace tarnwick::concurrent
