// A socketpair with our test client on one end and a scripted "server" end
// that the tests write crafted byte streams into.
#pragma once
#include <sys/socket.h>

#include <stdexcept>

#include "rfbclient.h"

namespace kvrtest::rfb::testing {

struct Pair {
  Socket server;
  Client client;
};

inline Pair makePair(int timeoutMs = 2000) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return Pair{Socket(fds[1], timeoutMs), Client(Socket(fds[0], timeoutMs))};
}

inline Bytes serverInit(int w, int h, const PixelFormat& pf, const std::string& name = "test") {
  return Writer().u16(w).u16(h).format(pf).u32(uint32_t(name.size())).text(name).data();
}

// A client already past the handshake with a w x h frame buffer in pf.
inline Pair normalPair(int w, int h, const PixelFormat& pf) {
  Pair p = makePair();
  p.server.write(serverInit(w, h, pf));
  p.client.readServerInit();
  return p;
}

// Everything the client wrote that is waiting on the server end.
inline Bytes drain(Socket& s) {
  Bytes out;
  while (s.readable(50)) {
    uint8_t tmp[4096];
    ssize_t n = ::recv(s.fd(), tmp, sizeof tmp, 0);
    if (n <= 0) break;
    out.insert(out.end(), tmp, tmp + n);
  }
  return out;
}

}  // namespace kvrtest::rfb::testing
