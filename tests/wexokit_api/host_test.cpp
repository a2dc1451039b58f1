// The host program as a user runs it: commands as arguments or on standard
// input, one reply a line, unloading that waits for the last reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "netns.h"

namespace {

// The path goes unquoted into the command line that runHost builds, so a space in it would split
// it into two words.
const std::string kHost = WEXOKIT_HOST;
const std::string kOk = "{ \"type\":\"configure\",\"statusCode\":0,\"status\":\"OK\"}\n";

struct HostRun {
  int rc;
  std::string out;
};

// The arguments are pasted in as shell text, which is why the cases below can use quotes,
// redirection and a here-document.
HostRun runHost(const std::string& arguments) {
  HostRun r;
  r.rc = kvrtest::sh(kHost + " " + arguments, &r.out);  // standard error included
  return r;
}

TEST(HostProgram, CommandsFromArgumentsAndStandardInput) {
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::string file = ::testing::TempDir() + "wexokit_host_" + std::to_string(getpid()) + ".json";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the host reads it.
  std::ofstream(file) << "{\"networkinterface\":\"eth0\"}";
  // The exit status follows the commands, not the replies: a -103 reply still ends with 0. An
  // unknown command gives 1, yet the version after it is still printed; a library that cannot be
  // loaded gives 2.
  struct Case {
    const char* name;
    std::string arguments;
    int rc;
    std::string out;
  } cases[] = {
      {"version", "version", 0, "\"1.3.0\"\n"},
      {"configure from a file, then the last reply before exit", "configure " + file, 0, kOk},
      {"json text", "json '{'", 0,
       "{ \"type\":\"configure\",\"statusCode\":-103,\"status\":\"NOK\",\"result\":{\"error\": "
       "\"<unspecified file>(1): expected key string\"}}\n"},
      {"standard input, quit ends early", "< /dev/stdin <<'EOF'\nversion\njson {}\nquit\nversion\nEOF", 0,
       "\"1.3.0\"\n" + kOk},
      {"unknown command", "bogus version", 1,
       "wexokit-host: unknown command 'bogus' (try --help)\n\"1.3.0\"\n"},
      {"missing file", "configure /nonexistent/x.json", 1,
       "wexokit-host: cannot read configuration file '/nonexistent/x.json'\n"},
      {"missing argument", "wait", 1, "wexokit-host: wait needs an argument\n"},
      {"bad wait", "wait soon", 1, "wexokit-host: wait needs a number of milliseconds, not 'soon'\n"},
      {"library that is not there", "--lib /nonexistent/libwexokit.so version", 2,
       "wexokit-host: cannot load /nonexistent/libwexokit.so: /nonexistent/libwexokit.so: cannot open "
       "shared object file: No such file or directory\n"},
  };
  // EXPECT checks let the loop carry on after a mismatch, so the remaining cases run and the file
  // is still removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun r = runHost(c.arguments);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.out);
  }
  std::remove(file.c_str());
}

TEST(HostProgram, HelpNamesTheCommandsAndTheScanningRule) {
  const HostRun r = runHost("--help");
  EXPECT_EQ(r.rc, 0);
  for (const char* word : {"configure FILE", "interfaces", "start", "refresh", "stop", "version",
                           "allowed to scan"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
