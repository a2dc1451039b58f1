// The application's command line: what it takes itself, what it hands on to
// the RFB library in order, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Application.h"
#include "spine_support.h"

namespace {

// Runs one parse over an argument list of its own and keeps the result for inspection. args is
// declared before app, so it is built first and destroyed last; the options read in libraryArgs()
// point at a count and strings outside themselves.
struct Parsed {
  spinetest::ArgList args;
  Application app;
  // Starts as neither 0 nor the refusal code, so a result is only seen if parseOptions returned
  // it.
  std::int32_t rc = -1;

  explicit Parsed(std::vector<std::string> a) : args(prepend(std::move(a))) {
    rc = app.parseOptions(args.argc(), args.argv.data(), args.copies.data());
  }
  // Puts a program name at index 0, as in a real argv; it also comes back as the first entry of
  // libraryArgs(). Static, because the constructor calls it before any member exists.
  static std::vector<std::string> prepend(std::vector<std::string> a) {
    a.insert(a.begin(), "kvrDisplayServer");
    return a;
  }
  // Reads the count and strings as the parse left them, not the input: "--clip 1 2 3 4 -rfbport
  // 5901" leaves three entries, the program name, "-rfbport" and "5901". The tests call it only
  // after checking that rc is 0.
  std::vector<std::string> libraryArgs() const {
    std::vector<std::string> out;
    const auto& o = app.options();
    for (int i = 0; i < *o.argumentCount; ++i) out.emplace_back(o.argumentCopies[i]);
    return out;
  }
};

}  // namespace

TEST(CommandLine, RefusedCommandLinesGive20003) {
  const std::vector<std::vector<std::string>> cases = {
      {"--targetport", "abc"},               // not a number
      {"--targetport", "99999999999"},       // not an int32
      {"--listen"},                          // missing value
      {"-targetip"},                         // missing value, single-dash form
      {"--listen", "1.2.3.4", "-listen", "5.6.7.8"},  // given twice
      {"--interactive", "--interactive"},    // a switch given twice
      {"--t", "x"},                          // ambiguous: targetip, targetport, targetpasswd
      {"-h"},                                // ambiguous: help, hyperv
      {"--clip", "800"},                     // fewer than four values
      {"--clip", "800", "600", "100"},
      {"--clip", "a", "b", "c", "d"},
  };
  // Each case gets a new Application, so an option seen in one case cannot count as "given twice"
  // in the next.
  for (const auto& args : cases) {
    Parsed p(args);
    EXPECT_EQ(p.rc, kExitBadCommandLine) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, OwnOptionsAreTakenInEverySpelling) {
  // "--lis" works because a prefix is enough when just one option matches it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--listen", "10.0.0.1"}, {"-listen", "10.0.0.1"}, {"--listen=10.0.0.1"}, {"--lis", "10.0.0.1"}}) {
    Parsed p(args);
    ASSERT_EQ(p.rc, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(p.app.options().listen, "10.0.0.1");
    // The help text lists -listen for the library too, yet the application takes it and its value:
    // only the program name is left.
    EXPECT_EQ(p.libraryArgs(), std::vector<std::string>{"kvrDisplayServer"});
  }
  Parsed p({"--clip", "800", "600", "100", "50", "-interactive", "--viewonly", "--savebandwidth", "--rdp",
            "--hyperv", "--targetip", "t", "--targetport", "3389", "--username", "u", "--domain", "d",
            "--targetpasswd", "pw"});
  ASSERT_EQ(p.rc, 0);
  const CommandLineOptions& o = p.app.options();
  // The command line gives W H X Y but GrabArea is written x, y, width, height, so 800 600 100 50
  // becomes {100, 50, 800, 600}.
  EXPECT_EQ(o.clipArea(), (GrabArea{100, 50, 800, 600}));
  EXPECT_TRUE(o.interactive && o.viewonly && o.savebandwidth && o.rdp && o.hyperv);
  EXPECT_EQ(o.targetip, "t");
  EXPECT_EQ(o.targetport, 3389);
  // Joins three values to check them at once: "u" + "d" + "pw".
  EXPECT_EQ(o.username + o.domain + o.targetpasswd, "udpw");
  EXPECT_TRUE(o.helpText.empty());
}

TEST(CommandLine, DefaultsWithNoArguments) {
  Parsed p({});
  ASSERT_EQ(p.rc, 0);
  const CommandLineOptions& o = p.app.options();
  EXPECT_EQ(o.listen, "127.0.0.1");
  EXPECT_FALSE(o.interactive || o.rdp || o.hyperv || o.viewonly);
  // Without --clip the area is all zero, which the grabber takes as the whole virtual screen.
  EXPECT_EQ(o.clipArea(), GrabArea{});
  EXPECT_EQ(p.libraryArgs(), std::vector<std::string>{"kvrDisplayServer"});
}

TEST(CommandLine, UnknownTokensReachTheLibraryInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> library;
  };
  // The third case puts an own switch between library arguments: it is cut out, the rest close up
  // in order, and "stray" is kept although it has no dash.
  const Case cases[] = {
      {{"-rfbport", "5900", "-deferupdate", "20"}, {"-rfbport", "5900", "-deferupdate", "20"}},
      {{"-deferupdate", "20", "-alwaysshared"}, {"-deferupdate", "20", "-alwaysshared"}},
      {{"-passwd", "x", "--interactive", "stray", "-desktop", "D"}, {"-passwd", "x", "stray", "-desktop", "D"}},
      {{"--clip", "1", "2", "3", "4", "-rfbport", "5901"}, {"-rfbport", "5901"}},
  };
  for (const Case& c : cases) {
    Parsed p(c.args);
    ASSERT_EQ(p.rc, 0) << ::testing::PrintToString(c.args);
    std::vector<std::string> expected{"kvrDisplayServer"};
    expected.insert(expected.end(), c.library.begin(), c.library.end());
    EXPECT_EQ(p.libraryArgs(), expected);
  }
}

TEST(CommandLine, HelpInEverySpellingFillsTheOptionList) {
  for (const char* spelling : {"-help", "--help", "--he"}) {
    Parsed p({spelling});
    ASSERT_EQ(p.rc, 0) << spelling;
    // Help is not a refusal: rc stays 0, and a filled helpText is what tells it from a normal
    // start, where the text is empty.
    EXPECT_NE(p.app.options().helpText.find("  -listen arg "), std::string::npos);
    EXPECT_EQ(p.app.options().helpText.find("--"), std::string::npos);
  }
}

TEST(ExitStatus, LowByteZeroFailuresNeverReadAsSuccess) {
  struct Case {
    std::int32_t code;
    int status;
  };
  // An exit status keeps only the low byte: 20000 is 78 * 256 + 32, so it reads as 32. 256 and 512
  // have a low byte of 0 and would look like success, so they must become 1.
  const Case cases[] = {{0, 0}, {20000, 32}, {20001, 33}, {20002, 34}, {20003, 35}, {256, 1}, {512, 1}, {5, 5}};
  for (const Case& c : cases) EXPECT_EQ(processExitStatus(c.code) & 0xFF, c.status) << c.code;
}
