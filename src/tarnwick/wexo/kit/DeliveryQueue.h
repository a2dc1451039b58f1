// One worker thread that runs reply deliveries strictly in the order they were
// posted, so that replies reach the host in the order the kit produced them,
// whichever pool thread produced them.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwick::wexo::kit {

class DeliveryQueue {
 public:
  DeliveryQueue();
  // shutdown(): what is queued still runs.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Queues the delivery; false (nothing queued) once shutdown() has begun.
  bool post(std::function<void()> delivery);
  // Returns when everything posted before the call has run. On the worker
  // itself it returns at once, as waiting there could never end.
  void flush();
  // Refuses further work, runs what is queued, ends the worker. Idempotent.
  void shutdown();

 private:
  void loop();

  std::mutex m_mutex;
  std::condition_variable m_wake;  // work or shutdown for the worker
  std::condition_variable m_done;  // progress for flush()
  std::deque<std::function<void()>> m_queue;
  uint64_t m_posted = 0;    // deliveries accepted so far
  uint64_t m_finished = 0;  // deliveries that have run so far
  bool m_stopping = false;
  std::thread m_worker;
};

}  // namespace tarnwick::wexo::kit
