/*
 * Runs the internet check against a service that never answers and shows that the wait ends by
 * itself with an invalid record.
 */
#include <gtest/gtest.h>

#include "netns.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/InternetCheck.h"
#include "tls_test_support.h"

using tarnwick::base::TimeStamp;
using tarnwick::net::InternetConnectionChecker;
using tarnwick::net::InternetInfo;

// The limit is the check's fixed 15 s: this case waits for it in full.
TEST(InternetCheckSlow, SilentServiceEndsAfterTheTimeLimit) {
  KVR_REQUIRE_NETNS();
  kvrtest::NetNs ns("inetslow");
  kvrtest::InNamespace inNs(ns.name());
  kvrtest::SilentListener silent;
  tarnwick::system::System::getProperties().setProperty("tarnwick.internetcheck.production.host",
                                                        "localhost:" + std::to_string(silent.port()));

  const TimeStamp start = TimeStamp::now();
  InternetConnectionChecker checker;
  // Both deadlines count from start. At 12 s the check is still pending; the second wait then has
  // up to 18 s more, enough to pass the 15 s limit.
  EXPECT_FALSE(checker.awaitResult(start + TimeStamp::fromSeconds(12)));
  EXPECT_TRUE(checker.awaitResult(start + TimeStamp::fromSeconds(30)));
  InternetInfo i;
  checker.getResult(i);
  EXPECT_FALSE(i.valid);
  EXPECT_FALSE(i.address);
  EXPECT_EQ(i.latitude, -1.0);
}
