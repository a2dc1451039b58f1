// The real program: help text, exit codes, the interactive commands, two
// instances autoprobing, and the parent-process watch.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "spine_support.h"

using namespace std::chrono_literals;
using spinetest::Child;

namespace {

// The build supplies the path of the program under test. It goes first in the list given to Child,
// which is where the shell test names /bin/sh too.
const std::string kBin = KVR_DISPLAY_SERVER_BIN;

std::vector<std::string> withBin(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return args;
}

// The port a running server reports in its log, or -1.
int selectedPort(const Child& c) { return spinetest::reportedPort(c.output()); }

// Compared byte for byte with the whole output, so the tabs, the blank lines and the spaces before
// some line ends all count. The application's own options come first, then those passed to the
// library, then the interactive commands; a change to the program's help has to be made here as
// well.
const char kHelp[] =
    "Allowed options:\n"
    "  -help                print this help text\n"
    "  -listen arg          arg='adapter-ip', server starts at given adapter\n"
    "  -clip arg            arg='W H X Y', show only subregion with size WxH and \n"
    "                        offset +X+Y\n"
    "  -viewonly            all VNC clients can only watch\n"
    "  -interactive         accept commands entered on stdin\n"
    "  -rdp                 connect to a RDP server\n"
    "  -hyperv              connect to a HyperV server\n"
    "  -targetip arg        arg='target-ip', RDP/HyperV target ip\n"
    "  -targetport arg      arg='target-port', RDP/HyperV target port\n"
    "  -username arg        user name for RDP/HyperV authentification\n"
    "  -domain arg          domain for RDP/HyperV authentification\n"
    "  -targetpasswd arg    password for RDP/HyperV authentification\n"
    "  -savebandwidth       save bandwidth while using some flags of the rdp server\n"
    "\n"
    "These options are allowed and passed to kvrDisplayServer:\n"
    "-rfbport port          TCP port for RFB protocol\n"
    "-rfbwait time          max time in ms to wait for RFB client\n"
    "-rfbauth passwd-file   use authentication on RFB protocol\n"
    "                       (use 'storepasswd' to create a password file)\n"
    "-rfbversion 3.x        Set the version of the RFB we choose to advertise\n"
    "-permitfiletransfer    permit file transfer support\n"
    "-passwd plain-password use authentication \n"
    "                       (use plain-password as password, USE AT YOUR RISK)\n"
    "-deferupdate time      time in ms to defer updates (default 40)\n"
    "-deferptrupdate time   time in ms to defer pointer updates (default none)\n"
    "-desktop name          VNC desktop name (default \"RfbServer\")\n"
    "-alwaysshared          always treat new clients as shared\n"
    "-nevershared           never treat new clients as shared\n"
    "-dontdisconnect        don't disconnect existing clients when a new non-shared\n"
    "                       connection comes in (refuse new connection instead)\n"
    "-httpdir dir-path      enable http server using dir-path home\n"
    "-httpport portnum      use portnum for http connection\n"
    "-enablehttpproxy       enable http proxy support\n"
    "-progressive height    enable progressive updating for slow links\n"
    "-listen ipaddr         listen for connections only on network interface with\n"
    "                       addr ipaddr. '-listen localhost' and hostname work too.\n"
    "\n"
    "If no port is given,  5900 is used.\n"
    "\n"
    "Interactive commands:\n"
    "stop\t\tstop the server.\n"
    "clip W H X Y\tshow only subregion with size WxH and offset +X+Y\n"
    "viewonly\tenable viewonly mode\n"
    "noviewonly\tdisable viewonly mode\n";

}  // namespace

TEST(Program, HelpTextIsExactAndInOrderThroughOnePipe) {
  for (const char* spelling : {"-help", "--help", "--he"}) {
    Child c(withBin({spelling}), spinetest::tempPath("help"));
    // Waits for the exit before reading, so that the output is complete when it is compared.
    EXPECT_EQ(c.wait(20s), 0) << spelling;
    // Full equality also fails on any additional log line, so a help run must print nothing else.
    EXPECT_EQ(c.output(), kHelp) << spelling;
  }
}

// The run-time binders are built before main and freed after it, in reverse
// order, whether or not the run uses them (a help run uses none).
TEST(Program, LoadsItsRunTimeLibrariesBeforeMainAndFreesThemInReverseAtExit) {
  const std::string marks = spinetest::tempPath("fakelib");
  const char* old = std::getenv("LD_LIBRARY_PATH");
  // Copied now because the setenv call below may invalidate the string that getenv returned; after
  // that, old is only tested for null.
  const std::string oldPath = old != nullptr ? old : "";
  ::setenv("LD_LIBRARY_PATH", (std::string(KVR_FAKELIB_DIR) + (old != nullptr ? ":" + oldPath : "")).c_str(), 1);
  ::setenv("KVR_FAKELIB_LOG", marks.c_str(), 1);
  // Has to be started while both variables are set, since the child inherits its environment at
  // that moment.
  Child c(withBin({"-help"}), spinetest::tempPath("help"));
  // Put back at once so that programs started by later tests do not pick up the fake libraries. A
  // variable that was unset before is removed again, not left empty.
  old != nullptr ? ::setenv("LD_LIBRARY_PATH", oldPath.c_str(), 1) : ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("KVR_FAKELIB_LOG");
  // The "unloaded" lines are written while the process exits, so the marks are complete only after
  // this wait.
  EXPECT_EQ(c.wait(20s), 0);
  EXPECT_EQ(c.output(), kHelp);
  // The dynamic loader counts the handles on a library: its constructor runs at the first load and
  // its destructor when the last handle is closed. Several binders on one library therefore leave
  // one "loaded" and one "unloaded" line, and the position of the latter shows when the last of
  // them was freed.
  EXPECT_EQ(spinetest::readFile(marks),
            "loaded libfreerdp2.so.2\n"      // the FreeRDP binders come first
            "loaded libkvrduplication.so\n"  // then Dxgi.DLL and D3D11.DLL
            "unloaded libkvrduplication.so\n"
            "unloaded libfreerdp2.so.2\n");  // its last binder is the first one built
  ::unlink(marks.c_str());
}

TEST(Program, ExitCodesOfStartsThatEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;           // the process keeps the low 8 bits of the code
    const char* logLine;  // a line the failure must leave, or null
  };
  // With the low 8 bits kept, 20000 is seen as 32, 20001 as 33, 20002 as 34 and 20003 as 35, so
  // the four failures can still be told apart.
  const Case cases[] = {
      {{"--targetport", "abc"}, 20003 & 0xFF, nullptr},
      {{"--clip", "1", "2"}, 20003 & 0xFF, nullptr},
      {{"-rfbport", "99999"}, 20001 & 0xFF, "failed to create rfb screen.\n"},
      {{"-httpport", "-1"}, 20001 & 0xFF, "failed to create rfb screen.\n"},
      {{"--rdp"}, 20000 & 0xFF, "console_guess failed\n"},
      {{"--listen", "300.1.1.1"}, 20002 & 0xFF, "Error: could not obtain listening port.\n"},
      {{"-rfbport", "0"}, 20002 & 0xFF, "Error: could not obtain listening port.\n"},
      {{"--listen", "not-an-address"}, 20002 & 0xFF, "Failure autoprobing: "},
      // This build has no RDP-fed capture: even with clip the grabber set-up
      // fails before any connection attempt.
      {{"--rdp", "--clip", "64", "48", "0", "0", "-rfbport", std::to_string(spinetest::freeLoopbackPort())},
       20000 & 0xFF, "console_guess failed\n"},
      {{"--hyperv", "-rfbport", std::to_string(spinetest::freeLoopbackPort())}, 0, "shutdown the vnc server\n"},
  };
  for (const Case& c : cases) {
    Child child(withBin(c.args), spinetest::tempPath("exit"));
    EXPECT_EQ(child.wait(30s), c.status) << ::testing::PrintToString(c.args) << child.output();
    if (c.logLine) {
      EXPECT_NE(child.output().find(c.logLine), std::string::npos) << child.output();
    }
    // Status 35 marks the refused command lines. They must end silently, before any log line of
    // the server.
    if (c.status == (20003 & 0xFF)) {
      EXPECT_EQ(child.output(), "");  // nothing printed, nothing started
    }
  }
}

TEST(Program, InteractiveCommandsAnswerAndStopEndsWithZero) {
  const int port = spinetest::freeLoopbackPort();
  Child c(withBin({"-interactive", "-rfbport", std::to_string(port)}), spinetest::tempPath("stdin"));
  // The marker is also where the reply scan below starts, so it has to be in the output before the
  // first command is sent.
  ASSERT_TRUE(c.waitForOutput("Interactive session started:\n", 20s)) << c.output();
  struct Step {
    const char* line;
    const char* reply;  // null: no reply
  };
  // Commands are case-sensitive ("Stop" fails), clip needs four numbers in the order W H X Y and
  // refuses a negative width, and an empty line gets no answer. "clip 0 0 0 0" is valid and
  // selects the whole screen.
  const Step steps[] = {
      {"clip 800 600 100 50\n", "OK\n"}, {"clip 800 600\n", "FAIL 0\n"}, {"clip a b c d\n", "FAIL 0\n"},
      {"clip -1 600 0 0\n", "FAIL 0\n"}, {"viewonly\n", "OK\n"},         {"noviewonly\n", "OK\n"},
      {"Stop\n", "FAIL 0\n"},            {"bogus words\n", "FAIL 0\n"},  {"\n", nullptr},
      {"clip 0 0 0 0\n", "OK\n"},
  };
  // Grows by one reply per step and is compared with all replies so far, so a missing, surplus or
  // misplaced reply shows up.
  std::string expected;
  for (const Step& s : steps) {
    c.write(s.line);
    // The empty line adds nothing, so its own wait can succeed at once; a wrong reply to it would
    // make the comparison of the following step fail.
    if (s.reply) expected += s.reply;
    // Each reply must come before the next command is sent.
    const std::string marker = "Interactive session started:\n";
    // Polls the whole output again each time and picks the replies out of the log lines mixed with
    // them. For example "OK\n", a log line and "FAIL 0\n" after the marker give "OK\nFAIL 0\n".
    ASSERT_TRUE(spinetest::waitFor(
        [&] {
          const std::string out = c.output();
          std::string replies;
          std::size_t pos = out.find(marker) + marker.size();
          while (pos < out.size()) {
            const std::size_t end = out.find('\n', pos);
            // A last line without its newline may still be in the middle of being written; it is
            // left for the next poll.
            if (end == std::string::npos) break;
            // The + 1 keeps the newline, so that only a complete line equal to a reply matches.
            const std::string line = out.substr(pos, end - pos + 1);
            if (line == "OK\n" || line == "FAIL 0\n") replies += line;
            pos = end + 1;
          }
          return replies == expected;
        },
        10s))
        << "after " << s.line << c.output();
  }
  // The port is taken from the log and not from the variable above, because the server may settle
  // on another one when the requested port is busy.
  EXPECT_NE(selectedPort(c), -1);
  EXPECT_TRUE(spinetest::canConnect(selectedPort(c)));
  // Sent outside the step table, since the process ends after it and its result is checked through
  // the exit status.
  c.write("stop\n");
  EXPECT_EQ(c.wait(20s), 0) << c.output();
  const std::string out = c.output();
  EXPECT_NE(out.find("OK\n"), std::string::npos);
  EXPECT_NE(out.find("shutdown the vnc server\n"), std::string::npos);
}

TEST(Program, EndOfInputKeepsTheServerRunning) {
  Child c(withBin({"-interactive", "-rfbport", std::to_string(spinetest::freeLoopbackPort())}),
          spinetest::tempPath("eof"));
  ASSERT_TRUE(c.waitForOutput("Interactive session started:\n", 20s));
  c.closeInput();
  // Here -1 is the wanted result: the wait ran out with the process still alive. A passing run
  // therefore takes the full 700 ms.
  EXPECT_EQ(c.wait(700ms), -1) << "the server must not stop at the end of its input\n" << c.output();
  ::kill(c.pid(), SIGTERM);
}

TEST(Program, SecondInstanceAutoprobesTheNextPort) {
  // Asks for two ports in a row so that the second instance has somewhere to go after the first
  // has taken its port.
  const int port = spinetest::freeLoopbackPortRange(2);
  ASSERT_GT(port, 0);
  Child a(withBin({"-interactive", "-rfbport", std::to_string(port)}), spinetest::tempPath("first"));
  // The first server must be up before the second starts, or there would be no occupied port to
  // probe past.
  ASSERT_TRUE(a.waitForOutput("Interactive session started:\n", 20s)) << a.output();
  const int first = selectedPort(a);
  // Not tested for equality, as another process may take the port between the search and the
  // start.
  ASSERT_GE(first, port);
  // Uses the port the first server really got, which guarantees the collision.
  Child b(withBin({"-interactive", "-rfbport", std::to_string(first)}), spinetest::tempPath("second"));
  ASSERT_TRUE(b.waitForOutput("Interactive session started:\n", 20s)) << b.output();
  const int second = selectedPort(b);
  EXPECT_GT(second, first);
  EXPECT_NE(b.output().find("Autoprobing selected TCP port " + std::to_string(second) + "\n"), std::string::npos);
  EXPECT_EQ(spinetest::listenAddressOfPort(first), 0x7F000001LL);
  EXPECT_EQ(spinetest::listenAddressOfPort(second), 0x7F000001LL);
  b.write("stop\n");
  a.write("stop\n");
  EXPECT_EQ(b.wait(20s), 0);
  EXPECT_EQ(a.wait(20s), 0);
}

TEST(Program, ShutsDownWithZeroWhenItsParentEnds) {
  // The server's parent is a shell that exits once the server runs; this
  // process becomes the orphan's new parent and collects its exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string log = spinetest::tempPath("parent-log");
  const std::string pidFile = spinetest::tempPath("parent-pid");
  // Starts the server in the background, stores its pid from $!, then polls the log until the
  // server has reported its parent. Leaving earlier could let the shell die before the server
  // knows whom to watch. The loop gives up after 400 rounds of 0.05 s, about 20 s. The paths stand
  // in single quotes, so they must not contain one.
  const std::string script = "'" + kBin + "' -rfbport " + std::to_string(spinetest::freeLoopbackPort()) + " >'" +
                             log + "' 2>&1 </dev/null & echo $! >'" + pidFile +
                             "'; i=0; while ! grep -q 'the parent pid' '" + log +
                             "' 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
  Child shell({"/bin/sh", "-c", script}, spinetest::tempPath("shell"));
  // Allows 30 s, more than the loop's 20 s, so a server that never logs still lets the shell
  // finish and the checks below report it.
  ASSERT_EQ(shell.wait(30s), 0);
  // The pid file is written before the shell starts its loop, so it is complete once the shell has
  // ended.
  const pid_t server = pid_t(std::stol(spinetest::readFile(pidFile)));
  // Only a parent can collect an exit status; this works because the subreaper setting made this
  // process inherit the server.
  const int status = spinetest::waitPid(server, 20s);
  // A server that missed its parent's end would run on after the test, so it is killed here before
  // the failure is reported.
  if (status == -1) ::kill(server, SIGKILL);
  EXPECT_EQ(status, 0) << spinetest::readFile(log);
  const std::string text = spinetest::readFile(log);
  EXPECT_NE(text.find("the parent lives no more - shutdown the vnc server\n"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown the vnc server\n"), std::string::npos);
  ::unlink(log.c_str());
  ::unlink(pidFile.c_str());
}
