/*
 * Sets up a screen and client records directly and serves real sockets with them, so that tests
 * can drive the library's message and update code. A record is used over a socketpair by the test
 * itself, or by the loopback server, whose acceptor thread starts an input thread per connection,
 * which in turn starts the output thread. The handshake runs on the raw socket before the record
 * exists. A served record is unlinked, its output thread is joined, and then it is freed under
 * lock_.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "rfbmessages.h"
#include "rfbstats.h"
#include "rfbupdate.h"

namespace kvrtest::server {

// Each channel is a weighted sum cut to 8 bits: pixel (10, 2) gives red 72, green 40 and blue 32,
// so 0x482820. As 7 is odd, red alone differs across any 256 neighbouring pixels of a row.
std::uint32_t patternColour(int x, int y) {
  return (std::uint32_t(x * 7 + y) & 0xFF) << 16 | (std::uint32_t(x * 3 + y * 5) & 0xFF) << 8 |
         (std::uint32_t(x + y * 11) & 0xFF);
}

TestScreen::TestScreen(int width, int height) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  screen_ = rfbCreateScreen(&argc, argv, "127.0.0.1", width, height, 8, 3, 4);
  if (screen_ == nullptr) throw std::runtime_error("rfbCreateScreen failed");
  rfbPixelFormatInfo& f = screen_->pixelFormat;
  screen_->fbDepth = f.depth = 24;
  f.redMax = f.greenMax = f.blueMax = 255;
  f.redShift = 16;
  f.greenShift = 8;
  f.blueShift = 0;
  pixels_.assign(std::size_t(width) * height * 4, 0);
  screen_->fbPixels = pixels_.data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) setPixel(x, y, patternColour(x, y));
}

// The screen borrows the storage of pixels_. This body runs before the member is destroyed, so the
// buffer still exists while the library takes the screen down.
TestScreen::~TestScreen() { rfbDestroyScreen(screen_); }

std::uint32_t TestScreen::pixel(int x, int y) const {
  std::uint32_t v;
  std::memcpy(&v, pixels_.data() + (std::size_t(y) * screen_->fbWidth + x) * 4, 4);
  return v & 0xFFFFFF;
}

void TestScreen::setPixel(int x, int y, std::uint32_t rgb) {
  std::memcpy(pixels_.data() + (std::size_t(y) * screen_->fbWidth + x) * 4, &rgb, 4);
}

// The record starts with the whole screen changed and nothing requested, so updateDue() stays
// false until a request arrives. It takes over fd, which freeClient() closes.
rfbClientPtr makeClient(rfbScreenInfoPtr screen, int fd, const char* peerAddress) {
  auto* cl = new _rfbClientInfo();
  cl->ownerScreen = cl->viewScreen = screen;
  cl->socketFd = fd;
  cl->openSocketFd = fd;
  cl->peerAddress = new char[std::strlen(peerAddress) + 1];
  std::strcpy(cl->peerAddress, peerAddress);
  cl->protocolState = RFB_NORMAL;
  cl->writeLock = rfbCreateMutex();
  cl->updateLock = rfbCreateMutex();
  cl->sendLock = rfbCreateMutex();
  cl->referenceLock = rfbCreateMutex();
  cl->updateCondition = rfbCreateCondition();
  cl->referencesReleased = rfbCreateCondition();
  cl->changedRegion = sraRgnNewRect(0, 0, screen->fbWidth, screen->fbHeight);
  cl->requestRegion = sraRgnNewEmpty();
  cl->clientPixelFormat = screen->pixelFormat;
  cl->translatePixels = rfbCopyPixels;
  cl->translatedFrom = screen->pixelFormat;
  cl->seenPointerX = screen->pointerX;
  cl->seenPointerY = screen->pointerY;
  // The handshake helpers count on a blocking socket, so serve() has to finish the handshake
  // before it calls this function.
  rfbMakeSocketNonBlocking(fd);
  return cl;
}

// Closes the connection, then waits for the reference count to reach zero before it frees the
// parts. The count is tested again after each timed wait.
void freeClient(rfbClientPtr cl) {
  if (cl == nullptr) return;
  rfbCloseClientConnection(cl);
  // An iterator of another thread may still stand on the record.
  rfbLockMutex(cl->referenceLock);
  while (cl->referenceCount > 0) rfbTimedWaitCondition(cl->referencesReleased, cl->referenceLock, 100000);
  rfbUnlockMutex(cl->referenceLock);
  rfbCloseClientSocket(cl);
  if (cl->ownerScreen->pointerOwner == cl) cl->ownerScreen->pointerOwner = nullptr;
  rfbStatsClear(cl);
  sraRgnFree(cl->changedRegion);
  sraRgnFree(cl->requestRegion);
  delete[] cl->translationTable;
  delete[] cl->peerAddress;
  rfbDestroyMutex(&cl->writeLock);
  rfbDestroyMutex(&cl->updateLock);
  rfbDestroyMutex(&cl->sendLock);
  rfbDestroyMutex(&cl->referenceLock);
  rfbDestroyCondition(&cl->updateCondition);
  rfbDestroyCondition(&cl->referencesReleased);
  delete cl;
}

ClientPair::ClientPair(rfbScreenInfoPtr screen) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  cl = makeClient(screen, fds[0]);
  peerFd = fds[1];
}

ClientPair::~ClientPair() {
  freeClient(cl);
  if (peerFd >= 0) ::close(peerFd);
}

// Without a pending request nothing is due, however much has changed. cursorLock is taken inside
// updateLock, so code that needs both must keep that order to avoid a deadlock.
bool updateDue(rfbClientPtr cl) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbLockMutex(cl->updateLock);
  bool due = false;
  if (!sraRgnIsEmpty(cl->requestRegion)) {
    rfbLockMutex(screen->cursorLock);
    const bool moved = cl->seenPointerX != screen->pointerX || cl->seenPointerY != screen->pointerY;
    rfbUnlockMutex(screen->cursorLock);
    // sraRgnIntersect() writes its result into the first operand, so it gets a clone and
    // changedRegion stays as it is.
    sraRgn* both = sraRgnClone(cl->changedRegion);
    due = (cl->cursorShapeEnabled && cl->cursorShapeChanged) || (!cl->cursorShapeEnabled && moved) ||
          (cl->acceptsNewFbSize && cl->resizePending) || (cl->cursorPosEnabled && cl->cursorMoved) ||
          sraRgnIntersect(both, cl->requestRegion);
    sraRgnFree(both);
  }
  rfbUnlockMutex(cl->updateLock);
  return due;
}

// updateLock is let go before the send, so this function does not hold it while a slow peer takes
// its data.
bool sendUpdateNow(rfbClientPtr cl) {
  rfbLockMutex(cl->updateLock);
  sraRgn* copy = sraRgnClone(cl->changedRegion);
  rfbUnlockMutex(cl->updateLock);
  rfbLockMutex(cl->sendLock);
  const bool ok = rfbSendFramebufferUpdate(cl, copy);
  rfbUnlockMutex(cl->sendLock);
  sraRgnFree(copy);
  return ok;
}

// ---- loopback server ----

struct LoopbackServer::Connection {
  int fd = -1;
  rfbClientPtr cl = nullptr;
  // input runs serve(), which starts and joins output itself, so stop() joins input alone.
  std::thread input, output;
};

namespace {

// Loops because recv() may return fewer bytes than asked. The timeout applies to each wait, not to
// the whole read.
bool readAll(int fd, void* buf, std::size_t n, int timeoutMs = 5000) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// One send() must take everything; a short count is a failure. MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE.
bool writeAll(int fd, const void* buf, std::size_t n) {
  return ::send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n);
}

// Blocking handshake on a fresh socket; true when the client reached ServerInit.
bool handshake(int fd, rfbScreenInfoPtr screen) {
  if (!writeAll(fd, "RFB 003.008\n", 12)) return false;
  char version[13] = {};
  if (!readAll(fd, version, 12)) return false;
  int major = 0, minor = 0;
  if (std::sscanf(version, "RFB %03d.%03d\n", &major, &minor) != 2) return false;
  // From 3.7 on the server offers a list, here one entry of type 1 (None), and the client answers
  // with its choice; 3.8 also expects a four-byte result, zero for success. Below 3.7 the server
  // just states the type in 32 bits.
  if (minor >= 7) {
    const std::uint8_t types[2] = {1, 1};
    if (!writeAll(fd, types, 2)) return false;
    std::uint8_t chosen = 0;
    if (!readAll(fd, &chosen, 1) || chosen != 1) return false;
    if (minor >= 8) {
      const std::uint8_t ok[4] = {0, 0, 0, 0};
      if (!writeAll(fd, ok, 4)) return false;
    }
  } else {
    const std::uint8_t none[4] = {0, 0, 0, 1};
    if (!writeAll(fd, none, 4)) return false;
  }
  std::uint8_t shared = 0;
  if (!readAll(fd, &shared, 1)) return false;
  const char* name = "test desktop";
  // The 24 fixed bytes are 2 for width, 2 for height, 16 for the pixel format and 4 for the name
  // length. Numbers go high byte first: a width of 640 becomes 2, 128.
  std::vector<std::uint8_t> init(24 + std::strlen(name));
  init[0] = std::uint8_t(screen->fbWidth >> 8);
  init[1] = std::uint8_t(screen->fbWidth);
  init[2] = std::uint8_t(screen->fbHeight >> 8);
  init[3] = std::uint8_t(screen->fbHeight);
  const rfbPixelFormatInfo& f = screen->pixelFormat;
  const std::uint8_t pf[16] = {f.bitsPerPixel, f.depth, f.bigEndian, f.trueColour,
                               std::uint8_t(f.redMax >> 8), std::uint8_t(f.redMax),
                               std::uint8_t(f.greenMax >> 8), std::uint8_t(f.greenMax),
                               std::uint8_t(f.blueMax >> 8), std::uint8_t(f.blueMax),
                               f.redShift, f.greenShift, f.blueShift, 0, 0, 0};
  std::memcpy(init.data() + 4, pf, 16);
  const std::uint32_t len = std::uint32_t(std::strlen(name));
  init[20] = std::uint8_t(len >> 24);
  init[21] = std::uint8_t(len >> 16);
  init[22] = std::uint8_t(len >> 8);
  init[23] = std::uint8_t(len);
  std::memcpy(init.data() + 24, name, len);
  return writeAll(fd, init.data(), init.size());
}

}  // namespace

LoopbackServer::LoopbackServer(rfbScreenInfoPtr screen) : screen_(screen) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 8) != 0)
    throw std::runtime_error("loopback listen failed");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  {
    std::lock_guard g(lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  (void)!::write(stopPipe_[1], "x", 1);
  acceptor_.join();
  {
    // A serving thread frees its record under lock_, so the record is alive
    // while it is closed here.
    std::lock_guard g(lock_);
    // A connection without a record has not reached makeClient() yet; shutdown() wakes its read
    // and leaves closing the descriptor to serve().
    for (auto& c : connections_) {
      if (c->cl != nullptr) rfbCloseClientConnection(c->cl);
      else if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Joined without lock_, since serve() needs that lock to finish and would deadlock with this
  // loop.
  for (auto& c : connections_) {
    if (c->input.joinable()) c->input.join();
  }
  connections_.clear();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection* raw = c.get();
    std::lock_guard g(lock_);
    connections_.push_back(std::move(c));
    raw->input = std::thread([this, raw] { serve(raw); });
  }
}

void LoopbackServer::serve(Connection* c) {
  if (!handshake(c->fd, screen_)) {
    // Closing and marking -1 in one locked step keeps stop() from shutting down a descriptor
    // number already reused elsewhere.
    std::lock_guard g(lock_);
    ::close(c->fd);
    c->fd = -1;
    return;
  }
  rfbClientPtr cl;
  {
    std::lock_guard g(lock_);
    cl = c->cl = makeClient(screen_, c->fd);
  }
  rfbLinkClient(cl);
  served_.fetch_add(1);
  c->output = std::thread([cl] {
    while (cl->socketFd.load() >= 0) {
      // The timeout below covers a signal that arrives between this test and the wait, as
      // updateLock is free in that gap.
      if (!updateDue(cl)) {
        rfbLockMutex(cl->updateLock);
        rfbTimedWaitCondition(cl->updateCondition, cl->updateLock, 20000);
        rfbUnlockMutex(cl->updateLock);
        continue;
      }
      sendUpdateNow(cl);
    }
  });
  while (cl->socketFd.load() >= 0) {
    const int heldWaitMs = rfbPassHeldPointer(cl);
    pollfd pfd{cl->socketFd.load(), POLLIN, 0};
    if (pfd.fd < 0) break;
    // Waits at most 100 ms, so that a close by another thread is noticed: a held wait of 30 gives
    // 30, while 250 or a negative value gives 100.
    const int rc = ::poll(&pfd, 1, heldWaitMs >= 0 ? std::min(heldWaitMs, 100) : 100);
    if (rc > 0) rfbProcessClientNormalMessage(cl);
  }
  // Unlinked first, as freeClient() requires; the output thread is joined before the free because
  // it uses cl without lock_.
  rfbUnlinkClient(cl);
  c->output.join();
  rfbStatsPrint(cl);
  std::lock_guard g(lock_);
  freeClient(cl);  // closes the descriptor too
  c->cl = nullptr;
  c->fd = -1;
}

}  // namespace kvrtest::server
