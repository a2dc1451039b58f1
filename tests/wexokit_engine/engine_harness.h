// The engine under a manual clock, owned by an API object with its own task
// pool, with stand-in services; every reply and every log line of the kit's
// logger is recorded for the test to wait on.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "tarnwick/base/Clock.h"
#include "tarnwick/system/LogManager.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/Reply.h"
#include "tarnwick/wexo/kit/WexoKitEngine.h"
#include "tarnwick/wexo/kit/WexoKitHelper.h"

namespace enginetest {

using tarnwick::base::ManualClock;
using tarnwick::base::ScopedClock;
using tarnwick::system::LogManager;
using tarnwick::system::Properties;
using tarnwick::system::System;

// Replies and log lines, in the order they came.
class Journal {
 public:
  static Journal& get() {
    static Journal j;
    return j;
  }
  static void handler(const char* text, int32_t code) {
    Journal& j = get();
    std::lock_guard<std::mutex> g(j.m_mutex);
    j.m_replies.push_back({text, code});
    j.m_cv.notify_all();
  }
  void log(const std::string& line) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_lines.push_back(line);
    m_cv.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_replies.clear();
    m_lines.clear();
  }
  std::vector<std::pair<std::string, int32_t>> replies() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_replies;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : replies()) out.push_back(r.first);
    return out;
  }
  // Waits until some reply contains part; its index, or -1.
  int waitForReply(const std::string& part, size_t from = 0,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int found = -1;
    waitUntil(
        m_mutex, m_cv,
        [&] {
          for (size_t i = from; i < m_replies.size(); ++i)
            if (m_replies[i].first.find(part) != std::string::npos) return (found = int(i)) >= 0;
          return false;
        },
        limit);
    EXPECT_GE(found, 0) << "no reply with " << part;
    return found;
  }
  // Waits until at least n log lines contain part.
  bool waitForLog(const std::string& part, size_t n = 1) {
    const bool ok = waitUntil(m_mutex, m_cv, [&] { return countLocked(part) >= n; });
    EXPECT_TRUE(ok) << n << " log lines with " << part;
    return ok;
  }
  size_t countLog(const std::string& part) {
    std::lock_guard<std::mutex> g(m_mutex);
    return countLocked(part);
  }

 private:
  size_t countLocked(const std::string& part) const {
    return std::count_if(m_lines.begin(), m_lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::pair<std::string, int32_t>> m_replies;
  std::vector<std::string> m_lines;
};

// The envelope of a round event.
inline std::string discovery(const std::string& event, bool failed = false) {
  return kit::buildEnvelope(kit::EventType::Discovery, failed ? -106 : 0, event);
}
inline std::string engineState(const std::string& state) {
  return kit::buildEnvelope(kit::EventType::Engine, 0, "{\"state\":\"" + state + "\"}");
}

class EngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kKeys[] = {"rounds", "refresh.interval", "network.interface",
                                          "networkdiscovery.httpuseragent.enabled",
                                          "networkdiscovery.httpuseragent.cachelifetime", "enrichment.enabled"};

  EngineTest() : m_clock(std::make_shared<ManualClock>()), m_scopedClock(m_clock) {}

  void SetUp() override {
    Journal::get().clear();
    for (const char* key : kKeys) System::getProperties().removeProperty(key);
    m_services = std::make_shared<FakeServices>();
    m_helper = std::make_unique<kit::WexoKitHelper>(kit::WexoKitHelper::makeTaskPool(),
                                                    [this](kit::WexoKitHelper& owner) {
                                                      auto e = std::make_shared<kit::WexoKitEngine>(&owner, m_services);
                                                      m_engine = e;
                                                      return e;
                                                    });
    m_helper->setEventHandler(&Journal::handler);
    // After the API object: its configuration switches logging off.
    Properties logs;
    logs.setProperty("tarnwick.wexo.kit.level", "DEBUG");
    LogManager::setConfiguration(logs);
    LogManager::setSink([](const std::string& line) { Journal::get().log(line); });
  }

  void TearDown() override {
    // An engine that never ended would hold the teardown for ever (the
    // clock stands still): the failure is reported and the object left.
    if (stopAndWait())
      m_helper.reset();
    else
      (void)m_helper.release();
    LogManager::setSink(nullptr);
    Properties off;
    off.setProperty(".level", "OFF");
    LogManager::setConfiguration(off);
    for (const char* key : kKeys) System::getProperties().removeProperty(key);
  }

  void set(const std::string& key, const std::string& value) { System::getProperties().setProperty(key, value); }

  void start() {
    m_helper->start();
    ASSERT_FALSE(m_engine.expired());
  }
  std::shared_ptr<kit::WexoKitEngine> engine() { return m_engine.lock(); }
  bool terminated() {
    auto e = engine();
    return !e || e->isTerminated();
  }
  // Stops a running engine and waits (bounded) until it has terminated.
  bool stopAndWait() {
    auto e = engine();
    if (!e || e->isTerminated()) return true;
    m_helper->stop();
    for (int i = 0; i < 1000 && !e->isTerminated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(e->isTerminated()) << "the engine did not end";
    return e->isTerminated();
  }

  // Moves the clock; the engine sees it within a millisecond.
  void advance(int64_t ms) { m_clock->advance(TimeStamp::fromMilliSeconds(ms)); }
  TimeStamp now() { return m_clock->now(); }
  // Gives the engine thread time to act on what it has seen, when the test
  // expects it to do nothing.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
  // Moves the clock to `ms` from now, checking that no scanner is made one
  // millisecond short of it, and returns the one made at `ms` (null, with a
  // failure, when none comes).
  std::shared_ptr<FakeScanner> nextScannerAfter(int64_t ms) {
    const size_t made = m_services->scannerCount();
    advance(ms - 1);
    settle();
    EXPECT_EQ(m_services->scannerCount(), made) << "a scanner made before its time";
    advance(1);
    return m_services->scanner(made + 1);
  }

  // Runs round n to its end: the scanner reports, the 10 s pass, and the
  // engine is back at its loop top (loopTops counts those lines so far).
  void finishRound(size_t n, const std::vector<InetNode>& nodes = {}) {
    auto s = m_services->scanner(n);
    ASSERT_TRUE(s);
    const size_t tops = Journal::get().countLog("in kit loop...");
    s->runRound(nodes);
    advance(kit::WexoKitEngine::MIN_SCAN_SECONDS * 1000);
    Journal::get().waitForLog("in kit loop...", tops + 1);
  }

  std::shared_ptr<ManualClock> m_clock;
  ScopedClock m_scopedClock;
  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<kit::WexoKitHelper> m_helper;
  std::weak_ptr<kit::WexoKitEngine> m_engine;
};

}  // namespace enginetest
