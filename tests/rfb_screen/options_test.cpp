// The library's own option parser: what each option does to the screen record,
// which tokens it consumes, and what makes it fail.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rfb.h"
#include "spine_support.h"

namespace {

// The parser gets pointers into the strings that text owns. A copied Args would still point into
// the strings of the one it was copied from, so each test builds it in place and keeps it there.
struct Args {
  std::vector<std::string> text;
  std::vector<char*> ptrs;
  int argc = 0;
  explicit Args(std::vector<std::string> t) : text(std::move(t)) {
    for (auto& s : text) ptrs.push_back(s.data());
    // The null ends the array as in a real argv. It is not counted, because argc is taken from
    // text.
    ptrs.push_back(nullptr);
    argc = int(text.size());
  }
  // Reads through ptrs up to the current argc, because the parser removes the tokens it consumed
  // from the pointer array and lowers the count. The text member still holds the full original
  // list.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(ptrs[std::size_t(i)]);
    return out;
  }
};

struct Screen {
  _rfbScreenInfo s;
  // Presetting the file check lets a test see that -passwd replaces it with rfbPasswordListCheck.
  Screen() { s.onCheckPassword = rfbPasswordFileCheck; }
  ~Screen() { rfbFreePasswordList(&s); }
};

}  // namespace

TEST(LibraryOptions, EachOptionSetsItsFieldAndIsConsumed) {
  Screen sc;
  Args a({"prog", "-rfbport", "5901", "-foo", "-rfbwait", "1500", "-deferupdate", "20", "-deferptrupdate", "7",
          "-desktop", "Office", "-alwaysshared", "-nevershared", "-dontdisconnect", "-httpdir", "/srv",
          "-httpport", "5802", "-enablehttpproxy", "-progressive", "64", "-listen", "localhost",
          "-permitfiletransfer", "-rfbversion", "3.7", "positional", "-sslcertfile", "c.pem"});
  // Cleared first, so that finding it true afterwards shows that the parse turned it on.
  sc.s.autoProbePort = false;
  ASSERT_TRUE(rfbParseArguments(&sc.s, &a.argc, a.ptrs.data()));
  // The unknown -foo and the lone word stand between known options, so this also shows that
  // parsing goes on past tokens it does not know and keeps the rest in their order.
  EXPECT_EQ(a.left(), (std::vector<std::string>{"prog", "-foo", "positional"}));
  EXPECT_EQ(sc.s.rfbPort, 5901);
  EXPECT_TRUE(sc.s.autoProbePort);
  EXPECT_EQ(sc.s.clientWaitMs, 1500);
  EXPECT_EQ(sc.s.deferUpdateMs, 20);
  EXPECT_EQ(sc.s.deferPointerMs, 7);
  EXPECT_STREQ(sc.s.desktopTitle, "Office");
  EXPECT_TRUE(sc.s.alwaysShared);
  // Both sharing flags end up set: the parser records contradictory options and does not reject
  // them.
  EXPECT_TRUE(sc.s.neverShared);
  EXPECT_TRUE(sc.s.dontDisconnect);
  EXPECT_STREQ(sc.s.httpDirectory, "/srv");
  EXPECT_EQ(sc.s.httpServicePort, 5802);
  EXPECT_TRUE(sc.s.httpEnableProxyConnect);
  EXPECT_EQ(sc.s.progressiveHeight, 64);
  // The address is kept in network byte order, hence the conversion of the constant.
  EXPECT_EQ(sc.s.listenAddress, htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(sc.s.fileTransferAllowed);
  EXPECT_EQ(sc.s.protocolMajor, 3);
  EXPECT_EQ(sc.s.protocolMinor, 7);
  EXPECT_STREQ(sc.s.sslCertFile, "c.pem");
  EXPECT_FALSE(sc.s.useDefaultCredentials);
}

TEST(LibraryOptions, OnlyTheProgramNameSucceedsWithDefaultCredentials) {
  Screen sc;
  Args a({"prog"});
  EXPECT_TRUE(rfbParseArguments(&sc.s, &a.argc, a.ptrs.data()));
  EXPECT_EQ(a.argc, 1);
  EXPECT_TRUE(sc.s.useDefaultCredentials);
  // A null count is accepted and is a success, not a failure.
  EXPECT_TRUE(rfbParseArguments(&sc.s, nullptr, a.ptrs.data()));
}

TEST(LibraryOptions, PasswordIsUnescapedAndCopied) {
  struct Case {
    std::string value;
    const char* stored;  // null: a list without a password
  };
  // As characters, the first value is a backslash and an x, stored as x. The second holds two
  // backslashes and keeps one. The third ends in a backslash with nothing to escape, which is
  // dropped.
  const Case cases[] = {{"\\x", "x"}, {"a\\\\b", "a\\b"}, {"end\\", "end"}, {"plain", "plain"}, {"", nullptr}};
  for (const Case& c : cases) {
    Screen sc;
    Args a({"prog", "-passwd", c.value});
    ASSERT_TRUE(rfbParseArguments(&sc.s, &a.argc, a.ptrs.data()));
    EXPECT_EQ(sc.s.onCheckPassword, rfbPasswordListCheck);
    auto** list = static_cast<char**>(sc.s.passwordData);
    ASSERT_NE(list, nullptr);
    if (c.stored) {
      ASSERT_NE(list[0], nullptr);
      EXPECT_STREQ(list[0], c.stored);
      EXPECT_NE(list[0], a.text[2].data());  // a copy, not the argument
    } else {
      EXPECT_EQ(list[0], nullptr);
    }
    // The second slot must be readable and null even for the empty password, whose first slot is
    // null already.
    EXPECT_EQ(list[1], nullptr);
  }
}

TEST(LibraryOptions, RefusedValuesPrintTheUsageAndFail) {
  // A missing value, -help, and ports or delays that cannot be one.
  const std::vector<std::vector<std::string>> cases = {
      {"prog", "-passwd"},           {"prog", "-rfbport"},          {"prog", "-help"},
      {"prog", "-rfbport", "-1"},    {"prog", "-rfbport", "65536"}, {"prog", "-httpport", "70000"},
      {"prog", "-httpport", "-5"},   {"prog", "-deferupdate", "-1"}, {"prog", "-deferptrupdate", "-20"},
      {"prog", "-rfbwait", "-1"},    {"prog", "-rfbport", "99999999999999999999"},
  };
  for (const auto& argv : cases) {
    Screen sc;
    Args a(argv);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rfbParseArguments(&sc.s, &a.argc, a.ptrs.data())) << argv[1];
    const std::string err = testing::internal::GetCapturedStderr();
    // One line of the option list stands for the whole usage text.
    EXPECT_NE(err.find("-rfbport port          TCP port for RFB protocol\n"), std::string::npos) << argv[1];
  }
  // Edge values are ports.
  for (const char* port : {"0", "65535", " +17", "12abc"}) {
    // Blanks, a plus sign and trailing letters do not make a port invalid. Only acceptance is
    // checked here, not the number stored.
    Screen sc;
    Args a({"prog", "-rfbport", port});
    EXPECT_TRUE(rfbParseArguments(&sc.s, &a.argc, a.ptrs.data())) << port;
  }
}

TEST(LibraryOptions, AnUnresolvableListenAddressFailsWithoutTheUsage) {
  Screen sc;
  Args a({"prog", "-listen", "no-such-host.invalid"});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rfbParseArguments(&sc.s, &a.argc, a.ptrs.data()));
  // The empty output sets this failure apart from a refused value, which prints the option list.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LibraryOptions, UnreadableVersionLeavesTheFields) {
  Screen sc;
  Args a({"prog", "-rfbversion", "x.y"});
  ASSERT_TRUE(rfbParseArguments(&sc.s, &a.argc, a.ptrs.data()));
  // The parse succeeds, and the version stays at its default of 3.8.
  EXPECT_EQ(sc.s.protocolMajor, 3);
  EXPECT_EQ(sc.s.protocolMinor, 8);
}
