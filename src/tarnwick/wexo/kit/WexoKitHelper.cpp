#include "tarnwick/wexo/kit/WexoKitHelper.h"

#include "tarnwick/base/Assert.h"
#include "tarnwick/base/Exception.h"
#include "tarnwick/base/TimeStamp.h"
#include "tarnwick/wexo/kit/Failure.h"
#include "tarnwick/wexo/kit/RunnableBinder.h"

namespace tarnwick::wexo::kit {

using tarnwick::base::TimeStamp;
using tarnwick::concurrent::RejectedExecutionException;

namespace {
constexpr const char* kNoHandler = "WexoKit Event Handler is not allocated!";
// How long a waiter sleeps before it looks at the state again.
TimeStamp pollDeadline() { return TimeStamp::now() + TimeStamp::fromMilliSeconds(100); }
}  // namespace

// Reports a missing handler under the member's own name; the caller goes on.
#define WEXOKIT_ASSERT_HANDLER()                                                          \
  do {                                                                                    \
    if (!m_eventHandler.load())                                                           \
      ::tarnwick::base::tarnwickassert("m_eventHandler", kNoHandler, __PRETTY_FUNCTION__, \
                                       __FILE__, __LINE__);                               \
  } while (0)

std::shared_ptr<WexoKitHelper::Executor> WexoKitHelper::makeTaskPool() {
  return std::make_shared<Executor>("WexoKitHelper", 1, 4, TimeStamp::fromMilliSeconds(10000), 1,
                                    128);
}

WexoKitHelper::WexoKitHelper() : WexoKitHelper(makeTaskPool(), createDiscoveryEngine) {}

WexoKitHelper::WexoKitHelper(std::shared_ptr<Executor> executor, EngineFactory engineFactory)
    : m_executor(std::move(executor)), m_engineFactory(std::move(engineFactory)), m_configure(this) {
  // The teardown waits with deadlines, so it reads the base library's clock. A
  // host may exit without unloading the kit; then process-wide objects go in
  // the reverse order of their construction, and the clock must outlive this
  // object: make sure it exists before this object does.
  (void)TimeStamp::now();
}

WexoKitHelper::~WexoKitHelper() { shutdown(); }

void WexoKitHelper::shutdown() {
  {
    Lock lock(*this);
    if (m_engine) {
      try {
        m_engine->stop();
      } catch (...) {
        // The engine is going away either way; its end is awaited below.
      }
      while (!m_engine->isTerminated()) wait(pollDeadline());
    }
  }
  shutdownExecutor();
  m_delivery.shutdown();
  m_engine.reset();
}

void WexoKitHelper::setEventHandler(WexoKitEventHandler handler) {
  TARNWICK_ASSERT(handler, kNoHandler);
  if (!handler) return;
  Lock lock(*this);
  m_eventHandler.store(handler);
}

void WexoKitHelper::configure(const char* json) {
  std::string text = json ? json : "";
  std::string refusal;
  {
    // Numbered and queued in one step, so the pool starts configurations in the
    // order of their numbers: the one whose turn it is never waits behind a
    // later one for a thread.
    Lock lock(*this);
    try {
      postTask(bindRunnable(this, &WexoKitHelper::runConfigure, std::move(text),
                            m_configureTickets));
      ++m_configureTickets;
      ++m_configuring;
      return;
    } catch (...) {
      // The task will never run: a start must not wait for it, and no later
      // configuration for its turn.
      refusal = currentFailureMessage();
    }
  }
  dispachtEvent(apiError(refusal), failureCode(EventType::Configure), EventType::Configure, true);
}

void WexoKitHelper::runConfigure(std::string text, uint64_t ticket) {
  {
    // One configuration at a time, in the order of the calls, so a later one
    // overrides what an earlier one set.
    Lock lock(*this);
    while (m_configureTurn != ticket) wait();
  }
  try {
    m_configure.configure(text);
  } catch (...) {
    // configure answers its own failures; nothing else may end this task early.
  }
  // The configuration has ended only once its reply has reached the host.
  m_delivery.flush();
  Lock lock(*this);
  ++m_configureTurn;
  --m_configuring;
  notifyAll();
}

void WexoKitHelper::getNetworkInterfaces() {
  WEXOKIT_ASSERT_HANDLER();
  try {
    postTask(bindRunnable(this, &WexoKitHelper::runGetNetworkInterfaces));
  } catch (...) {
    dispachtEvent(apiError(currentFailureMessage()), failureCode(EventType::NetworkInterfaces),
                  EventType::NetworkInterfaces, true);
  }
}

void WexoKitHelper::runGetNetworkInterfaces() { m_configure.listNetworkInterfaces(); }

void WexoKitHelper::start() {
  Lock lock(*this);
  while (m_configuring > 0) wait(pollDeadline());
  if (m_engine && !m_engine->isTerminated()) {
    sendEngineFailure("WexoKit already running!");
    return;
  }
  try {
    m_engine.reset();  // a terminated predecessor is released before its successor exists
    m_engine = m_engineFactory(*this);
    if (!m_engine)
      TARNWICK_THROW(tarnwick::base::IllegalStateException, "No discovery engine could be created");
    m_engine->start();
  } catch (...) {
    // An engine that could not start is dropped, so the next start tries afresh
    // and unloading has nothing to wait for.
    m_engine.reset();
    sendEngineFailure(currentFailureMessage());
  }
}

void WexoKitHelper::refresh() {
  WEXOKIT_ASSERT_HANDLER();
  Lock lock(*this);
  // An engine that ended by itself (its round limit reached) is not running
  // either, though nobody asked it to stop.
  if (!m_engine || m_engine->isShutdownRequested() || m_engine->isTerminated()) {
    sendEngineFailure("WexoKit is not running!");
    return;
  }
  try {
    m_engine->refresh();
  } catch (...) {
    sendEngineFailure(currentFailureMessage());
  }
}

void WexoKitHelper::stop() {
  WEXOKIT_ASSERT_HANDLER();
  Lock lock(*this);
  if (!m_engine || m_engine->isTerminated()) {
    sendEngineFailure("WexoKit is not running!");
    return;
  }
  try {
    m_engine->stop();
  } catch (...) {
    sendEngineFailure(currentFailureMessage());
  }
}

void WexoKitHelper::sendEngineFailure(const std::string& message) {
  dispachtEvent(apiError(message), failureCode(EventType::Engine), EventType::Engine, true);
}

void WexoKitHelper::dispachtEvent(const std::string& result, int32_t code, EventType type,
                                  bool async) {
  WEXOKIT_ASSERT_HANDLER();
  if (async) {
    if (m_delivery.post([this, result, code, type] { sendEvent(result, code, type); })) return;
  } else {
    m_delivery.flush();
  }
  sendEvent(result, code, type);
}

void WexoKitHelper::sendEvent(const std::string& result, int32_t code, EventType type) {
  const std::string text = buildEnvelope(type, code, result);
  std::lock_guard<std::mutex> lock(m_eventMutex);
  if (WexoKitEventHandler handler = m_eventHandler.load()) handler(text.c_str(), code);
}

void WexoKitHelper::postTask(const std::shared_ptr<tarnwick::concurrent::Runnable>& task) {
  if (!m_executor) TARNWICK_THROW(RejectedExecutionException, "WexoKit task pool is shut down");
  m_executor->execute(task, false);
}

void WexoKitHelper::shutdownExecutor() {
  if (!m_executor) return;
  m_executor->shutdown();
  m_executor->awaitTermination(TimeStamp::m_TIME_MAX);
  m_executor.reset();
}

}  // namespace tarnwick::wexo::kit
