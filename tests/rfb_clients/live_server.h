// A screen record served on 127.0.0.1 by the library's own listener thread,
// for tests that talk to it over real sockets.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rfb.h"
#include "spine_support.h"

namespace rfbtest {

class LiveServer {
 public:
  using Configure = std::function<void(rfbScreenInfoPtr)>;
  // args are library options after the program name; -rfbport is added.
  // configure runs before the listener thread starts.
  explicit LiveServer(std::vector<std::string> args, int width = 64, int height = 48, const Configure& configure = {})
      : port_(spinetest::freeLoopbackPort()), args_(withPort(std::move(args), port_)) {
    int argc = args_.argc();
    screen_ = rfbCreateScreen(&argc, args_.argv.data(), "127.0.0.1", width, height, 8, 1, 4);
    if (screen_ == nullptr) return;
    pixels_.assign(std::size_t(width) * height * 4, 0);
    screen_->fbPixels = pixels_.data();
    if (configure) configure(screen_);
    rfbStartServer(screen_);
    // The port asked for may have been taken meanwhile: the library then
    // listens on the next free one.
    port_ = screen_->rfbPort;
    rfbStartEventLoop(screen_, -1, true);
  }
  ~LiveServer() { stop(); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  void stop() {
    if (screen_ == nullptr) return;
    rfbStopServer(screen_, true);
    rfbDestroyScreen(screen_);
    screen_ = nullptr;
  }

  rfbScreenInfoPtr screen() const { return screen_; }
  int port() const { return port_; }

  // Protocol states of the open clients, newest first.
  std::vector<int> states() const {
    std::vector<int> out;
    rfbClientIteratorPtr it = rfbNewClientIterator(screen_);
    while (rfbClientPtr cl = rfbNextClient(it)) out.push_back(cl->protocolState.load());
    rfbFreeClientIterator(it);
    return out;
  }
  // Records still linked, closed ones included.
  int linkedRecords() const {
    rfbLockClientList();
    int n = 0;
    for (rfbClientPtr c = screen_->clientList; c != nullptr; c = c->next) ++n;
    rfbUnlockClientList();
    return n;
  }
  // Records not yet freed, linked or not.
  int liveRecords() const {
    rfbLockClientList();
    const int n = screen_->clientRecords;
    rfbUnlockClientList();
    return n;
  }
  // The screen's count of viewers, read under the lock its writers hold.
  int scaledViewers() const {
    rfbLockClientList();
    const int n = screen_->scaledViewers;
    rfbUnlockClientList();
    return n;
  }
  bool waitForStates(const std::vector<int>& want, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return spinetest::waitFor([&] { return states() == want; }, limit);
  }
  bool waitForNoRecords(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return spinetest::waitFor([&] { return linkedRecords() == 0 && liveRecords() == 0; }, limit);
  }

 private:
  static spinetest::ArgList withPort(std::vector<std::string> args, int port) {
    args.insert(args.begin(), {"rfbtest", "-rfbport", std::to_string(port)});
    return spinetest::ArgList(std::move(args));
  }

  int port_;
  spinetest::ArgList args_;
  rfbScreenInfoPtr screen_ = nullptr;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace rfbtest
