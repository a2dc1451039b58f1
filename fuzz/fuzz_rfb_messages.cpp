// Client messages of a viewer in the normal state: the bytes go through a
// socketpair into the server's message dispatcher, with a framebuffer update
// after every message that leaves one due. Nothing may crash, leak or hang,
// whatever the viewer sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "rfbmessages.h"
#include "server_harness.h"

namespace {

void drain(int fd) {
  char sink[65536];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

kvrtest::server::TestScreen& screen() {
  static kvrtest::server::TestScreen* s = [] {
    rfbSetLogEnabled(false);
    auto* t = new kvrtest::server::TestScreen(48, 24);
    (*t)->clientWaitMs = 20;
    (*t)->deferPointerMs = 0;
    return t;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvrtest::server::TestScreen& s = screen();
  kvrtest::server::ClientPair p(s.get());
  int buffer = 1 << 20;
  ::setsockopt(p.peerFd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(p.cl->socketFd.load(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (size > 0 && ::send(p.peerFd, data, size, MSG_NOSIGNAL) != ssize_t(size)) std::abort();
  ::shutdown(p.peerFd, SHUT_WR);
  // Every message takes at least its type byte, so size + 1 rounds end it.
  for (size_t round = 0; round <= size && !p.closed(); ++round) {
    rfbProcessClientNormalMessage(p.cl);
    if (!p.closed() && kvrtest::server::updateDue(p.cl)) kvrtest::server::sendUpdateNow(p.cl);
    drain(p.peerFd);
  }
  if (!p.closed()) std::abort();  // the stream ended, so the connection must have
  if (s->pointerOwner == p.cl) s->pointerOwner = nullptr;
  return 0;
}
