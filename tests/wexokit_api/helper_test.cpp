// The API object with its own task pool and a scripted engine: engine replies,
// their order against queued replies, refusal paths, and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "recorder.h"
#include "tarnwick/base/Assert.h"
#include "tarnwick/base/Exception.h"
#include "tarnwick/base/Monitor.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

namespace kit = tarnwick::wexo::kit;
using kittest::Recorder;
using kittest::texts;

namespace {

struct Script {
  int burst = 0;             // round events the engine posts before it may end
  bool endByItself = false;  // ends after its burst, as a round limit would
  bool failStart = false;
  std::atomic<bool> release{true};  // false: a stopped engine holds off its end
  std::atomic<int> created{0};
  std::atomic<int> stops{0};
};

std::string roundEvent(int i) { return "{\"round\": \"" + std::to_string(i) + "\"}"; }
std::string discoveryReply(int i) {
  return "{ \"type\":\"discovery\",\"statusCode\":0,\"status\":\"OK\",\"result\":" + roundEvent(i) + "}";
}

// Behaves towards its owner as the discovery engine does: an own thread, the
// engine lock around its state, "started"/"refreshed" delivered synchronously
// with the lock held, "terminated" from the engine thread after its events.
class ScriptedEngine : public kit::DiscoveryEngine {
 public:
  ScriptedEngine(kit::WexoKitHelper& owner, Script& script) : m_owner(owner), m_script(script) {
    ++m_script.created;
  }
  ~ScriptedEngine() override {
    if (m_thread.joinable()) m_thread.join();
  }
  void start() override {
    if (m_script.failStart)
      TARNWICK_THROW(tarnwick::base::IllegalStateException, "no \"usable\" interface");
    tarnwick::base::Monitor::Lock lock(m_monitor);
    m_thread = std::thread([this] { run(); });
    m_owner.dispachtEvent("{\"state\":\"started\"}", 0, kit::EventType::Engine, false);
  }
  void refresh() override {
    tarnwick::base::Monitor::Lock lock(m_monitor);
    m_owner.dispachtEvent("{\"state\":\"refreshed\"}", 0, kit::EventType::Engine, false);
  }
  void stop() override {
    ++m_script.stops;
    tarnwick::base::Monitor::Lock lock(m_monitor);
    m_shutdown = true;
    m_monitor.notifyAll();
  }
  bool isTerminated() const override {
    tarnwick::base::Monitor::Lock lock(m_monitor);
    return m_terminated;
  }
  bool isShutdownRequested() const override {
    tarnwick::base::Monitor::Lock lock(m_monitor);
    return m_shutdown;
  }

 private:
  void run() {
    // As the engine's loop does, the thread takes the engine lock before its
    // first event: start() holds it until "started" is out, so no round event
    // can overtake that reply.
    tarnwick::base::Monitor::Lock lock(m_monitor);
    for (int i = 1; i <= m_script.burst; ++i)
      m_owner.dispachtEvent(roundEvent(i), 0, kit::EventType::Discovery, true);
    while (!m_shutdown && !m_script.endByItself) m_monitor.wait();
    for (int i = 0; i < 10000 && !m_script.release; ++i) {
      m_monitor.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      m_monitor.lock();
    }
    m_terminated = true;
    m_monitor.notifyAll();
    m_owner.dispachtEvent("{\"state\":\"terminated\"}", 0, kit::EventType::Engine, false);
  }

  kit::WexoKitHelper& m_owner;
  Script& m_script;
  mutable tarnwick::base::Monitor m_monitor;
  bool m_shutdown = false;
  bool m_terminated = false;
  std::thread m_thread;
};

std::atomic<int> g_asserts{0};
std::string g_lastAssertExpression;
void countAssert(const char* expression, const char*, const char*, const char*, int) {
  ++g_asserts;
  g_lastAssertExpression = expression ? expression : "";
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::get().clear();
    m_previousAssert = tarnwick::base::setAssertHandler(countAssert);
    g_asserts = 0;
  }
  void TearDown() override { tarnwick::base::setAssertHandler(m_previousAssert); }

  std::unique_ptr<kit::WexoKitHelper> makeHelper(
      std::shared_ptr<kit::WexoKitHelper::Executor> pool = kit::WexoKitHelper::makeTaskPool()) {
    auto helper = std::make_unique<kit::WexoKitHelper>(
        std::move(pool),
        [this](kit::WexoKitHelper& owner) { return std::make_shared<ScriptedEngine>(owner, m_script); });
    helper->setEventHandler(&Recorder::handler);
    return helper;
  }

  Script m_script;
  tarnwick::base::AssertHandler m_previousAssert = nullptr;
};

TEST_F(HelperTest, EngineLifecycleReplies) {
  m_script.release = false;
  auto helper = makeHelper();
  helper->refresh();
  helper->stop();
  helper->start();
  helper->start();
  helper->refresh();
  helper->stop();
  // Between the stop and the end: refresh says "not running", a second stop
  // goes to the engine again and answers nothing itself.
  helper->refresh();
  helper->stop();
  EXPECT_EQ(m_script.stops.load(), 2);
  m_script.release = true;
  auto got = Recorder::get().waitFor(7);
  EXPECT_EQ(texts(got), (std::vector<std::string>{
                            kittest::kNotRunning, kittest::kNotRunning,
                            kittest::engineState("started"), kittest::kAlreadyRunning,
                            kittest::engineState("refreshed"), kittest::kNotRunning,
                            kittest::engineState("terminated")}));
  for (const auto& r : got) EXPECT_EQ(r.code, r.text.find("-104") != std::string::npos ? -104 : 0);
  // Synchronous engine replies run on the caller's thread.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2].thread, std::this_thread::get_id());
  EXPECT_EQ(got[4].thread, std::this_thread::get_id());
  EXPECT_NE(got[6].thread, std::this_thread::get_id());
}

TEST_F(HelperTest, StartAfterTerminationMakesANewEngine) {
  auto helper = makeHelper();
  helper->start();
  helper->stop();
  Recorder::get().waitFor(2);
  helper->start();
  auto got = Recorder::get().waitFor(3);
  EXPECT_EQ(texts(got), (std::vector<std::string>{kittest::engineState("started"),
                                                  kittest::engineState("terminated"),
                                                  kittest::engineState("started")}));
  EXPECT_EQ(m_script.created.load(), 2);
}

TEST_F(HelperTest, EngineThatEndedByItselfIsNotRefreshed) {
  m_script.endByItself = true;
  auto helper = makeHelper();
  helper->start();
  Recorder::get().waitFor(2);
  helper->refresh();
  helper->stop();
  auto got = Recorder::get().waitFor(4);
  EXPECT_EQ(texts(got), (std::vector<std::string>{kittest::engineState("started"),
                                                  kittest::engineState("terminated"),
                                                  kittest::kNotRunning, kittest::kNotRunning}));
}

TEST_F(HelperTest, FailedStartIsReportedAndDiscarded) {
  m_script.failStart = true;
  auto helper = makeHelper();
  helper->start();
  helper->start();
  helper->stop();
  auto got = Recorder::get().waitFor(3);
  const std::string failed =
      "{ \"type\":\"engine\",\"statusCode\":-104,\"status\":\"NOK\", \"result\":{\"error\": \"no "
      "\\\"usable\\\" interface\" }}";
  EXPECT_EQ(texts(got), (std::vector<std::string>{failed, failed, kittest::kNotRunning}));
  EXPECT_EQ(m_script.created.load(), 2);  // each start tried a fresh engine
}

TEST_F(HelperTest, BurstOfRoundEventsArrivesInOrderBeforeTerminated) {
  m_script.burst = 300;
  auto helper = makeHelper();
  helper->start();
  helper->stop();
  auto got = Recorder::get().waitFor(302);
  ASSERT_EQ(got.size(), 302u);
  EXPECT_EQ(got[0].text, kittest::engineState("started"));
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(got[i].text, discoveryReply(i)) << i;
  EXPECT_EQ(got[301].text, kittest::engineState("terminated"));
}

TEST_F(HelperTest, StartWaitsForEveryPendingConfigureAndItsReply) {
  auto helper = makeHelper();
  Recorder::get().setDelay(50);  // each delivery takes a while
  for (int i = 0; i < 3; ++i) helper->configure("{\"x\":\"1\"}");
  helper->start();
  auto got = Recorder::get().replies();  // no waiting: start has returned
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(texts(got), (std::vector<std::string>{kittest::kConfigureOk, kittest::kConfigureOk,
                                                  kittest::kConfigureOk,
                                                  kittest::engineState("started")}));
}

// A configuration counts as ended only once its reply is out: a start that
// waited for it returns after that reply, even when its own answer is queued.
TEST_F(HelperTest, StartReturnsAfterThePendingConfigureReply) {
  auto helper = makeHelper();
  helper->start();
  Recorder::get().setDelay(200);  // the configure reply is delivered slowly
  helper->configure("{\"x\":\"1\"}");
  helper->start();  // already running: answered through the worker
  EXPECT_EQ(texts(Recorder::get().replies()),
            (std::vector<std::string>{kittest::engineState("started"), kittest::kConfigureOk}));
  EXPECT_EQ(texts(Recorder::get().waitFor(3)),
            (std::vector<std::string>{kittest::engineState("started"), kittest::kConfigureOk,
                                      kittest::kAlreadyRunning}));
}

// Configurations are applied one after the other in the order of the calls,
// whichever pool thread runs them: a later one overrides an earlier one, and
// their replies come in the same order.
TEST_F(HelperTest, ConfigurationsApplyInCallOrder) {
  auto& store = tarnwick::system::System::getProperties();
  store.removeProperty("rounds");
  // The first text takes a while to read; the ones behind it are quick.
  std::string slow = "{\"discoveryround\":\"1\"";
  for (int i = 0; i < 50000; ++i) slow += ",\"filler" + std::to_string(i) + "\":\"v\"";
  slow += "}";
  auto helper = makeHelper();
  helper->configure(slow.c_str());
  helper->configure("{\"discoveryround\":\"2\"}");
  helper->configure("{");
  helper->start();  // waits for all three
  auto got = Recorder::get().waitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, kittest::kConfigureOk);
  EXPECT_EQ(got[1].text, kittest::kConfigureOk);
  EXPECT_EQ(got[2].code, -103) << got[2].text;
  EXPECT_EQ(got[3].text, kittest::engineState("started"));
  EXPECT_EQ(store.getProperty("rounds"), std::string("2"));
  for (int i = 0; i < 50000; ++i) store.removeProperty("filler" + std::to_string(i));
  store.removeProperty("rounds");
}

TEST_F(HelperTest, RefusedTasksAnswerOnTheCallingThread) {
  auto pool = kit::WexoKitHelper::makeTaskPool();
  auto helper = makeHelper(pool);
  helper->shutdown();  // as while unloading: the pool and the delivery worker refuse
  helper->configure("{\"x\":\"1\"}");
  helper->getNetworkInterfaces();
  auto got = Recorder::get().replies();
  ASSERT_EQ(got.size(), 2u);
  const std::string prefix = "{ \"type\":\"configure\",\"statusCode\":-103,\"status\":\"NOK\",\"result\":{\"error\": \"";
  EXPECT_EQ(got[0].text.rfind(prefix, 0), 0u) << got[0].text;
  EXPECT_EQ(got[0].text.substr(got[0].text.size() - 4), "\" }}");
  EXPECT_EQ(got[0].code, -103);
  EXPECT_EQ(got[1].text.rfind("{ \"type\":\"networkinterfaces\",\"statusCode\":-105,\"status\":\"NOK\",\"result\":{\"error\": \"", 0), 0u);
  EXPECT_EQ(got[1].code, -105);
  for (const auto& r : got) EXPECT_EQ(r.thread, std::this_thread::get_id());
  // The refused configure is no longer pending: start does not wait for it.
  helper->start();
  EXPECT_EQ(Recorder::get().replies().size(), 3u);
}

TEST_F(HelperTest, RefusingPoolStillAnswersThroughTheWorker) {
  auto pool = kit::WexoKitHelper::makeTaskPool();
  pool->shutdown();
  auto helper = makeHelper(pool);
  helper->configure(nullptr);
  auto got = Recorder::get().waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, -103);
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

TEST_F(HelperTest, TeardownWaitsForTheEngineAndQueuedReplies) {
  m_script.burst = 20;
  {
    auto helper = makeHelper();
    helper->start();
    Recorder::get().setDelay(5);
    helper->configure("{}");
  }
  auto got = Recorder::get().replies();
  ASSERT_EQ(got.size(), 23u);
  const auto all = texts(got);
  EXPECT_EQ(std::count(all.begin(), all.end(), kittest::engineState("terminated")), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string(kittest::kConfigureOk)), 1);
}

TEST_F(HelperTest, MissingHandlerIsAssertedAndRepliesDropped) {
  auto helper = std::make_unique<kit::WexoKitHelper>(kit::WexoKitHelper::makeTaskPool(),
                                                     [](kit::WexoKitHelper&) { return nullptr; });
  helper->setEventHandler(nullptr);
  EXPECT_EQ(g_asserts.load(), 1);
  helper->refresh();  // the operation asserts, then its delivery does
  EXPECT_EQ(g_asserts.load(), 3);
  EXPECT_EQ(g_lastAssertExpression, "m_eventHandler");
  helper->start();  // no engine to be had: answered, to nobody
  helper.reset();
  EXPECT_TRUE(Recorder::get().replies().empty());
}

}  // namespace
