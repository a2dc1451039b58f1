// WexoKitHelper: the one object behind the exported functions. It owns the task
// pool for the slow operations, the current discovery engine, the configuration
// object and the host's handler, and it is the only path by which replies reach
// the host.
//
// Locks, always in this order: this object's Monitor (the helper lock), the
// engine's lock, m_eventMutex. The host's handler runs with m_eventMutex held,
// so it must not call back into the kit.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tarnwick/base/Monitor.h"
#include "tarnwick/concurrent/ThreadPoolExecutor.h"
#include "tarnwick/wexo/kit/DeliveryQueue.h"
#include "tarnwick/wexo/kit/DiscoveryEngine.h"
#include "tarnwick/wexo/kit/Reply.h"
#include "tarnwick/wexo/kit/WexoKit.h"
#include "tarnwick/wexo/kit/WexoKitConfigure.h"

namespace tarnwick::wexo::kit {

class WexoKitHelper : public tarnwick::base::Monitor {
 public:
  using Executor = tarnwick::concurrent::ThreadPoolExecutor;
  using EngineFactory = std::function<std::shared_ptr<DiscoveryEngine>(WexoKitHelper&)>;

  // The task pool the kit runs with: "WexoKitHelper", 1, 4, 10 s, 1, 128.
  static std::shared_ptr<Executor> makeTaskPool();

  WexoKitHelper();
  WexoKitHelper(std::shared_ptr<Executor> executor, EngineFactory engineFactory);
  // shutdown().
  ~WexoKitHelper();
  WexoKitHelper(const WexoKitHelper&) = delete;
  WexoKitHelper& operator=(const WexoKitHelper&) = delete;

  // The exported operations; none of them throws.
  void setEventHandler(WexoKitEventHandler handler);
  void configure(const char* json);
  void getNetworkInterfaces();
  void start();
  void refresh();
  void stop();

  // The one entry for every reply. async: through the delivery worker, in
  // production order (on the calling thread if the worker refuses it);
  // otherwise on the calling thread, after every reply queued before it.
  void dispachtEvent(const std::string& result, int32_t code, EventType type, bool async);
  // Builds the envelope and calls the handler under m_eventMutex.
  void sendEvent(const std::string& result, int32_t code, EventType type);

  // Unloading: stops a running engine and waits for its end, then lets every
  // queued task and every queued reply finish. Afterwards tasks are refused and
  // replies are delivered on the calling thread. Idempotent.
  void shutdown();

  WexoKitConfigure& configuration() { return m_configure; }

 private:
  void runConfigure(std::string text, uint64_t ticket);
  void runGetNetworkInterfaces();
  void postTask(const std::shared_ptr<tarnwick::concurrent::Runnable>& task);
  void sendEngineFailure(const std::string& message);
  void shutdownExecutor();

  std::mutex m_eventMutex;
  std::shared_ptr<Executor> m_executor;
  EngineFactory m_engineFactory;
  std::shared_ptr<DiscoveryEngine> m_engine;
  // Configure calls whose task has not ended yet; start waits for all of them.
  unsigned m_configuring = 0;
  // Configurations run one at a time in call order: each queued one holds a
  // ticket, and runs when m_configureTurn reaches it.
  uint64_t m_configureTickets = 0;
  uint64_t m_configureTurn = 0;
  WexoKitConfigure m_configure;
  std::atomic<WexoKitEventHandler> m_eventHandler{nullptr};
  DeliveryQueue m_delivery;
};

}  // namespace tarnwick::wexo::kit
