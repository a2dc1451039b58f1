// The engine's round loop under a manual clock with a scanner the test
// drives: the round events and their texts, the schedule after each kind of
// round, refresh and stop, and how the loop ends.
#include "engine_harness.h"

namespace enginetest {
namespace {

using kit::WexoKitEngine;

TEST_F(EngineTest, RoundEventsInOrderWithTheirExactTexts) {
  set("rounds", "5");
  m_services->setPages({"{\"page\":1}", "{\"page\":2}"});
  start();
  auto s1 = m_services->scanner(1);
  ASSERT_TRUE(s1);
  auto& l = s1->listener();
  l.discoveryRoundStarted(*s1);
  // Of these six values just 10 and 90 come out as discovering events in the list below: 0 and 100
  // are dropped, and so are 5 and 55, which are not multiples of ten.
  for (unsigned p : {0u, 5u, 10u, 55u, 90u, 100u}) l.discoveryProgress(*s1, p);
  l.discoveryRoundCompleted(*s1, 0);
  advance(10000);
  Journal::get().waitForReply("{\"page\":2}");
  // The loop logs this line again once it has dealt with round 1. Moving the clock before that
  // would race with the engine's thread while it still works out when the next round is due.
  Journal::get().waitForLog("in kit loop...", 2);
  advance(50000);  // the regular round 60 s after the first
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s2);
  // Round 2 reports progress without discoveryRoundStarted, and the expected list has no started
  // event for 2/5. The started event therefore comes from the scanner's callback and not from the
  // making of the scanner.
  s2->listener().discoveryProgress(*s2, 40);
  Journal::get().waitForReply("\"progress\":40");

  // The whole list is compared, so an extra reply fails the test as much as a missing one. The two
  // pages give two completed events for the same round, each with progress 100.
  EXPECT_EQ(Journal::get().texts(),
            (std::vector<std::string>{
                "{ \"type\":\"engine\",\"statusCode\":0,\"status\":\"OK\", \"result\": {\"state\":\"started\"}}",
                "{ \"type\":\"discovery\",\"statusCode\":0,\"status\":\"OK\",\"result\":{\"round\": "
                "\"1/5\",\"state\":\"started\",\"progress\":0}}",
                discovery("{\"round\": \"1/5\",\"state\":\"discovering\",\"progress\":10}"),
                discovery("{\"round\": \"1/5\",\"state\":\"discovering\",\"progress\":90}"),
                discovery("{\"round\": \"1/5\",\"state\":\"completed\",\"progress\":100,\"discoverydata\":{\"page\":1}}"),
                discovery("{\"round\": \"1/5\",\"state\":\"completed\",\"progress\":100,\"discoverydata\":{\"page\":2}}"),
                "{ \"type\":\"discovery\",\"statusCode\":0,\"status\":\"OK\",\"result\":{\"round\": "
                "\"2/5\",\"state\":\"discovering\",\"progress\":40}}"}));
  EXPECT_EQ(s2->created() - s1->created(), TimeStamp::fromSeconds(60));
  // The round was due: its log line carries "%s" as text, not as a format.
  EXPECT_EQ(Journal::get().countLog("Time expired: %s " + s2->created().toString() + "... Start discovery"), 1u);
  // The scanner runs one round a day by itself; the engine paces the rounds.
  EXPECT_EQ(s1->profileRoundInterval(), "86400000");
}

TEST_F(EngineTest, ThreeRoundsThenTerminatedWithoutAnotherInterval) {
  set("rounds", "3");
  set("refresh.interval", "30000");
  m_services->setPages({"{}"});
  start();
  for (size_t n = 1; n <= 3; ++n) {
    auto s = m_services->scanner(n);
    ASSERT_TRUE(s);
    s->runRound();
    advance(10000);
    Journal::get().waitForReply("\"round\": \"" + std::to_string(n) + "/3\",\"state\":\"completed\"");
    // 10 s of round and 20 s of waiting make up the 30 s interval. After the third round the clock
    // stays still, so "terminated" can arrive only if the engine does not wait out another
    // interval.
    if (n < 3) {
      Journal::get().waitForLog("in kit loop...", n + 1);
      advance(20000);
    }
  }
  Journal::get().waitForReply("\"terminated\"");
  const auto texts = Journal::get().texts();
  EXPECT_EQ(texts.back(), engineState("terminated"));
  std::vector<std::string> rounds;
  // The comma at the end of the pattern matters: the engine's own started reply closes with a
  // brace after "started", so just the rounds' started events are kept.
  for (const auto& t : texts)
    if (t.find("\"state\":\"started\",") != std::string::npos) rounds.push_back(t.substr(t.find("\"round\"")));
  EXPECT_EQ(rounds, (std::vector<std::string>{"\"round\": \"1/3\",\"state\":\"started\",\"progress\":0}}",
                                              "\"round\": \"2/3\",\"state\":\"started\",\"progress\":0}}",
                                              "\"round\": \"3/3\",\"state\":\"started\",\"progress\":0}}"}));
  EXPECT_EQ(m_services->scannerCount(), 3u);
  // The DHCP listener is made once and kept across the rounds.
  EXPECT_EQ(Journal::get().countLog("creating DHCP resolver... done"), 1u);
  EXPECT_TRUE(engine()->isTerminated());
  // Its last scanner was stopped on the way out.
  EXPECT_TRUE(m_services->scanner(3)->waitForStop());
}

TEST_F(EngineTest, StopWhileWaitingEndsWithoutAnotherRound) {
  start();
  finishRound(1);
  m_helper->stop();
  Journal::get().waitForReply("\"terminated\"");
  // An hour holds sixty of the default 60 s intervals, so a loop that was still alive would have
  // made a second scanner by the time of the count.
  advance(3600 * 1000);
  settle();
  EXPECT_EQ(m_services->scannerCount(), 1u);
  EXPECT_EQ(Journal::get().countLog("Exiting from kit loop..."), 1u);
}

TEST_F(EngineTest, StopDuringARoundSendsNoPages) {
  m_services->setPages({"{}"});
  start();
  auto s = m_services->scanner(1);
  ASSERT_TRUE(s);
  s->listener().discoveryRoundStarted(*s);
  // The clock does not move in this test, so stop has to break into the running round; an engine
  // that sat out the round's 10 s first would never report "terminated" here.
  m_helper->stop();
  Journal::get().waitForReply("\"terminated\"");
  EXPECT_TRUE(s->waitForStop());
  for (const auto& t : Journal::get().texts()) EXPECT_EQ(t.find("completed"), std::string::npos) << t;
  // The model of an interrupted round is not handed to the output processors at all, which is a
  // stronger check than the absence of completed events.
  EXPECT_TRUE(m_services->models().empty());
}

TEST_F(EngineTest, RefreshStartsARoundAtOnceAndKeepsTheSchedule) {
  start();
  finishRound(1);  // at T0 + 10 s; the next regular round is due at T0 + 60 s
  const TimeStamp t0 = m_services->scanner(1)->created();
  m_helper->refresh();
  Journal::get().waitForReply("\"refreshed\"");
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->created(), t0 + TimeStamp::fromSeconds(10));
  finishRound(2);  // handled at T0 + 20 s
  // The early round took the place of the one due at 60 s: the next is due at 120 s.
  auto s3 = nextScannerAfter(100000);
  ASSERT_TRUE(s3);
  // Round 2 was handled at 20 s, and 100 s more gives 120 s. Had the schedule been restarted from
  // the early round at 10 s, this one would have come at 70 s.
  EXPECT_EQ(s3->created(), t0 + TimeStamp::fromSeconds(120));
  // The count stays at one after three rounds: the regular third round must not be logged as
  // forced.
  EXPECT_EQ(Journal::get().countLog("Discovery forced by external thread"), 1u);
}

TEST_F(EngineTest, RefreshDuringARoundRunsTheNextRightAfterIt) {
  start();
  auto s1 = m_services->scanner(1);
  ASSERT_TRUE(s1);
  // The request arrives while round 1 is still open. It is answered at once but has to be
  // remembered, because the second scanner may not be made until this round is over.
  m_helper->refresh();
  Journal::get().waitForReply("\"refreshed\"");
  finishRound(1);
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s2);
  // Round 1 takes its 10 s and round 2 follows in the same instant of the manual clock, instead of
  // at the regular 60 s.
  EXPECT_EQ(s2->created(), s1->created() + TimeStamp::fromSeconds(10));
}

// The schedule after a round: 60 s after a failure whatever the interval,
// 5 s after a round that overran its interval.
struct ScheduleCase {
  // Used as the suffix of the test's name by the generator below, so it must be unique and hold
  // only letters, digits and underscores.
  const char* name;
  // The refresh.interval property in milliseconds, as text; it counts from the start of a round,
  // unlike nextAfterMs.
  const char* interval;
  bool fail;
  int64_t nextAfterMs;  // from the end of the first round
};

class ScheduleTest : public EngineTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, NextRoundComesOnTime) {
  const ScheduleCase& c = GetParam();
  set("refresh.interval", c.interval);
  start();
  auto s1 = m_services->scanner(1);
  ASSERT_TRUE(s1);
  if (c.fail) {
    s1->listener().discoveryRoundStarted(*s1);
    s1->fail("boom");
    // A failed round also lasts its 10 s before the loop handles it, so the delay that follows is
    // counted from there: a failure at the start of the round puts the next one at 70 s.
    advance(10000);
    Journal::get().waitForLog("in kit loop...", 2);
  } else {
    finishRound(1);
  }
  const TimeStamp handled = now();
  // Stopping one millisecond short must give no scanner, and the last millisecond must give one.
  // This pins the due time from both sides, so a round that comes early fails too.
  advance(c.nextAfterMs - 1);
  settle();
  EXPECT_EQ(m_services->scannerCount(), 1u);
  advance(1);
  auto s2 = m_services->scanner(2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->created(), handled + TimeStamp::fromMilliSeconds(c.nextAfterMs));
}

// A round takes 10 s here. With an interval of 30 s, 20 s are left to wait; 8 s and 0 s have
// already passed when the round ends, so the 5 s pause applies. The failures wait 60 s both below
// and above that interval.
INSTANTIATE_TEST_SUITE_P(Engine, ScheduleTest,
                         ::testing::Values(ScheduleCase{"FailureShortInterval", "30000", true, 60000},
                                           ScheduleCase{"FailureLongInterval", "600000", true, 60000},
                                           ScheduleCase{"ZeroInterval", "0", false, 5000},
                                           ScheduleCase{"OverrunInterval", "8000", false, 5000},
                                           ScheduleCase{"RegularInterval", "30000", false, 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, TwoFailuresInARoundGiveOneFailedEventAndNoPages) {
  m_services->setPages({"{}"});
  start();
  auto s = m_services->scanner(1);
  ASSERT_TRUE(s);
  s->fail("no \"answer\"\n");
  s->fail("again");
  advance(10000);
  Journal::get().waitForLog("in kit loop...", 2);
  Journal::get().waitForReply("\"failed\"");
  // Gives a wrongly sent second failed event time to show up before the replies are counted.
  settle();
  std::vector<std::string> failed;
  // Replies are pairs of text and status code, and failed events carry -106. The one that is kept
  // has the first error text, so "again" is dropped; its round is "1" without a total because no
  // limit is set.
  for (const auto& [text, code] : Journal::get().replies())
    if (code == -106) failed.push_back(text);
  // The scanner's error text is escaped inside the JSON text.
  EXPECT_EQ(failed, (std::vector<std::string>{discovery(
                        "{\"round\": \"1\",\"state\":\"failed\",\"progress\":0,\"error\":\"Network discovery failed "
                        "on 10.1.2.0/24.no \\\"answer\\\"\\n\"}",
                        true)}));
  EXPECT_TRUE(m_services->models().empty());
}

TEST_F(EngineTest, FailureThenCompletionCountsAsSuccessful) {
  m_services->setPages({"{}"});
  start();
  auto s = m_services->scanner(1);
  ASSERT_TRUE(s);
  s->fail("transient");
  // The completion overrides the earlier failure, so the round's model does reach the output
  // processors; after failures alone, as in the test above, it does not.
  s->listener().discoveryRoundCompleted(*s, 0);
  advance(10000);
  Journal::get().waitForReply("\"completed\"");
  EXPECT_EQ(m_services->models().size(), 1u);
}

TEST_F(EngineTest, RoundWaitsTenSecondsBeforeCollecting) {
  start();
  auto s = m_services->scanner(1);
  ASSERT_TRUE(s);
  s->runRound();
  // The scanner has already reported the end of its round, yet one millisecond before the 10 s are
  // over the engine must still be taking devices in.
  advance(9999);
  settle();
  // Still collecting devices: a late report goes into this round.
  s->nodeUp(node("10.1.2.7", "02:00:00:00:00:07"));
  EXPECT_EQ(Journal::get().countLog("NDE | DEBUG -> setting to IDLE..."), 0u);
  advance(1);
  Journal::get().waitForReply("\"completed\"");
  ASSERT_EQ(m_services->models().size(), 1u);
  EXPECT_EQ(m_services->models()[0]->m_devices.size(), 1u);
}

TEST_F(EngineTest, RoundWithoutPagesStillReportsCompleted) {
  start();
  finishRound(1);
  Journal::get().waitForReply("\"completed\"");
  // With no page to carry, the event leaves out the discoverydata member altogether instead of
  // sending it empty.
  EXPECT_EQ(Journal::get().texts().back(),
            discovery("{\"round\": \"1\",\"state\":\"completed\",\"progress\":100}"));
}

TEST_F(EngineTest, OutputFailureKeepsItsPagesAndTheEngineGoesOn) {
  set("refresh.interval", "20000");
  m_services->setPages({"{\"page\":1}", "{\"page\":2}"}, 1);
  start();
  finishRound(1);
  Journal::get().waitForReply("{\"page\":1}");
  // The first page was sent before the writer broke and cannot be taken back; the second must not
  // follow it.
  for (const auto& t : Journal::get().texts()) EXPECT_EQ(t.find("{\"page\":2}"), std::string::npos);
  EXPECT_GE(Journal::get().countLog("page writer broke"), 1u);
  // The round ended at 10 s, so 10 s more reach the 20 s interval. A broken writer thus does not
  // count as a failed round, which would have put the next one 60 s away.
  advance(10000);
  EXPECT_TRUE(m_services->scanner(2));
  EXPECT_FALSE(terminated());
}

TEST_F(EngineTest, FailureInsideTheLoopEndsTheEngineWithAFailedEvent) {
  m_services->failGatewayLookup("cannot \"read\" the routes");
  start();
  const int at = Journal::get().waitForReply("\"terminated\"");
  const auto replies = Journal::get().replies();
  // Guards the index at - 1 below: the failed event has to come directly before "terminated".
  ASSERT_GE(at, 1);
  EXPECT_EQ(replies[at - 1].second, -106);
  EXPECT_NE(replies[at - 1].first.find("\"error\":\"Discovery engine stopped: cannot \\\"read\\\" the routes\""),
            std::string::npos)
      << replies[at - 1].first;
  EXPECT_TRUE(engine()->isTerminated());
  // The next start makes a new engine.
  m_services->failGatewayLookup("");
  m_helper->start();
  // The search starts behind the first engine's "terminated"; from the beginning it would find
  // that engine's own "started" and pass without a second one.
  Journal::get().waitForReply("\"started\"", at + 1);
  EXPECT_TRUE(m_services->scanner(1));
}

TEST_F(EngineTest, ScannerThatCannotBeMadeIsTriedAgainAnIntervalLater) {
  set("refresh.interval", "30000");
  m_services->failScannerCreation("cannot \"open\" an event descriptor");
  start();
  const TimeStamp t0 = now();
  const int at = Journal::get().waitForReply("\"failed\"");
  // The round is "0" because the attempt failed before any round was counted.
  EXPECT_EQ(Journal::get().replies()[at],
            std::make_pair(discovery("{\"round\": \"0\",\"state\":\"failed\",\"progress\":0,\"error\":\"Unable to "
                                     "create the network scanner for 10.1.2.0/24: cannot \\\"open\\\" an event "
                                     "descriptor\"}",
                                     true),
                           int32_t(-106)));
  Journal::get().waitForLog("in kit loop...", 2);
  m_services->failScannerCreation("");
  // The retry keeps to the 30 s interval counted from the failed attempt. Neither the 10 s of a
  // round nor the 60 s after a failed round apply, as no round was run.
  advance(29999);
  settle();
  EXPECT_EQ(m_services->scannerCount(), 0u);
  EXPECT_FALSE(terminated());
  advance(1);
  auto s = m_services->scanner(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->created(), t0 + TimeStamp::fromSeconds(30));
  s->listener();
  // The failed attempt used up no round number, so with a limit set it would not cost one of the
  // rounds.
  EXPECT_EQ(engine()->getRoundCount(), 1u);
  for (const auto& t : Journal::get().texts()) EXPECT_EQ(t.find("terminated"), std::string::npos) << t;
}

TEST_F(EngineTest, ScannerThatCannotStartFailsItsRoundAndTheNextComesAMinuteLater) {
  set("refresh.interval", "30000");
  m_services->setPages({"{}"});
  m_services->failScannerStart("no \"threads\" left");
  start();
  const int at = Journal::get().waitForReply("\"failed\"");
  // Here the scanner exists and only its start fails, so the round is counted as "1" and treated
  // like any failed round: it lasts 10 s, and the next comes 60 s later in spite of the 30 s
  // interval.
  EXPECT_EQ(Journal::get().replies()[at],
            std::make_pair(discovery("{\"round\": \"1\",\"state\":\"failed\",\"progress\":0,\"error\":\"Network "
                                     "discovery failed on 10.1.2.0/24.no \\\"threads\\\" left\"}",
                                     true),
                           int32_t(-106)));
  m_services->failScannerStart("");
  advance(10000);
  Journal::get().waitForLog("in kit loop...", 2);
  const TimeStamp handled = now();
  auto s2 = nextScannerAfter(60000);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->created(), handled + TimeStamp::fromSeconds(60));
  EXPECT_TRUE(m_services->models().empty());
  EXPECT_FALSE(terminated());
}

TEST_F(EngineTest, HugeIntervalNeverWrapsIntoShortRounds) {
  set("refresh.interval", "18446744073709551615");
  start();
  finishRound(1);
  // The leading int64_t makes the whole product 64 bits wide: ten years are 315,360,000,000 ms,
  // far more than a 32-bit int holds.
  advance(int64_t(10) * 365 * 24 * 3600 * 1000);
  settle();
  EXPECT_EQ(m_services->scannerCount(), 1u);
  // The interval is the largest unsigned 64-bit value. Read as a signed number it would be -1,
  // which lies under the 120 s limit and would wrongly turn continuous mode on.
  EXPECT_FALSE(engine()->isContinuous());
}

// Continuous mode: no round limit and an interval of at most 120 s.
TEST(EngineSettings, ContinuousModeAndDefaults) {
  struct Case {
    // Null stands for a property that is not set, here and for the interval, so that the engine's
    // defaults are tested as well.
    const char* rounds;
    const char* interval;
    bool continuous;
  } cases[] = {{"0", "120000", true}, {"0", "120001", false}, {"1", "120000", false}, {nullptr, nullptr, true},
               {"0", "0", true}};
  kit::WexoKitHelper owner(kit::WexoKitHelper::makeTaskPool(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rounds ? c.rounds : "-") + " " + (c.interval ? c.interval : "-"));
    auto& p = System::getProperties();
    // Removing the property matters as much as setting it: the properties are shared by the whole
    // process, and the value of the case before would otherwise still apply.
    if (c.rounds) p.setProperty("rounds", c.rounds); else p.removeProperty("rounds");
    if (c.interval) p.setProperty("refresh.interval", c.interval); else p.removeProperty("refresh.interval");
    p.setProperty("network.interface", "  eth7 ");
    // Never started: destroyed at once.
    WexoKitEngine engine(&owner, std::make_shared<FakeServices>());
    EXPECT_EQ(engine.isContinuous(), c.continuous);
    // The blanks around the configured name are trimmed.
    EXPECT_EQ(engine.getConfiguredInterface(), "eth7");
    EXPECT_FALSE(engine.isTerminated());
  }
  EXPECT_EQ(WexoKitEngine(&owner, std::make_shared<FakeServices>()).getUserAgent(),
            "wexo-kit-embedded \"1.3.0\" linux lib");
  // Later tests in the same process would otherwise run with the last case's settings.
  for (const char* key : {"rounds", "refresh.interval", "network.interface"})
    System::getProperties().removeProperty(key);
}

TEST(EngineSettings, LayerNames) {
  EXPECT_STREQ(WexoKitEngine::layerName(0), "data-link layer");
  EXPECT_STREQ(WexoKitEngine::layerName(1), "network layer");
  EXPECT_STREQ(WexoKitEngine::layerName(2), "transport layer");
  // Numbers past either end of the three layers get a text instead of a null pointer, so a caller
  // can print the result without checking the range.
  EXPECT_STREQ(WexoKitEngine::layerName(3), "unknown");
  EXPECT_STREQ(WexoKitEngine::layerName(-1), "unknown");
}

}  // namespace
}  // namespace enginetest
