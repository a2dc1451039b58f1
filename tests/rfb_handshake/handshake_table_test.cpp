// The handshake byte by byte against the library's listener: what a client
// sends, what the server answers, and the state the server's client record is
// left in, for every protocol version and security path.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "live_server.h"
#include "rfbclient.h"
#include "spine_support.h"
#include "vncauth.h"

using namespace std::chrono_literals;
using kvrtest::rfb::Bytes;
using kvrtest::rfb::Socket;
using rfbtest::LiveServer;

namespace {

// A table of exchanges is played over a real socket against a fresh server per row: the steps run
// in order, then the test checks either that the connection and its record are gone or which state
// the record rests in, and last that the captured log holds the row's line. The tests below the
// table reuse two shorter clients, one that stops at the password result and one that goes through
// to ServerInit. Output capture is started before each server, because the listener thread logs on
// its own schedule. The marker for a closed connection is negative, so it cannot equal one of the
// states 2, 3 and 4 that the rows expect.
constexpr int kClosed = -1;

// One exchange step. Answer reads the 16-byte challenge and replies with the
// VNC response for `text` (computed with OpenSSL's DES, not the server's).
struct Step {
  // The kind decides which field counts: Send, Expect and Answer use text, Skip uses count. Expect
  // also takes the number of bytes to read from the length of text.
  enum Kind { Send, Expect, Skip, Answer } kind;
  std::string text;  // bytes to send or expect; the password for Answer
  std::size_t count = 0;  // bytes to skip
};
Step send(std::string b) { return {Step::Send, std::move(b)}; }
Step expect(std::string b) { return {Step::Expect, std::move(b)}; }
Step skip(std::size_t n) { return {Step::Skip, {}, n}; }
Step answer(std::string password) { return {Step::Answer, std::move(password)}; }

// Writes the value high byte first, as the protocol sends integers: u32(40) gives the bytes 0, 0,
// 0, 40. The brace list keeps zero bytes as characters, where a C string would end at the first
// one.
std::string u32(std::uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// A reason string on the wire is its length, then the text without a terminator: "password check
// failed!" becomes u32(22) and 22 characters.
std::string reason(const std::string& text) { return u32(std::uint32_t(text.size())) + text; }

// ServerInit of the test screen: 64x48, 32 bits per pixel, depth 32, little
// endian, true colour, maxima 255, shifts 0/8/16, then the name.
std::string serverInit(const std::string& name) {
  // These are 20 fixed bytes. Two-byte fields have the high byte first, so 0, 64 is the width and
  // 0, 48 the height; the last three zeros are padding. The casts are needed because 255 does not
  // fit a signed char in a brace list.
  std::string s = {0, 64, 0, 48, 32, 32, 0, 1, 0, char(255), 0, char(255), 0, char(255), 0, 8, 16, 0, 0, 0};
  return s + u32(std::uint32_t(name.size())) + name;
}

const std::string kTitle = "kvrDisplayServer";  // the default name: 24 + 16 = 40 bytes

struct Case {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold nothing but
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  std::vector<Step> steps;
  // 2 while the password response is awaited, 3 while ClientInit is awaited, 4 once ServerInit has
  // been sent.
  int state;        // protocol state of the client record afterwards, or kClosed
  // Searched for as a substring, so a row may give just the start of a line, as the first version
  // mismatch row does.
  std::string log;  // a line the server logs on the way (may be empty)
};

std::vector<Case> cases() {
  const std::vector<std::string> pw = {"-passwd", "s3cret"};
  // Strings with a zero byte need an explicit length: std::string(1, '\0') sends one byte where
  // "\0" would send none, and the garbage row counts its 12 bytes to fill a whole version message.
  // The row with "12345678-and-more" succeeds because VNC authentication uses just the first eight
  // characters as its key.
  return {
      {"v33_no_password", {}, {expect("RFB 003.008\n"), send("RFB 003.003\n"), expect(u32(1))}, 3,
       "Protocol version sent 3.3, using 3.3\n"},
      {"v33_init", {}, {skip(12), send("RFB 003.003\n"), expect(u32(1)), send("\1"), expect(serverInit(kTitle))}, 4,
       ""},
      {"v33_password", pw, {skip(12), send("RFB 003.003\n"), expect(u32(2)), skip(16)}, 2, ""},
      {"v33_password_right", pw, {skip(12), send("RFB 003.003\n"), expect(u32(2)), answer("s3cret"), expect(u32(0))},
       3, ""},
      {"v33_password_wrong", pw, {skip(12), send("RFB 003.003\n"), expect(u32(2)), answer("wrong"), expect(u32(1))},
       kClosed, "rfbAuthProcessClientMessage: password check failed\n"},
      {"v35_uses_33_rules", {}, {skip(12), send("RFB 003.005\n"), expect(u32(1))}, 3, ""},
      {"v37_no_password", {}, {skip(12), send("RFB 003.007\n"), expect("\1\1"), send("\1")}, 3, ""},
      {"v37_init_without_result", {}, {skip(12), send("RFB 003.007\n"), expect("\1\1"), send("\1"), send("\1"),
                                       expect(serverInit(kTitle))}, 4, ""},
      {"v37_password_wrong_no_reason", pw, {skip(12), send("RFB 003.007\n"), expect("\1\2"), send("\2"),
                                            answer("nope"), expect(u32(1))}, kClosed, ""},
      {"v38_no_password", {}, {skip(12), send("RFB 003.008\n"), expect("\1\1"), send("\1"), expect(u32(0))}, 3,
       "rfbProcessClientSecurityType: returning securityResult for client rfb version >= 3.8\n"},
      {"v38_init", {}, {skip(12), send("RFB 003.008\n"), expect("\1\1"), send("\1"), expect(u32(0)), send(std::string(1, '\0')),
                        expect(serverInit(kTitle))}, 4, ""},
      {"v314_uses_38_rules", {}, {skip(12), send("RFB 003.014\n"), expect("\1\1"), send("\1"), expect(u32(0))}, 3,
       ""},
      {"v38_password", pw, {skip(12), send("RFB 003.008\n"), expect("\1\2"), send("\2"), skip(16)}, 2,
       "rfbProcessClientSecurityType: executing handler for type 2\n"},
      {"v38_password_right", pw, {skip(12), send("RFB 003.008\n"), expect("\1\2"), send("\2"), answer("s3cret"),
                                  expect(u32(0)), send("\1"), expect(serverInit(kTitle))}, 4, ""},
      {"v38_password_wrong_with_reason", pw, {skip(12), send("RFB 003.008\n"), expect("\1\2"), send("\2"),
                                              answer("s3cre"), expect(u32(1) + reason("password check failed!"))},
       kClosed, "authProcessClientMessage: authentication failed from 127.0.0.1\n"},
      {"v38_password_only_first_eight_count", {"-passwd", "12345678"},
       {skip(12), send("RFB 003.008\n"), expect("\1\2"), send("\2"), answer("12345678-and-more"), expect(u32(0))}, 3,
       ""},
      {"v38_type_bypass_refused", pw, {skip(12), send("RFB 003.008\n"), expect("\1\2"), send("\1")}, kClosed,
       "rfbProcessClientSecurityType: wrong security type (1) requested\n"},
      {"v38_unknown_type_refused", {}, {skip(12), send("RFB 003.008\n"), expect("\1\1"), send("\x13")}, kClosed,
       "rfbProcessClientSecurityType: wrong security type (19) requested\n"},
      {"v3889_no_result_no_clientinit", {}, {skip(12), send("RFB 003.889\n"), expect("\1\1"), send("\1"),
                                             expect(serverInit(kTitle))}, 4, ""},
      {"v3889_password", pw, {skip(12), send("RFB 003.889\n"), expect("\1\2"), send("\2"), answer("s3cret"),
                              expect(u32(0)), send("\1"), expect(serverInit(kTitle))}, 4, ""},
      {"v40_mismatch", {}, {skip(12), send("RFB 004.000\n")}, kClosed,
       "RFB protocol version mismatch - server 3.8, client 4.0"},
      {"v40_mismatch_with_password", pw, {skip(12), send("RFB 004.000\n")}, kClosed, "Client Protocol Version 4.0\n"},
      {"garbage_logged_escaped", {}, {skip(12), send(std::string("HTTP/\x01\n\0\x7f\\ab", 12))}, kClosed,
       "rfbProcessClientProtocolVersion: not a valid RFB client: HTTP/\\x01\\x0a\\x00\\x7f\\\\ab\n"},
      {"title_cut_to_127", {"-desktop", std::string(200, 'T')},
       {skip(12), send("RFB 003.008\n"), expect("\1\1"), send("\1"), expect(u32(0)), send("\1"),
        expect(serverInit(std::string(127, 'T')))}, 4, ""},
  };
}

// GoogleTest finds this by argument type, so it has to stay in the namespace of Case; failures
// then show the row's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HandshakeTable : public ::testing::TestWithParam<Case> {};

// Returns void because ASSERT_EQ leaves the function with a plain return. The caller has to wrap
// the call in ASSERT_NO_FATAL_FAILURE, or the test would go on after a failed step.
void runSteps(Socket& s, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Send: s.write(step.text.data(), step.text.size()); break;
      case Step::Skip: s.skip(step.count); break;
      case Step::Expect: {
        // Takes no more than the expected length, so surplus bytes stay in the socket and upset
        // the next step or the final check for silence.
        const Bytes got = s.read(step.text.size());
        ASSERT_EQ(std::string(got.begin(), got.end()), step.text);
        break;
      }
      case Step::Answer: {
        const Bytes challenge = s.read(16);
        // The response depends on the challenge just read, so it cannot be a fixed text in the
        // table.
        const auto r = kvrtest::rfb::vncAuthResponse(step.text, challenge.data());
        s.write(r.data(), r.size());
        break;
      }
    }
  }
}

}  // namespace

TEST_P(HandshakeTable, ServerBytesAndState) {
  const Case& c = GetParam();
  // Declared before the server and so destroyed after it: the capture still runs while the server
  // shuts down.
  spinetest::StdoutCapture out;
  LiveServer server(c.args);
  ASSERT_NE(server.screen(), nullptr);
  Socket s = Socket::connectTcp("127.0.0.1", std::uint16_t(server.port()), 10000);
  ASSERT_NO_FATAL_FAILURE(runSteps(s, c.steps));
  if (c.state == kClosed) {
    EXPECT_TRUE(s.waitClosed(10000)) << "nothing more may follow, and the connection ends";
    // The client can see the close before the server has freed its record, so this waits for the
    // list and the count of records to reach zero.
    EXPECT_TRUE(server.waitForNoRecords());
  } else {
    // The listener thread may set the state after its last bytes have arrived here, hence a wait
    // instead of a single look.
    EXPECT_TRUE(server.waitForStates({c.state})) << "states differ";
    EXPECT_FALSE(s.readable(50)) << "the server sent more than expected";
  }
  if (!c.log.empty()) {
    EXPECT_TRUE(spinetest::waitFor([&] { return out.text().find(c.log) != std::string::npos; }, 10s)) << out.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, HandshakeTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- password files ------------------------------------------------------

namespace {

// Declare it before the server that reads the file, so that the file is removed after the server
// has stopped. If the file was not created, unlink fails without effect.
struct PasswordFile {
  std::string path = spinetest::tempPath("rfbauth");
  ~PasswordFile() { ::unlink(path.c_str()); }
};

// Client side of a 3.8 VNC-authentication handshake up to the result; the
// connection stays open in *keep when given.
std::string authenticate(int port, const std::string& password, Socket* keep = nullptr) {
  Socket s = Socket::connectTcp("127.0.0.1", std::uint16_t(port), 10000);
  s.skip(12);
  s.write("RFB 003.008\n", 12);
  const Bytes types = s.read(2);
  // A third outcome besides "ok" and "refused", so a wrong offer of security types fails a test
  // whichever of the two it expected.
  if (types != Bytes{1, 2}) return "types";
  s.write("\2", 1);
  const Bytes challenge = s.read(16);
  const auto r = kvrtest::rfb::vncAuthResponse(password, challenge.data());
  s.write(r.data(), r.size());
  // Zero means success. After a refusal a 3.8 server also sends a reason, which is left unread.
  const std::string outcome = s.u32() == 0 ? "ok" : "refused";
  if (keep) *keep = std::move(s);
  return outcome;
}

}  // namespace

TEST(PasswordFileAuth, FileWrittenByTheLibraryAdmitsOnlyItsPassword) {
  PasswordFile file;
  ASSERT_TRUE(rfbWritePasswordFile(file.path.c_str(), "filepass"));
  spinetest::StdoutCapture out;
  LiveServer server({"-rfbauth", file.path});
  EXPECT_EQ(authenticate(server.port(), "filepass"), "ok");
  // One letter short of the eight-letter password: a matching beginning must not be enough.
  EXPECT_EQ(authenticate(server.port(), "filepas"), "refused");
  EXPECT_EQ(authenticate(server.port(), "filepass"), "ok") << "every connection gets a fresh challenge";
}

TEST(PasswordFileAuth, FileShorterThanEightBytesRefusesEveryViewer) {
  PasswordFile file;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server can read it.
  std::ofstream(file.path, std::ios::binary) << std::string("\x01\x02\x03\x04\x05\x06\x07", 7);
  spinetest::StdoutCapture out;
  LiveServer server({"-rfbauth", file.path});
  EXPECT_EQ(authenticate(server.port(), ""), "refused");
  EXPECT_EQ(authenticate(server.port(), "anything"), "refused");
  const std::string line = "Couldn't read password file: " + file.path + "\n";
  const std::string log = out.text();
  // The log is read once without waiting, so the test relies on the line being written before the
  // refusal reaches the client. Searching again from first + 1 skips the match already found.
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "logged for each viewer";
}

TEST(PasswordFileAuth, MissingFileRefuses) {
  spinetest::StdoutCapture out;
  LiveServer server({"-rfbauth", "/nonexistent/kvr-rfbauth"});
  EXPECT_EQ(authenticate(server.port(), "x"), "refused");
}

// Two servers in one process, one open and one with a password, share the
// process's list of security types: the one with a password still offers
// only VNC authentication and refuses a client that picks None.
TEST(SecurityTypes, AnOpenServerInTheProcessDoesNotOpenOneWithAPassword) {
  spinetest::StdoutCapture out;
  LiveServer open({});
  LiveServer locked({"-passwd", "s3cret"});
  {
    // The open server completes its offer of type 1 before the other is asked, so None is already
    // in use in the process when the second offer is checked.
    Socket s = Socket::connectTcp("127.0.0.1", std::uint16_t(open.port()), 10000);
    s.skip(12);
    s.write("RFB 003.008\n", 12);
    EXPECT_EQ(s.read(2), (Bytes{1, 1}));
  }
  Socket s = Socket::connectTcp("127.0.0.1", std::uint16_t(locked.port()), 10000);
  s.skip(12);
  s.write("RFB 003.008\n", 12);
  EXPECT_EQ(s.read(2), (Bytes{1, 2}));
  s.write("\1", 1);
  EXPECT_TRUE(s.waitClosed(10000));
}

// ---- view-only passwords and sharing -------------------------------------

TEST(PasswordList, IndexAtOrAfterTheViewOnlyMarkMakesTheClientViewOnly) {
  spinetest::StdoutCapture out;
  // The library's option gives a one-entry list; a list with a view-only
  // password is what an application installs itself, allocated the way the
  // library frees it.
  LiveServer server({}, 64, 48, [](rfbScreenInfoPtr s) {
    // Two passwords and the null entry that ends the list; the array sizes 5 and 6 include the
    // terminators. The view-only mark is not set here: the expected results need index 0 below it
    // and index 1 at or above it.
    char** list = new char*[3];
    list[0] = new char[5];
    std::memcpy(list[0], "full", 5);
    list[1] = new char[6];
    std::memcpy(list[1], "watch", 6);
    list[2] = nullptr;
    s->passwordData = list;
    s->onCheckPassword = rfbPasswordListCheck;
  });
  Socket full, watch;
  EXPECT_EQ(authenticate(server.port(), "full", &full), "ok");
  EXPECT_EQ(authenticate(server.port(), "watch", &watch), "ok");
  EXPECT_EQ(authenticate(server.port(), "other"), "refused");
  ASSERT_TRUE(server.waitForStates({3, 3})) << "the refused one is gone, the others wait for ClientInit";
  // The flags are copied out while the records exist, because stop() destroys the screen and the
  // clients with it.
  std::vector<bool> viewOnly;
  rfbClientIteratorPtr it = rfbNewClientIterator(server.screen());
  while (rfbClientPtr cl = rfbNextClient(it)) viewOnly.push_back(cl->viewOnly);
  rfbFreeClientIterator(it);
  full.close();
  watch.close();
  server.stop();
  EXPECT_EQ(viewOnly, (std::vector<bool>{true, false}));  // newest first
}

namespace {

// Returns once ServerInit has arrived. A function that returns a value cannot use ASSERT, so a
// failed handshake is recorded and the client is handed back all the same.
kvrtest::rfb::Client viewer(int port, bool shared) {
  auto c = kvrtest::rfb::Client::connect("127.0.0.1", std::uint16_t(port), 10000);
  kvrtest::rfb::HandshakeOptions o;
  o.shared = shared;
  const auto hs = c.handshake(o);
  EXPECT_TRUE(hs.ok) << hs.reason;
  return c;
}

}  // namespace

TEST(Sharing, NonSharedNewcomerClosesTheEarlierViewer) {
  spinetest::StdoutCapture out;
  LiveServer server({});
  auto first = viewer(server.port(), true);
  // The newcomer's flag decides: the first viewer asked to share and is closed anyway.
  auto second = viewer(server.port(), false);
  EXPECT_TRUE(first.waitClosed(10000));
  EXPECT_FALSE(second.waitClosed(100));
  EXPECT_NE(out.text().find("Not shared - closing connection to client 127.0.0.1\n"), std::string::npos);
}

// Each newcomer connects the moment the viewer before it has its ServerInit,
// while the server may still be finishing that viewer's ClientInit: every
// newcomer closes the one before it, and only the last stays.
TEST(Sharing, NonSharedNewcomersRightAfterEachServerInitLeaveOnlyTheLast) {
  spinetest::StdoutCapture out;
  LiveServer server({});
  // Keeping all 31 clients here holds their own ends open, so a close seen below comes from the
  // server. Indexes 0 to 29 must close and index 30 must stay.
  std::vector<kvrtest::rfb::Client> viewers;
  viewers.push_back(viewer(server.port(), true));
  for (int i = 0; i < 30; ++i) viewers.push_back(viewer(server.port(), false));
  for (std::size_t i = 0; i + 1 < viewers.size(); ++i) EXPECT_TRUE(viewers[i].waitClosed(10000)) << i;
  EXPECT_FALSE(viewers.back().waitClosed(100));
}

TEST(Sharing, DontDisconnectRefusesTheNewcomerAfterServerInit) {
  spinetest::StdoutCapture out;
  LiveServer server({"-dontdisconnect"});
  auto first = viewer(server.port(), true);
  auto second = viewer(server.port(), false);  // ServerInit arrives, then the close
  // Waiting for the close first gives the server time to log the refusal that is looked up below.
  EXPECT_TRUE(second.waitClosed(10000));
  EXPECT_FALSE(first.waitClosed(100));
  EXPECT_NE(out.text().find("-dontdisconnect: Not shared & existing client\n"), std::string::npos);
  EXPECT_NE(out.text().find("  refusing new client 127.0.0.1\n"), std::string::npos);
}

TEST(Sharing, AlwaysSharedKeepsBothAndNeverSharedClosesEvenSharedOnes) {
  spinetest::StdoutCapture out;
  {
    // The inner scope stops this server and its viewers before the next one starts with the
    // opposite option.
    LiveServer server({"-alwaysshared"});
    auto first = viewer(server.port(), false);
    auto second = viewer(server.port(), false);
    EXPECT_FALSE(first.waitClosed(100));
    EXPECT_TRUE(server.waitForStates({4, 4}));
  }
  LiveServer server({"-nevershared"});
  auto first = viewer(server.port(), true);
  auto second = viewer(server.port(), true);
  EXPECT_TRUE(first.waitClosed(10000));
}
