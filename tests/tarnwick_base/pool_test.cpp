/*
 * Checks how the thread pool queues, refuses and finishes tasks. Most tests first park the pool's
 * threads at a Gate, so that the state of the queue is known, then submit the tasks of interest,
 * open the gate and call shutdown followed by awaitTermination. Results are read after that wait,
 * when no task can still be writing them. Waits for the pool have a generous limit in most places,
 * so a hang shows up as a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnwick/base/Clock.h"
#include "tarnwick/concurrent/ThreadPoolExecutor.h"

using tarnwick::base::TimeStamp;
using tarnwick::concurrent::makeRunnable;
using tarnwick::concurrent::RejectedExecutionException;
using tarnwick::concurrent::ThreadPoolExecutor;

namespace {
// Far longer than these tasks need; it is reached only when the pool hangs.
const TimeStamp kBound = TimeStamp::fromSeconds(30);

// A latch that tasks block on until the test opens it.
class Gate {
 public:
  // There is no way to close the gate again, so tasks that arrive later pass at once. notify_all
  // is needed because tasks and the test thread sleep on the same condition variable.
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts the arrival and wakes the test before sleeping. Both happen under the mutex that
  // cv_.wait releases, so awaitWaiting cannot miss a task.
  void pass() {
    std::unique_lock<std::mutex> g(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  // Waits (bounded) until n tasks block at the gate.
  bool awaitWaiting(int n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  // Counts arrivals and is never lowered, so it still includes tasks that have passed.
  int waiting_ = 0;
};
}  // namespace

TEST(ThreadPoolExecutor, TasksRunOnPoolThreadsInFifoOrder) {
  struct Case {
    unsigned core, max;
  } shapes[] = {{1, 1}, {1, 4}, {4, 4}};
  for (auto s : shapes) {
    ThreadPoolExecutor pool("fifo", s.core, s.max, TimeStamp::fromSeconds(10), 1, 1000);
    std::mutex m;
    std::vector<int> started;
    std::vector<std::thread::id> threads;
    Gate gate;
    // Block every thread first so the queue fills, then let go.
    for (unsigned i = 0; i < s.max; ++i) pool.execute(makeRunnable([&] { gate.pass(); }));
    // Succeeds only if the pool grew to max threads, since each gate task holds one. From here
    // nothing leaves the queue, and the 200 tasks that follow wait in it together.
    ASSERT_TRUE(gate.awaitWaiting(static_cast<int>(s.max)));
    for (int i = 0; i < 200; ++i)
      pool.execute(makeRunnable([&, i] {
        // Up to four threads append to the two vectors at once.
        std::lock_guard<std::mutex> g(m);
        started.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }));
    gate.open();
    pool.shutdown();
    ASSERT_TRUE(pool.awaitTermination(kBound));
    ASSERT_EQ(started.size(), 200u);
    // Order can be checked with one thread only: several threads may take tasks in order and still
    // reach the mutex in another order.
    if (s.max == 1) {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(started[i], i);
    }
    for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(ThreadPoolExecutor, ExecuteNeverRunsTheTaskInline) {
  // Even with every thread busy and the queue empty, execute only queues.
  ThreadPoolExecutor pool("inline", 1, 1, TimeStamp::fromSeconds(10), 0, 4);
  std::atomic<bool> ran{false};
  std::thread::id runner;
  pool.execute(makeRunnable([&] {
    runner = std::this_thread::get_id();
    ran = true;
  }));
  // shutdown lets the accepted task finish. runner is a plain variable, so it is read only after
  // the pool has terminated.
  pool.shutdown();
  ASSERT_TRUE(pool.awaitTermination(kBound));
  EXPECT_TRUE(ran);
  EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(ThreadPoolExecutor, RejectsWhenFullAndAfterShutdown) {
  // The kit's shape: 1 core thread, at most 4, 128 waiting tasks.
  ThreadPoolExecutor pool("WexoKitHelper", 1, 4, TimeStamp::fromMilliSeconds(10000), 1, 128);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) pool.execute(makeRunnable([&] { gate.pass(); ++done; }));
  // Without this wait a gate task could still occupy a queue slot, and one of the 128 submissions
  // below would be refused.
  ASSERT_TRUE(gate.awaitWaiting(4));
  for (int i = 0; i < 128; ++i) pool.execute(makeRunnable([&] { ++done; }));
  EXPECT_EQ(pool.getQueueSize(), 128u);
  EXPECT_EQ(pool.getPoolSize(), 4u);
  // Four tasks running and 128 waiting are the limit, so the 133rd must throw. The text "full"
  // tells this refusal from the one after shutdown.
  try {
    pool.execute(makeRunnable([&] { ++done; }));
    ADD_FAILURE() << "a full pool accepted a task";
  } catch (const RejectedExecutionException& e) {
    EXPECT_EQ(e.getType(), "RejectedExecutionException");
    EXPECT_NE(e.what(false).find("full"), std::string::npos);
  }
  gate.open();
  pool.shutdown();
  // The gate is open and the queue may have room by now, so this refusal comes from the shutdown.
  EXPECT_THROW(pool.execute(makeRunnable([] {})), RejectedExecutionException);
  ASSERT_TRUE(pool.awaitTermination(kBound));
  // Shutdown let every accepted task run, the rejected ones never ran.
  EXPECT_EQ(done.load(), 132);
  EXPECT_TRUE(pool.isTerminated());
}

TEST(ThreadPoolExecutor, WaitWhenFullBlocksInsteadOfRejecting) {
  ThreadPoolExecutor pool("wait", 1, 1, TimeStamp::fromSeconds(10), 1, 1);
  Gate gate;
  std::atomic<int> done{0};
  pool.execute(makeRunnable([&] { gate.pass(); }));
  // The only thread must already hold the gate task, so that the next task takes the single queue
  // slot.
  ASSERT_TRUE(gate.awaitWaiting(1));
  pool.execute(makeRunnable([&] { ++done; }));  // fills the queue
  // The test thread is about to block inside execute, so another thread has to open the gate. The
  // pause gives execute time to meet the full queue; the final count is 2 even if the gate opens
  // sooner.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
  });
  pool.execute(makeRunnable([&] { ++done; }), true);
  opener.join();
  pool.shutdown();
  ASSERT_TRUE(pool.awaitTermination(kBound));
  EXPECT_EQ(done.load(), 2);
}

TEST(ThreadPoolExecutor, AwaitTerminationTimesOutWhileTasksRun) {
  ThreadPoolExecutor pool("await", 1, 1, TimeStamp::fromSeconds(10), 1, 4);
  Gate gate;
  pool.execute(makeRunnable([&] { gate.pass(); }));
  ASSERT_TRUE(gate.awaitWaiting(1));
  pool.shutdown();
  // A wait that times out changes nothing: the pool keeps shutting down and can be awaited again.
  EXPECT_FALSE(pool.awaitTermination(TimeStamp::fromMilliSeconds(20)));
  EXPECT_FALSE(pool.isTerminated());
  gate.open();
  EXPECT_TRUE(pool.awaitTermination(TimeStamp::m_TIME_MAX));
}

// One thread runs the four tasks, so the last one counts only if the three exceptions before it
// were caught. The thrown 42 is derived from no exception class, which takes a catch-all handler.
TEST(ThreadPoolExecutor, AFailingTaskDoesNotStopThePool) {
  ThreadPoolExecutor pool("failing", 1, 1, TimeStamp::fromSeconds(10), 1, 8);
  std::atomic<int> done{0};
  pool.execute(makeRunnable([] { throw std::runtime_error("boom"); }));
  pool.execute(makeRunnable([] { TARNWICK_THROW(tarnwick::base::IOException, "bad"); }));
  pool.execute(makeRunnable([] { throw 42; }));
  pool.execute(makeRunnable([&] { ++done; }));
  pool.shutdown();
  ASSERT_TRUE(pool.awaitTermination(kBound));
  EXPECT_EQ(done.load(), 1);
}

TEST(ThreadPoolExecutor, DestructorRunsQueuedTasks) {
  // Declared outside the block so that it outlives the pool, whose destructor still runs tasks
  // that use it.
  std::atomic<int> done{0};
  {
    ThreadPoolExecutor pool("dtor", 1, 2, TimeStamp::fromSeconds(10), 0, 64);
    for (int i = 0; i < 50; ++i) pool.execute(makeRunnable([&] { ++done; }));
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(ThreadPoolExecutor, IdleThreadsBeyondTheCoreLeaveButTheCoreStays) {
  // Keep-alive waits follow the process clock: a manual clock makes them exact.
  auto clock = std::make_shared<tarnwick::base::ManualClock>();
  // In place before the pool exists, so that its threads measure their idle time on the manual
  // clock.
  tarnwick::base::ScopedClock scope(clock);
  ThreadPoolExecutor pool("keepalive", 1, 4, TimeStamp::fromSeconds(10), 1, 16);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.execute(makeRunnable([&] { gate.pass(); }));
  ASSERT_TRUE(gate.awaitWaiting(4));
  EXPECT_EQ(pool.getPoolSize(), 4u);
  gate.open();
  // Wait (bounded) until all four are idle, then let their keep-alive pass.
  for (int i = 0; i < 3000 && pool.getActiveCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must come after the threads went idle: a thread that begins to wait later would count its ten
  // seconds from the new time and stay. Eleven seconds are just past the keep-alive.
  clock->advance(TimeStamp::fromSeconds(11));
  for (int i = 0; i < 3000 && pool.getPoolSize() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.getPoolSize(), 1u);
  // The pool still works, and grows again on demand.
  std::atomic<int> done{0};
  // Ten tasks fit the queue of 16 even if the one remaining thread takes none of them yet.
  for (int i = 0; i < 10; ++i) pool.execute(makeRunnable([&] { ++done; }));
  pool.shutdown();
  ASSERT_TRUE(pool.awaitTermination(kBound));
  EXPECT_EQ(done.load(), 10);
}
