// Collects the replies a kit delivers to a plain-function handler, as a host
// would see them: text, code and the delivering thread.
#pragma once
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kittest {

struct Reply {
  std::string text;
  int32_t code;
  std::thread::id thread;
};

class Recorder {
 public:
  static Recorder& get() {
    static Recorder r;
    return r;
  }
  // The handler the kit calls. It can be made slow, to hold a delivery open.
  static void handler(const char* text, int32_t code) {
    Recorder& r = get();
    const int delayMs = r.m_delayMs.load();
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::lock_guard<std::mutex> lock(r.m_mutex);
    r.m_replies.push_back({text, code, std::this_thread::get_id()});
    r.m_cond.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.clear();
    m_delayMs = 0;
  }
  void setDelay(int ms) { m_delayMs = ms; }
  // Waits (bounded) until at least n replies are in; returns a copy of them.
  std::vector<Reply> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, limit, [&] { return m_replies.size() >= n; });
    return m_replies;
  }
  std::vector<Reply> replies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Reply> m_replies;
  std::atomic<int> m_delayMs{0};
};

inline std::vector<std::string> texts(const std::vector<Reply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) out.push_back(r.text);
  return out;
}

constexpr const char* kConfigureOk = "{ \"type\":\"configure\",\"statusCode\":0,\"status\":\"OK\"}";
constexpr const char* kNotRunning =
    "{ \"type\":\"engine\",\"statusCode\":-104,\"status\":\"NOK\", \"result\":{\"error\": \"WexoKit is "
    "not running!\" }}";
constexpr const char* kAlreadyRunning =
    "{ \"type\":\"engine\",\"statusCode\":-104,\"status\":\"NOK\", \"result\":{\"error\": \"WexoKit "
    "already running!\" }}";
inline std::string engineState(const char* state) {
  return std::string("{ \"type\":\"engine\",\"statusCode\":0,\"status\":\"OK\", \"result\": {\"state\":\"") +
         state + "\"}}";
}

}  // namespace kittest
