// Client records over real loopback connections: creation and its failures,
// the hook's answers, idle clients, the iterator across records that leave
// while it stands on them, and many viewers coming and going at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live_server.h"
#include "rfbclient.h"
#include "spine_support.h"

using namespace std::chrono_literals;
using kvrtest::rfb::Bytes;
using kvrtest::rfb::Socket;
using rfbtest::LiveServer;

namespace {

Socket connectTo(const LiveServer& server) {
  return Socket::connectTcp("127.0.0.1", std::uint16_t(server.port()), 10000);
}

// A viewer through the whole handshake (3.8, no password), left in the
// normal state.
kvrtest::rfb::Client normalViewer(const LiveServer& server) {
  auto c = kvrtest::rfb::Client::connect("127.0.0.1", std::uint16_t(server.port()), 10000);
  const auto hs = c.handshake();
  EXPECT_TRUE(hs.ok) << hs.reason;
  return c;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ClientRecord, SilentViewerStaysConnectedAndItsCloseIsLogged) {
  spinetest::StdoutCapture out;
  LiveServer server({});
  {
    Socket s = connectTo(server);
    const Bytes greeting = s.read(12);
    EXPECT_EQ(std::string(greeting.begin(), greeting.end()), "RFB 003.008\n");
    EXPECT_TRUE(server.waitForStates({0}));
    EXPECT_FALSE(s.waitClosed(300)) << "a viewer that says nothing keeps its connection";
    EXPECT_EQ(server.states(), std::vector<int>{0});
  }
  EXPECT_TRUE(server.waitForNoRecords());
  EXPECT_TRUE(spinetest::waitFor([&] { return out.text().find("Client 127.0.0.1 gone\n") != std::string::npos; }, 10s))
      << out.text();
  EXPECT_EQ(server.scaledViewers(), 0);
}

// Two viewers in the normal state on one server, the second newer.
struct TwoViewers : ::testing::Test {
  spinetest::StdoutCapture out;
  LiveServer server{{}};
  kvrtest::rfb::Client a = normalViewer(server);
  kvrtest::rfb::Client b = normalViewer(server);
  void SetUp() override { ASSERT_TRUE(server.waitForStates({4, 4})); }
};

TEST_F(TwoViewers, SecondListsTheFirstAndEachHasItsOwnRecord) {
  EXPECT_EQ(server.scaledViewers(), 2);
  const std::string log = out.text();
  EXPECT_NE(log.find("  other clients:\n"), std::string::npos);
  EXPECT_EQ(countOf(log, "     127.0.0.1\n"), 1) << log;
  a.socket().close();
  EXPECT_TRUE(server.waitForStates({4}));
  EXPECT_FALSE(b.waitClosed(100));
}

TEST(ClientRecord, NewClientRecordStartsAsItsScreenSays) {
  spinetest::StdoutCapture out;
  LiveServer server({}, 96, 40);
  Socket s = connectTo(server);
  s.skip(12);
  ASSERT_TRUE(server.waitForStates({0}));
  rfbClientIteratorPtr it = rfbNewClientIterator(server.screen());
  rfbClientPtr cl = rfbNextClient(it);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->ownerScreen, server.screen());
  EXPECT_EQ(cl->viewScreen, server.screen());
  EXPECT_STREQ(cl->peerAddress, "127.0.0.1");
  EXPECT_EQ(cl->chosenEncoding, -1);
  EXPECT_EQ(cl->heldPointerX, -1);
  EXPECT_EQ(cl->translatePixels, &rfbCopyPixels);
  EXPECT_EQ(std::memcmp(&cl->clientPixelFormat, &server.screen()->pixelFormat, sizeof cl->clientPixelFormat), 0);
  EXPECT_NE(cl->flowControl, nullptr);
  rfbLockMutex(cl->updateLock);
  sraRgn* whole = sraRgnNewRect(0, 0, 96, 40);
  EXPECT_TRUE(sraSpanListEqual(cl->changedRegion, whole));
  EXPECT_TRUE(sraRgnIsEmpty(cl->requestRegion));
  rfbUnlockMutex(cl->updateLock);
  sraRgnFree(whole);
  EXPECT_EQ(cl->referenceCount, 1);  // the iterator's
  rfbFreeClientIterator(it);
}

TEST_F(TwoViewers, MarkedChangesJoinEveryOpenClientsChangedRegion) {
  // Empty the changed regions first, as a sent update would.
  rfbClientIteratorPtr it = rfbNewClientIterator(server.screen());
  while (rfbClientPtr cl = rfbNextClient(it)) {
    rfbLockMutex(cl->updateLock);
    sraRgnClear(cl->changedRegion);
    rfbUnlockMutex(cl->updateLock);
  }
  rfbFreeClientIterator(it);
  rfbMarkRectChanged(server.screen(), 10, 12, 4, 2);  // corners in any order
  rfbMarkRectChanged(server.screen(), 60, 40, 90, 90);  // clipped to 64x48
  sraRgn* want = sraRgnNewRect(4, 2, 10, 12);
  sraRgn* clipped = sraRgnNewRect(60, 40, 64, 48);
  sraRgnUnite(want, clipped);
  it = rfbNewClientIterator(server.screen());
  int seen = 0;
  while (rfbClientPtr cl = rfbNextClient(it)) {
    rfbLockMutex(cl->updateLock);
    EXPECT_TRUE(sraSpanListEqual(cl->changedRegion, want));
    rfbUnlockMutex(cl->updateLock);
    ++seen;
  }
  rfbFreeClientIterator(it);
  EXPECT_EQ(seen, 2);
  sraRgnFree(want);
  sraRgnFree(clipped);
}

// ---- the onNewClient hook ------------------------------------------------

namespace {
std::atomic<int> g_hookAnswer{RFB_CLIENT_ACCEPT};
int answerFromTest(rfbClientPtr) { return g_hookAnswer.load(); }
}  // namespace

TEST(NewClientHook, RefusalClosesAfterTheGreetingAndHoldKeepsTheConnectionWithoutThreads) {
  spinetest::StdoutCapture out;
  LiveServer server({}, 64, 48, [](rfbScreenInfoPtr s) { s->onNewClient = answerFromTest; });

  g_hookAnswer = RFB_CLIENT_REFUSE;
  {
    Socket s = connectTo(server);
    EXPECT_EQ(s.read(12).size(), 12u);
    EXPECT_TRUE(s.waitClosed(10000));
    EXPECT_TRUE(server.waitForNoRecords());
  }

  g_hookAnswer = RFB_CLIENT_ON_HOLD;
  Socket held = connectTo(server);
  held.skip(12);
  ASSERT_TRUE(server.waitForStates({0}));
  held.write("RFB 003.008\n", 12);
  EXPECT_FALSE(held.readable(200)) << "no input thread reads for a client on hold";
  EXPECT_EQ(server.states(), std::vector<int>{0});
  server.stop();  // ends the held client too
  EXPECT_TRUE(held.waitClosed(10000));
  EXPECT_NE(out.text().find("Client 127.0.0.1 gone\n"), std::string::npos);
}

// ---- failed socket set-up ------------------------------------------------

TEST(ClientRecord, SocketThatCannotBeSetUpIsClosedAndLeavesNoTrace) {
  spinetest::StdoutCapture out;
  LiveServer server({});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no TCP options on a pipe
  const int before = server.scaledViewers();
  EXPECT_EQ(rfbNewClient(server.screen(), fds[0]), nullptr);
  EXPECT_EQ(server.scaledViewers(), before);
  EXPECT_EQ(server.linkedRecords(), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the descriptor is closed";
  EXPECT_NE(out.text().find("setsockopt failed: "), std::string::npos);
  ::close(fds[1]);
}

// ---- the iterator ----------------------------------------------------------

// Three clients, newest first C, B, A. The iterator stands on B while B's
// connection ends: B's clean-up unlinks it and waits for the iterator's
// reference, and the next step must reach A through the list, never through
// B's old links.
TEST(ClientIterator, GoesOnPastARecordUnlinkedUnderIt) {
  spinetest::StdoutCapture out;
  LiveServer server({});
  Socket a = connectTo(server);
  ASSERT_TRUE(server.waitForStates({0}));
  Socket b = connectTo(server);
  ASSERT_TRUE(server.waitForStates({0, 0}));
  Socket c = connectTo(server);
  ASSERT_TRUE(server.waitForStates({0, 0, 0}));

  rfbClientIteratorPtr it = rfbNewClientIterator(server.screen());
  rfbClientPtr newest = rfbNextClient(it);
  rfbClientPtr middle = rfbNextClient(it);
  ASSERT_NE(middle, nullptr);
  b.close();
  ASSERT_TRUE(spinetest::waitFor([&] { return server.linkedRecords() == 2; }, 10s));
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(middle->peerAddress, nullptr) << "the record waits for the iterator's reference";
  rfbClientPtr oldest = rfbNextClient(it);
  EXPECT_NE(oldest, nullptr);
  EXPECT_NE(oldest, newest);
  EXPECT_NE(oldest, middle);
  EXPECT_EQ(rfbNextClient(it), nullptr);
  rfbFreeClientIterator(it);
  EXPECT_TRUE(server.waitForStates({0, 0}));
}

TEST(ClientIterator, PassesOverClosedClientsAndStopsAtTheEnd) {
  spinetest::StdoutCapture out;
  LiveServer server({});
  Socket a = connectTo(server);
  ASSERT_TRUE(server.waitForStates({0}));
  // Hold the record so it stays linked while closed.
  rfbClientIteratorPtr hold = rfbNewClientIterator(server.screen());
  rfbClientPtr cl = rfbNextClient(hold);
  ASSERT_NE(cl, nullptr);
  rfbCloseClientConnection(cl);
  rfbClientIteratorPtr it = rfbNewClientIterator(server.screen());
  EXPECT_EQ(rfbNextClient(it), nullptr);
  EXPECT_EQ(rfbNextClient(it), nullptr);
  rfbFreeClientIterator(it);
  rfbFreeClientIterator(hold);
  EXPECT_TRUE(server.waitForNoRecords());
}

// ---- many viewers --------------------------------------------------------

// Two viewers at a time, 200 times: one completes the handshake, the other
// leaves half-way, while the main thread keeps marking changes and walking
// the clients like the application does.
TEST(ClientStress, TwoHundredCyclesOfTwoViewersLeaveNothingBehind) {
  spinetest::StdoutCapture out;
  LiveServer server({});
  std::atomic<bool> done{false};
  std::thread marker([&] {
    int i = 0;
    while (!done.load()) {
      rfbMarkRectChanged(server.screen(), i % 64, 0, i % 64 + 8, 48);
      rfbClientIteratorPtr it = rfbNewClientIterator(server.screen());
      while (rfbClientPtr cl = rfbNextClient(it)) {
        rfbLockMutex(cl->sendLock);
        rfbUnlockMutex(cl->sendLock);
      }
      rfbFreeClientIterator(it);
      ++i;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int cycle = 0; cycle < 200; ++cycle) {
    auto full = normalViewer(server);
    Socket half = connectTo(server);
    half.skip(12);
    half.write("RFB 003.008\n", 12);
    if (cycle % 2 == 0) half.skip(2);
    if (cycle % 10 == 0) full.requestFullUpdate(false);
    full.socket().close();
    half.close();
    if (HasFailure()) break;
  }
  done = true;
  marker.join();
  EXPECT_TRUE(server.waitForNoRecords(30s));
  EXPECT_EQ(server.scaledViewers(), 0);
  EXPECT_EQ(countOf(out.text(), "Client 127.0.0.1 gone\n"), 400);
}

// ---- normal messages -----------------------------------------------------

// Messages of every length form are read in full, so the stream stays in
// step; an unknown type ends the connection.
TEST(NormalMessages, KnownMessagesKeepTheClientInStepAndAnUnknownTypeCloses) {
  namespace msg = kvrtest::rfb::msg;
  spinetest::StdoutCapture out;
  LiveServer server({});
  auto c = normalViewer(server);
  for (const Bytes& m : {msg::setPixelFormat(c.serverInit().format), msg::setEncodings({0, -223, -224}),
                         msg::keyEvent(true, 'a'), msg::pointerEvent(0, 3, 4), msg::clientCutText("hello"),
                         msg::setServerInput(0), msg::setSingleWindow(0, 1, 2), msg::textChat("hi"),
                         msg::textChatRaw(-1), msg::statusPointerEvent(1, 5, 6, "status"), msg::setScale(0)})
    c.send(m);
  EXPECT_FALSE(c.waitClosed(200)) << out.text();
  EXPECT_EQ(server.states(), std::vector<int>{4});
  c.send(Bytes{99});
  EXPECT_TRUE(c.waitClosed(10000));
  EXPECT_TRUE(spinetest::waitFor(
      [&] { return out.text().find("rfbProcessClientNormalMessage: unknown message type 99\n") != std::string::npos; },
      10s))
      << out.text();
}

// With a pointer deferral, a move that keeps the buttons waits; the input
// thread passes it on once its time is up even though the viewer then says
// nothing more.
namespace {
std::mutex g_pointerLock;
std::vector<std::string> g_pointerCalls;
void recordPointer(int mask, int x, int y, rfbClientPtr) {
  std::lock_guard g(g_pointerLock);
  g_pointerCalls.push_back(std::to_string(mask) + " " + std::to_string(x) + " " + std::to_string(y));
}
std::vector<std::string> pointerCalls() {
  std::lock_guard g(g_pointerLock);
  return g_pointerCalls;
}
}  // namespace

TEST(NormalMessages, DeferredPointerMoveReachesTheHookAfterTheViewerFallsSilent) {
  namespace msg = kvrtest::rfb::msg;
  spinetest::StdoutCapture out;
  g_pointerCalls.clear();
  LiveServer server({"-deferptrupdate", "30"}, 64, 48, [](rfbScreenInfoPtr s) { s->onPointerEvent = recordPointer; });
  auto c = normalViewer(server);
  Bytes moves = msg::pointerEvent(0, 3, 4);
  const Bytes second = msg::pointerEvent(0, 5, 6);
  moves.insert(moves.end(), second.begin(), second.end());
  c.send(moves);
  EXPECT_TRUE(spinetest::waitFor(
      [&] {
        const auto calls = pointerCalls();
        return !calls.empty() && calls.back() == "0 5 6";
      },
      10s));
  // The second move replaces the first while it waits (a loaded machine may
  // let the first one's time run out before the second is read).
  std::vector<std::string> calls = pointerCalls();
  EXPECT_TRUE(calls == std::vector<std::string>{"0 5 6"} || calls == (std::vector<std::string>{"0 3 4", "0 5 6"}));
  c.send(msg::pointerEvent(1, 7, 8));  // a button change goes at once
  EXPECT_TRUE(spinetest::waitFor([&] { return pointerCalls().size() == calls.size() + 1; }, 10s));
  EXPECT_EQ(pointerCalls().back(), "1 7 8");
}
