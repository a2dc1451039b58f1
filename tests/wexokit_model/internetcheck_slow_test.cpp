#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // accepts connections, never says a word
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  tarnwick::system::System::getProperties().setProperty("tarnwick.internetcheck.production.host", "localhost:" + std::to_string(ntohs(a.sin_port)));

  const TimeStamp start = TimeStamp::now();
  InternetConnectionChecker checker;
  EXPECT_FALSE(checker.awaitResult(start + TimeStamp::fromSeconds(12)));
  EXPECT_TRUE(checker.awaitResult(start + TimeStamp::fromSeconds(30)));
  InternetInfo i;
  checker.getResult(i);
  EXPECT_FALSE(i.valid);
  EXPECT_FALSE(i.address);
  EXPECT_EQ(i.latitude, -1.0);
  close(fd);
}
