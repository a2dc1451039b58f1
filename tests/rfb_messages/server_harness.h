// Server-side fixtures for the message and update tests: a screen over a
// frame buffer of the test's own, client records set up the way a new
// connection sets them up, and a loopback server that runs the handshake
// (security type None) and the two client threads around the library's
// message dispatcher and update sender.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rfb.h"

namespace kvrtest::server {

// A screen of width x height at 32 bits per pixel (depth 24, red at 16, green
// at 8, blue at 0, little-endian), filled with a pattern that gives every
// pixel of a row a different colour.
class TestScreen {
 public:
  TestScreen(int width, int height);
  ~TestScreen();
  TestScreen(const TestScreen&) = delete;
  TestScreen& operator=(const TestScreen&) = delete;

  rfbScreenInfoPtr get() const { return screen_; }
  rfbScreenInfoPtr operator->() const { return screen_; }
  std::uint8_t* pixels() { return pixels_.data(); }
  std::uint32_t pixel(int x, int y) const;  // 0x00RRGGBB
  void setPixel(int x, int y, std::uint32_t rgb);
  int width() const { return screen_->fbWidth; }
  int height() const { return screen_->fbHeight; }

 private:
  rfbScreenInfoPtr screen_ = nullptr;
  std::vector<std::uint8_t> pixels_;
};

// The pattern colour of a pixel.
std::uint32_t patternColour(int x, int y);

// A client record over fd in the normal state (protocol state 4), with the
// fields a new connection starts with; not linked into the screen's list.
rfbClientPtr makeClient(rfbScreenInfoPtr screen, int fd, const char* peerAddress = "127.0.0.1");
// Frees a record made by makeClient (its socket too); the client must not be linked.
void freeClient(rfbClientPtr cl);

// One end of a socketpair served by a client record, the other end for the test.
struct ClientPair {
  explicit ClientPair(rfbScreenInfoPtr screen);
  ~ClientPair();
  ClientPair(const ClientPair&) = delete;
  ClientPair& operator=(const ClientPair&) = delete;
  rfbClientPtr cl = nullptr;
  int peerFd = -1;  // the viewer's end; owned
  bool closed() const { return cl->socketFd.load() < 0; }
};

// Serves every connection to 127.0.0.1:port() on two threads per client
// until stopped: the handshake (3.3, 3.7 or 3.8, security type None), then
// rfbProcessClientNormalMessage on the input thread (which also passes held
// pointer positions on when they are due) and, whenever the update test of
// the client says so, rfbSendFramebufferUpdate on the output thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(rfbScreenInfoPtr screen);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::uint16_t port() const { return port_; }
  void stop();
  // Clients that reached the normal state so far.
  int clientsServed() const { return served_.load(); }

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection* c);

  rfbScreenInfoPtr screen_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::atomic<int> served_{0};
  bool stopped_ = false;
};

// The output thread's update test: true when an update is due (under updateLock).
bool updateDue(rfbClientPtr cl);
// The output thread's send step: a copy of changedRegion sent under sendLock.
bool sendUpdateNow(rfbClientPtr cl);

}  // namespace kvrtest::server
