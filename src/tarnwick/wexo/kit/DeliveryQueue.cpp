/*
 * Runs posted functions one after another on a single worker, which takes them from the queue
 * under the mutex. Each accepted function raises one counter and each finished one another; flush
 * waits for the second to reach the first as it stood at the call. After shutdown the worker
 * empties the queue and then ends.
 */
#include "tarnwick/wexo/kit/DeliveryQueue.h"

namespace tarnwick::wexo::kit {

// The worker may run before this constructor returns, so m_worker must stay the last member, after
// all that loop uses.
DeliveryQueue::DeliveryQueue() : m_worker([this] { loop(); }) {}

DeliveryQueue::~DeliveryQueue() { shutdown(); }

bool DeliveryQueue::post(std::function<void()> delivery) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return false;
    m_queue.push_back(std::move(delivery));
    ++m_posted;
  }
  m_wake.notify_one();
  return true;
}

void DeliveryQueue::flush() {
  if (std::this_thread::get_id() == m_worker.get_id()) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t target = m_posted;
  m_done.wait(lock, [&] { return m_finished >= target; });
}

void DeliveryQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_worker.joinable() && std::this_thread::get_id() != m_worker.get_id()) m_worker.join();
}

void DeliveryQueue::loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) return;  // stopping and drained
    auto delivery = std::move(m_queue.front());
    m_queue.pop_front();
    // Released so that a delivery can itself call post without deadlock.
    lock.unlock();
    try {
      delivery();
    } catch (...) {
      // A failed delivery ends that delivery only; the ones behind it still run.
    }
    lock.lock();
    // Counted even after an exception; otherwise flush would wait forever.
    ++m_finished;
    m_done.notify_all();
  }
}

}  // namespace tarnwick::wexo::kit
