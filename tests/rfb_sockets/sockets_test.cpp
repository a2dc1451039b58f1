// The socket layer: exact reads, peeks and writes with their time-outs on a
// connected socket pair, closing, the listening socket with autoprobe, and the
// listen-address parser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rfb.h"
#include "spine_support.h"

using namespace std::chrono_literals;
using spinetest::StdoutCapture;

namespace {

// A client record over one end of a socket pair; the test holds the other end.
struct SocketPairClient : ::testing::Test {
  _rfbScreenInfo screen;
  _rfbClientInfo cl;
  // Holds -1 once a test has closed this end itself, so that TearDown does not close the number
  // again when it may already belong to something else.
  int peer = -1;

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Only the client's end is made non-blocking. The peer's end still blocks, so a plain recv on
    // it waits for data or the end of the stream.
    ASSERT_TRUE(rfbMakeSocketNonBlocking(sv[0]));
    cl.ownerScreen = cl.viewScreen = &screen;
    cl.socketFd = sv[0];
    // Starts out equal to socketFd, but the two serve different stages: socketFd becomes -1 when
    // the connection is closed, while the descriptor itself stays open until rfbCloseClientSocket.
    cl.openSocketFd = sv[0];
    cl.writeLock = rfbCreateMutex();
    cl.updateLock = rfbCreateMutex();
    cl.updateCondition = rfbCreateCondition();
    peer = sv[1];
  }
  void TearDown() override {
    // The socket goes first, while the locks and the condition still exist. One test has already
    // made this call by the time TearDown runs, so it has to be repeatable.
    rfbCloseClientSocket(&cl);
    if (peer >= 0) ::close(peer);
    rfbDestroyMutex(&cl.writeLock);
    rfbDestroyMutex(&cl.updateLock);
    rfbDestroyCondition(&cl.updateCondition);
  }
  // Fills the socket's buffers until a write would block.
  void fillUp() {
    std::vector<char> chunk(65536, 'x');
    // MSG_DONTWAIT turns a full buffer into an error return, which ends the loop. A partial send
    // is still positive and goes round again.
    while (::send(cl.socketFd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
};

// Uses the steady clock, which changes to the system time do not affect. The result is cut to
// whole milliseconds, and the tests put their lower limits slightly under the time-out, such as
// 140 for 150.
template <class F>
long long elapsedMs(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The return value separates three outcomes: 1 when all bytes have arrived, 0 when the peer has
// closed, and -1 for a failure, with errno giving the time-out.
TEST_F(SocketPairClient, ReadExactGathersTricklingBytesAndTellsCloseFromTimeout) {
  char buf[8] = {};
  EXPECT_EQ(ReadExact(&cl, buf, 0, 10), 1);  // nothing to read, socket untouched

  // The time-out bounds each silence, not the whole read: the six bytes come
  // 500 ms apart, 3 s in all, well past the 2 s time-out (and each silence
  // far enough below it that a slow machine keeps it below).
  long long whole = 0;
  {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (char c : std::string("abcdef")) {
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(::send(peer, &c, 1, MSG_NOSIGNAL), 1);
      }
    });
    EXPECT_EQ(ReadExact(&cl, buf, 6, 2000), 1);
    whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    writer.join();
  }
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_GE(whole, 3000) << "the read lasted longer than its time-out";

  {
    StdoutCapture out;
    // Cleared so that the value checked below can only come from this call.
    errno = 0;
    long long ms = elapsedMs([&] { EXPECT_EQ(ReadExact(&cl, buf, 4, 150), -1); });
    EXPECT_EQ(errno, WSAETIMEDOUT);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 5000);
    EXPECT_NE(out.text().find("ReadExact: select timeout\n"), std::string::npos) << out.text();
  }
  ::close(peer);
  peer = -1;
  // The closed peer is reported as 0 and not as a time-out, although no byte arrives in either
  // case.
  EXPECT_EQ(ReadExact(&cl, buf, 4, 150), 0);
}

TEST_F(SocketPairClient, PeekExactWaitsForAllBytesWithoutConsumingThem) {
  char buf[4] = {};
  {
    StdoutCapture out;
    errno = 0;
    EXPECT_EQ(PeekExact(&cl, buf, 4, 100), -1);
    EXPECT_EQ(errno, WSAETIMEDOUT);
    EXPECT_EQ(out.text(), "");  // a peek time-out is not logged
  }
  // Two of the four bytes stay queued, so the socket is readable all the time. Readability alone
  // must therefore not count as success, nor end the wait early.
  ASSERT_EQ(::send(peer, "GE", 2, MSG_NOSIGNAL), 2);
  // Only part of the bytes: the peek keeps trying until the time-out.
  errno = 0;
  long long ms = elapsedMs([&] { EXPECT_EQ(PeekExact(&cl, buf, 4, 120), -1); });
  EXPECT_EQ(errno, WSAETIMEDOUT);
  EXPECT_GE(ms, 110);

  std::thread rest([&] {
    std::this_thread::sleep_for(30ms);
    ::send(peer, "T ", 2, MSG_NOSIGNAL);
  });
  // The limit is generous for slow machines. The call returns once the missing two bytes arrive,
  // about 30 ms after the thread starts.
  EXPECT_EQ(PeekExact(&cl, buf, 4, 20000), 1);
  rest.join();
  EXPECT_EQ(std::string(buf, 4), "GET ");
  char again[4] = {};
  // Reading the same four bytes again shows that neither the successful peek nor the one that
  // timed out on two bytes removed anything.
  EXPECT_EQ(ReadExact(&cl, again, 4, 100), 1);
  EXPECT_EQ(std::string(again, 4), "GET ");
}

TEST_F(SocketPairClient, WriteExactGivesUpOnAPeerThatStopsReading) {
  char buf[16] = {};
  EXPECT_EQ(WriteExact(&cl, buf, 0), 1);
  fillUp();
  // Nobody reads from the peer, so the write makes no progress and must give up after this limit,
  // which it takes from the screen.
  screen.clientWaitMs = 300;
  errno = 0;
  long long ms = elapsedMs([&] { EXPECT_EQ(WriteExact(&cl, buf, sizeof buf), -1); });
  EXPECT_EQ(errno, WSAETIMEDOUT);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 5000);  // the wait limit, not a fixed 5 s step
}

TEST_F(SocketPairClient, WriteExactCompletesWhenTheReaderCatchesUp) {
  fillUp();
  // Far above the 50 ms for which the reader sleeps, so the stall at the start must not count as a
  // failure.
  screen.clientWaitMs = 20000;
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    std::vector<char> sink(1 << 20);
    // Drain until the writer's 200 kB have all arrived.
    std::size_t total = 0;
    // The deadline lets the thread end even if the writer fails; otherwise the join below would
    // hang. The non-blocking recv makes sure that it is looked at in each round.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n > 0) total += std::size_t(n);
      else std::this_thread::sleep_for(1ms);
      if (total >= 200000 + 1) break;
    }
  });
  std::vector<char> big(200000, 'y');
  // So large a block may go out in several pieces, and the write has to carry on after each until
  // all of it is sent.
  EXPECT_EQ(WriteExact(&cl, big.data(), int(big.size())), 1);
  reader.join();
}

TEST_F(SocketPairClient, WriteToAClosedPeerFailsWithoutKillingTheProcess) {
  ::close(peer);
  peer = -1;
  StdoutCapture out;
  const char msg[] = "hello";
  EXPECT_LT(WriteExact(&cl, msg, 5), 0);  // EPIPE, never SIGPIPE
  // The log shows the error as its number, so the expected text is built from EPIPE.
  EXPECT_NE(out.text().find("got unexpected socket error, reason " + std::to_string(EPIPE)), std::string::npos);
}

TEST_F(SocketPairClient, CloseShutsDownButKeepsTheDescriptorUntilCleanUp) {
  // Saved now because the close sets socketFd to -1, and both descriptor checks below need the
  // number.
  const int fd = cl.socketFd;
  rfbCloseClientConnection(&cl);
  EXPECT_EQ(cl.socketFd.load(), -1);
  // F_GETFD returns the descriptor's flags, here the close-on-exec flag set when the pair was
  // made, and -1 once the descriptor is closed, as checked at the end.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "descriptor must stay open (and unreused)";
  char c;
  // The peer's recv blocks, so it returns only because the close shut the stream down while the
  // descriptor was still open.
  EXPECT_EQ(::recv(peer, &c, 1, 0), 0);  // the peer sees the end of the stream
  rfbCloseClientConnection(&cl);         // a second close only signals again
  // A connection closed on this side gives -1, unlike the 0 for a peer that has gone.
  EXPECT_EQ(ReadExact(&cl, &c, 1, 100), -1);
  EXPECT_EQ(WriteExact(&cl, "x", 1), -1);
  rfbCloseClientSocket(&cl);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(SocketPairClient, TryReadClosesSilentlyWhenThePeerHasGone) {
  ::close(peer);
  peer = -1;
  StdoutCapture out;
  char buf[4];
  // The call closes the connection itself when it fails, so its caller sees false with socketFd
  // already at -1.
  EXPECT_FALSE(rfbTryReadDataFromClient(&cl, buf, 4));
  EXPECT_EQ(cl.socketFd.load(), -1);
  EXPECT_EQ(out.text(), "");
}

TEST_F(SocketPairClient, CorkWarningIsLoggedOncePerProcess) {
  // A socket pair has no TCP options, so corking fails here.
  StdoutCapture out;
  rfbCorkSocket(cl.socketFd);
  // The warning is remembered for the whole process, not per socket. An earlier failed corking in
  // the same process would therefore leave nothing to find here.
  rfbCorkSocket(cl.socketFd);
  const std::string text = out.text();
  const std::string line = "TCP corking not working on this system.: ";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

// ---- Listening sockets ----------------------------------------------------

namespace {
// Sets only the fields that listening needs, without rfbCreateScreen. The destructor closes the
// socket even when an assertion leaves the test early, and may follow an explicit close.
struct ListenScreen {
  _rfbScreenInfo s;
  explicit ListenScreen(int port, bool autoProbe) {
    s.rfbPort = port;
    s.autoProbePort = autoProbe;
    s.listenAddress = htonl(INADDR_LOOPBACK);
  }
  ~ListenScreen() { rfbCloseListeningSockets(&s); }
};
}  // namespace

TEST(Listen, AutoprobeTakesTheNextFreePortAndAFixedTakenPortFallsBack) {
  // Three ports in a row: base is held by the test, base + 1 is for the server to find, and base +
  // 2 serves the check of the unreadable address.
  const int base = spinetest::freeLoopbackPortRange(3);
  ASSERT_GT(base, 0);
  const SOCKET holder = ListenOnTCPPort(base, htonl(INADDR_LOOPBACK));
  ASSERT_GE(holder, 0);
  // A second socket on a port that another listens on is refused.
  EXPECT_EQ(ListenOnTCPPort(base, htonl(INADDR_LOOPBACK)), INVALID_SOCKET);
  // The wildcard address covers loopback too, so it collides with the holder.
  EXPECT_EQ(ListenOnTCPPort(base, htonl(INADDR_ANY)), INVALID_SOCKET);
  // An unreadable listen address (all ones) is never bound.
  errno = 0;
  EXPECT_EQ(ListenOnTCPPort(base + 2, INADDR_NONE), INVALID_SOCKET);
  EXPECT_EQ(errno, EADDRNOTAVAIL);

  // While the holder has base, both modes must end on base + 1: a fixed port that is taken falls
  // back to probing.
  for (bool autoProbe : {true, false}) {
    StdoutCapture out;
    ListenScreen ls(base, autoProbe);
    rfbInitSockets(&ls.s);
    EXPECT_GE(ls.s.listenSocket, 0);
    EXPECT_EQ(ls.s.rfbPort, base + 1) << "autoProbe=" << autoProbe;
    EXPECT_EQ(ls.s.listenState, 1);
    EXPECT_NE(out.text().find("Autoprobing selected TCP port " + std::to_string(base + 1) + "\n"), std::string::npos);
    EXPECT_EQ(spinetest::listenAddressOfPort(base + 1), 0x7F000001LL);
    const SOCKET first = ls.s.listenSocket;
    rfbInitSockets(&ls.s);  // a second call does nothing
    EXPECT_EQ(ls.s.listenSocket, first);
    rfbCloseListeningSockets(&ls.s);
    // The state goes from 1, listening, to 2, shut down. A later rfbInitSockets does nothing in
    // either state, so a screen cannot listen again once closed.
    EXPECT_EQ(ls.s.listenState, 2);
    EXPECT_EQ(ls.s.listenSocket, INVALID_SOCKET);
    rfbInitSockets(&ls.s);  // nor one after the shut-down
    EXPECT_EQ(ls.s.listenSocket, INVALID_SOCKET);
  }
  // Releasing base lets the fixed port below be bound directly, which logs the other message.
  closesocket(holder);

  StdoutCapture out;
  ListenScreen fixed(base, false);
  rfbInitSockets(&fixed.s);
  EXPECT_EQ(fixed.s.rfbPort, base);
  EXPECT_NE(out.text().find("Listening for VNC connections on TCP port " + std::to_string(base) + "\n"),
            std::string::npos);
}

TEST(Listen, AllPortsOfTheRangeTakenLeavesNoSocket) {
  const int base = spinetest::freeLoopbackPortRange(rfbAutoProbeRange);
  ASSERT_GT(base, 0);
  std::vector<SOCKET> held;
  for (int i = 0; i < rfbAutoProbeRange; ++i) {
    const SOCKET s = ListenOnTCPPort(base + i, htonl(INADDR_LOOPBACK));
    ASSERT_GE(s, 0);
    held.push_back(s);
  }
  StdoutCapture out;
  ListenScreen ls(base, true);
  rfbInitSockets(&ls.s);
  EXPECT_EQ(ls.s.listenSocket, INVALID_SOCKET);
  // The failed probe leaves the requested port in place, not the last one tried.
  EXPECT_EQ(ls.s.rfbPort, base);
  EXPECT_NE(out.text().find("Failure autoprobing: "), std::string::npos) << out.text();
  for (SOCKET s : held) closesocket(s);
}

TEST(Listen, AutoprobeFromPortZeroEndsWithoutAServicePort) {
  StdoutCapture out;
  // Binding port 0 lets the system pick a free port, so the first try succeeds, but rfbPort keeps
  // the 0 that was asked for.
  ListenScreen ls(0, true);
  rfbInitSockets(&ls.s);
  EXPECT_EQ(ls.s.rfbPort, 0) << "never a port of the low range";
  EXPECT_NE(out.text().find("Autoprobing selected TCP port 0\n"), std::string::npos) << out.text();
}

TEST(Listen, HttpSocketDefaultsToTheRfbPortMinus100) {
  // 101 ports cover both ends: RFB listens on base + 100, and HTTP is expected at base.
  const int base = spinetest::freeLoopbackPortRange(101);
  ASSERT_GT(base, 0);
  StdoutCapture out;
  ListenScreen ls(base + 100, false);
  ls.s.httpDirectory = "/nonexistent";
  // The RFB port has to be settled first, because the HTTP default is computed from it.
  rfbInitSockets(&ls.s);
  rfbOpenHttpSocket(&ls.s);
  EXPECT_EQ(ls.s.httpServicePort, base);
  EXPECT_GE(ls.s.httpListenSocket, 0);
  EXPECT_NE(out.text().find("Listening for HTTP connections on TCP port " + std::to_string(base) + "\n"),
            std::string::npos);
  rfbCloseHttpSockets(&ls.s);
  EXPECT_EQ(ls.s.httpListenSocket, INVALID_SOCKET);
}

TEST(ListenAddress, TextsAndTheirAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;  // dotted, when ok
  };
  const Case cases[] = {
      {nullptr, true, "0.0.0.0"},        {"", true, "0.0.0.0"},
      {"any", true, "0.0.0.0"},          {"localhost", true, "127.0.0.1"},
      {"127.0.0.5", true, "127.0.0.5"},  {"10.1.2.3", true, "10.1.2.3"},
      {"no-such-host.invalid", false, nullptr},
  };
  for (const Case& c : cases) {
    // A marker value: a failed parse must leave the output untouched, which the last check
    // confirms.
    std::uint32_t addr = 0xDEADBEEF;
    EXPECT_EQ(rfbParseListenAddress(c.text, &addr), c.ok) << (c.text ? c.text : "(null)");
    if (c.ok) {
      char text[INET_ADDRSTRLEN];
      // The parser delivers network byte order, so the value goes into in_addr unconverted.
      in_addr a{addr};
      EXPECT_STREQ(::inet_ntop(AF_INET, &a, text, sizeof text), c.address) << (c.text ? c.text : "(null)");
    } else {
      EXPECT_EQ(addr, 0xDEADBEEFu);
    }
  }
}
