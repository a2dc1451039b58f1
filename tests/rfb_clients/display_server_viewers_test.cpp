// The real kvrDisplayServer program serving viewers: the handshake with and
// without a password (given on the command line or as a password file), an
// idle viewer that keeps its connection, and the log line of a viewer that
// leaves.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rfbclient.h"
#include "spine_support.h"
#include "vncauth.h"

using namespace std::chrono_literals;
using kvrtest::rfb::Client;
using kvrtest::rfb::HandshakeOptions;
using spinetest::Child;

namespace {

// Runs the server program as a child process for the life of the object. Tests must check ready()
// before using port(), because the constructor does not fail if the server never reports a port.
class RunningServer {
 public:
  explicit RunningServer(std::vector<std::string> args) {
    // The fixed arguments go in front of the caller's, with the program path first.
    args.insert(args.begin(),
                {KVR_DISPLAY_SERVER_BIN, "-interactive", "-rfbport", std::to_string(spinetest::freeLoopbackPort())});
    child_ = std::make_unique<Child>(args, spinetest::tempPath("kvrviewers"));
    // The port the server reports: the one asked for may have been taken meanwhile.
    ready_ = spinetest::waitFor([&] { return (port_ = spinetest::reportedPort(child_->output())) > 0; }, 30s);
  }
  ~RunningServer() {
    // Asks the server to stop through its interactive input, then waits at most 10 seconds for it
    // to exit.
    child_->write("stop\n");
    child_->wait(10s);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  Child& child() { return *child_; }

 private:
  int port_ = -1;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

kvrtest::rfb::HandshakeOutcome handshake(int port, std::optional<std::string> password, int minor = 8) {
  auto c = Client::connect("127.0.0.1", std::uint16_t(port), 5000);
  HandshakeOptions o;
  o.minor = minor;
  o.password = std::move(password);
  return c.handshake(o);
}

// Only picks a path; the test creates the file. Declare it before the RunningServer that uses it,
// so that reverse destruction order stops the server before the file is removed.
struct PasswordFile {
  std::string path = spinetest::tempPath("kvrauth");
  ~PasswordFile() { ::unlink(path.c_str()); }
};

}  // namespace

TEST(DisplayServerViewers, NoPasswordGivesServerInitForEveryVersion) {
  RunningServer server({});
  ASSERT_TRUE(server.ready()) << server.child().output();
  for (int minor : {3, 7, 8}) {
    const auto hs = handshake(server.port(), std::nullopt, minor);
    EXPECT_TRUE(hs.ok) << "3." << minor << ": " << hs.reason;
    // The server sends its version first, so the greeting is the same whichever minor version the
    // viewer then answers with.
    EXPECT_EQ(hs.serverVersion, "RFB 003.008\n");
    EXPECT_EQ(hs.init.name, "kvrDisplayServer");
    EXPECT_GT(hs.init.width, 0);
    EXPECT_EQ(hs.init.format.bitsPerPixel, 32);
  }
}

TEST(DisplayServerViewers, PasswordOnTheCommandLine) {
  RunningServer server({"-passwd", "Pa55word"});
  ASSERT_TRUE(server.ready()) << server.child().output();
  auto right = handshake(server.port(), "Pa55word");
  EXPECT_TRUE(right.ok) << right.reason;
  // Type 2 is VNC authentication in the RFB protocol. It must be the only type offered, or a
  // viewer could choose to go without a password.
  EXPECT_EQ(right.types, std::vector<std::uint8_t>{2});

  // Differs only in the eighth character, the last one that counts towards the key.
  auto wrong = handshake(server.port(), "Pa55wort");
  EXPECT_FALSE(wrong.ok);
  ASSERT_TRUE(wrong.result.has_value());
  EXPECT_EQ(wrong.result->status, 1u);
  EXPECT_EQ(wrong.result->reason, "password check failed!");

  auto none = handshake(server.port(), std::nullopt);  // no password to offer: picks None
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(server.child().waitForOutput("authProcessClientMessage: authentication failed from 127.0.0.1\n", 20s));
  // Looked up after all three attempts, so the output covers accepted and failed logins alike.
  EXPECT_EQ(server.child().output().find("Pa55word"), std::string::npos) << "the password is never logged";
}

TEST(DisplayServerViewers, PasswordFileWrittenByTheLibrary) {
  PasswordFile file;
  ASSERT_TRUE(rfbWritePasswordFile(file.path.c_str(), "fromfile"));
  RunningServer server({"-rfbauth", file.path});
  ASSERT_TRUE(server.ready()) << server.child().output();
  EXPECT_TRUE(handshake(server.port(), "fromfile").ok);
  // A seven-character prefix must fail: its eighth key byte is zero where the real password has
  // "e".
  EXPECT_FALSE(handshake(server.port(), "fromfil").ok);
  EXPECT_FALSE(handshake(server.port(), std::nullopt).ok);
}

TEST(DisplayServerViewers, IdleViewerStaysAndItsDepartureIsLogged) {
  RunningServer server({});
  ASSERT_TRUE(server.ready()) << server.child().output();
  {
    auto idle = Client::connect("127.0.0.1", std::uint16_t(server.port()), 5000);
    EXPECT_EQ(idle.readVersion(), "RFB 003.008\n");
    EXPECT_FALSE(idle.waitClosed(500)) << "a viewer that sends nothing keeps its connection";
    // Connects while the idle viewer is still halfway through its handshake, so a server that
    // handled viewers one after another would stall here.
    auto other = Client::connect("127.0.0.1", std::uint16_t(server.port()), 5000);
    EXPECT_TRUE(other.handshake().ok) << "and does not hold up the next viewer";
  }
  // The viewers' scope has ended by now, and that is what closes their connections and brings
  // about the log line.
  EXPECT_TRUE(server.child().waitForOutput("Client 127.0.0.1 gone\n", 20s)) << server.child().output();
}
