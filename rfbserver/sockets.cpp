// The socket layer: the listening socket with port autoprobe, the exact read,
// peek and write primitives with their time-outs, corking and closing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clientflowcontrol.h"
#include "rfb.h"

namespace {

std::atomic<bool> g_corkWarned{false};
std::atomic<bool> g_uncorkWarned{false};

int clientWait(rfbClientPtr cl) {
  if (cl == nullptr || cl->ownerScreen == nullptr || cl->ownerScreen->clientWaitMs <= 0) return rfbDefaultClientWaitMs;
  return cl->ownerScreen->clientWaitMs;
}

std::int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the socket is ready for `events` or `ms` pass; poll rather than
// select, since a descriptor number may exceed FD_SETSIZE. Returns poll's
// result with EINTR retried against the same deadline.
int waitSocket(int fd, short events, int ms) {
  const std::int64_t deadline = monotonicMs() + ms;
  for (;;) {
    pollfd p{fd, events, 0};
    const std::int64_t left = deadline - monotonicMs();
    const int rc = ::poll(&p, 1, left < 0 ? 0 : int(left));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The client's transport. TLS and WebSocket contexts plug in here; a plain
// connection reads and writes the socket directly.
ssize_t transportRead(rfbClientPtr cl, char* buf, size_t len) {
  return ::recv(cl->socketFd.load(), buf, len, 0);
}
ssize_t transportPeek(rfbClientPtr cl, char* buf, size_t len) {
  return ::recv(cl->socketFd.load(), buf, len, MSG_PEEK);
}
ssize_t transportWrite(rfbClientPtr cl, const char* buf, size_t len) {
  return ::send(cl->socketFd.load(), buf, len, MSG_NOSIGNAL);
}

}  // namespace

SOCKET ListenOnTCPPort(int port, std::uint32_t address) {
  // All ones is what an unreadable listen address turns into. Windows refuses
  // to bind it; Linux would listen on the broadcast address, where no viewer
  // can reach the server, so refuse it here as well.
  if (address == INADDR_NONE) {
    errno = EADDRNOTAVAIL;
    return INVALID_SOCKET;
  }
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return INVALID_SOCKET;
  // Linux's counterpart of exclusive address use: SO_REUSEADDR lets a restarted
  // server bind past connections in TIME_WAIT, while a port that another socket
  // listens on still refuses the bind.
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port & 0xFFFF));
  addr.sin_addr.s_addr = address;
  if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 32) != 0 ||
      !rfbMakeSocketNonBlocking(sock)) {
    const int err = errno;
    ::close(sock);
    errno = err;
    return INVALID_SOCKET;
  }
  return sock;
}

const char* rfbLocalHostAddress() {
  static thread_local char text[INET_ADDRSTRLEN];
  char host[51] = {};
  std::snprintf(text, sizeof text, "%s", "0.0.0.0");
  if (::gethostname(host, sizeof host - 1) != 0) return text;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(res);
  }
  return text;
}

bool rfbParseListenAddress(const char* text, std::uint32_t* address) {
  if (text == nullptr || *text == 0 || std::strcmp(text, "any") == 0) {
    *address = htonl(INADDR_ANY);
    return true;
  }
  if (std::strcmp(text, "localhost") == 0) {
    *address = htonl(INADDR_LOOPBACK);
    return true;
  }
  const in_addr_t parsed = ::inet_addr(text);
  if (parsed != INADDR_NONE) {
    *address = parsed;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return true;
}

void rfbInitSockets(rfbScreenInfoPtr screen) {
  if (screen->listenState != 0) return;
  screen->listenState = 1;
  if (!screen->autoProbePort) {
    if (screen->rfbPort < 1) return;
    screen->listenSocket = ListenOnTCPPort(screen->rfbPort, screen->listenAddress);
    if (screen->listenSocket >= 0) {
      rfbWriteLog("Listening for VNC connections on TCP port %d\n", screen->rfbPort);
      return;
    }
    screen->autoProbePort = true;  // a taken port: look further up, silently
  }
  rfbWriteLog("Autoprobing TCP port on adapter %s\n", rfbLocalHostAddress());
  // Port 0 asks the system for any port and is given one, but rfbPort stays 0,
  // which the application takes as no port; the probe never climbs from there
  // into the low ports of other services.
  for (int p = screen->rfbPort; p < screen->rfbPort + rfbAutoProbeRange && p <= 65535; ++p) {
    if (p < 0) continue;
    const SOCKET s = ListenOnTCPPort(p, screen->listenAddress);
    if (s >= 0) {
      screen->listenSocket = s;
      screen->rfbPort = p;
      rfbWriteLog("Autoprobing selected TCP port %d\n", p);
      return;
    }
  }
  rfbLogSystemError("Failure autoprobing");
}

void rfbCloseListeningSockets(rfbScreenInfoPtr screen) {
  if (screen->listenState != 1) return;
  screen->listenState = 2;
  if (screen->listenSocket >= 0) closesocket(screen->listenSocket);
  screen->listenSocket = INVALID_SOCKET;
}

void rfbOpenHttpSocket(rfbScreenInfoPtr screen) {
  if (screen->httpSocketOpened) return;
  screen->httpSocketOpened = true;
  if (screen->httpDirectory == nullptr) return;
  if (screen->httpServicePort == 0) screen->httpServicePort = screen->rfbPort - 100;
  screen->httpListenSocket = ListenOnTCPPort(screen->httpServicePort, screen->listenAddress);
  if (screen->httpListenSocket < 0) {
    rfbLogSystemError("ListenOnTCPPort");
    return;
  }
  rfbWriteLog("Listening for HTTP connections on TCP port %d\n", screen->httpServicePort);
  rfbWriteLog("  URL http://%s:%d\n", screen->computerName, screen->httpServicePort);
}

void rfbCloseHttpSockets(rfbScreenInfoPtr screen) {
  if (screen->httpListenSocket >= 0) closesocket(screen->httpListenSocket);
  screen->httpListenSocket = INVALID_SOCKET;
  if (screen->httpConnectionSocket >= 0) closesocket(screen->httpConnectionSocket);
  screen->httpConnectionSocket = INVALID_SOCKET;
}

int ReadExact(rfbClientPtr cl, char* buffer, int length, int timeoutMs) {
  if (length <= 0) return 1;
  if (timeoutMs < 0) timeoutMs = clientWait(cl);
  while (length > 0) {
    const int fd = cl->socketFd.load();
    if (fd < 0) {
      errno = EBADF;
      return -1;
    }
    const ssize_t n = transportRead(cl, buffer, size_t(length));
    if (n > 0) {
      buffer += n;
      length -= int(n);
      continue;
    }
    if (n == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (!wouldBlock(err)) return int(n);
    const int rc = waitSocket(fd, POLLIN | POLLPRI, timeoutMs);
    if (rc < 0) {
      rfbLogSystemError("ReadExact: select");
      return rc;
    }
    if (rc == 0) {
      rfbWriteLog("ReadExact: select timeout\n");
      errno = WSAETIMEDOUT;
      return -1;
    }
  }
  return 1;
}

int PeekExact(rfbClientPtr cl, char* buffer, int length, int timeoutMs) {
  if (length <= 0) return 1;
  if (timeoutMs < 0) timeoutMs = clientWait(cl);
  // The whole peek has to succeed within the time-out. While only some of the
  // bytes are there the socket stays readable, so a short pause between peeks
  // stands in for a wait that poll cannot give.
  const std::int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    const int fd = cl->socketFd.load();
    if (fd < 0) {
      errno = EBADF;
      return -1;
    }
    const ssize_t n = transportPeek(cl, buffer, size_t(length));
    if (n == length) return 1;
    if (n == 0) return 0;
    const std::int64_t left = deadline - monotonicMs();
    if (n > 0) {
      if (left <= 0) {
        errno = WSAETIMEDOUT;
        return -1;
      }
      rfbSleepMicros(std::min<std::int64_t>(left, 5) * 1000);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (!wouldBlock(err)) return int(n);
    const int rc = waitSocket(fd, POLLIN | POLLPRI, left < 0 ? 0 : int(left));
    if (rc < 0) {
      rfbLogSystemError("PeekExact: select");
      return rc;
    }
    if (rc == 0) {
      errno = WSAETIMEDOUT;
      return -1;
    }
  }
}

int WriteExact(rfbClientPtr cl, const char* buffer, int length) {
  if (length <= 0) return 1;
  const int limit = clientWait(cl);
  rfbLockMutex(cl->writeLock);
  int result = 1;
  int waited = 0;
  const std::size_t total = std::size_t(length);
  while (length > 0) {
    const int fd = cl->socketFd.load();
    if (fd < 0) {
      errno = EBADF;
      result = -1;
      break;
    }
    const ssize_t n = transportWrite(cl, buffer, size_t(length));
    if (n > 0) {
      buffer += n;
      length -= int(n);
      continue;
    }
    if (n == 0) {
      rfbWriteLog("WriteExact: write returned 0?\n");
      result = 0;
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (!wouldBlock(err)) {
      rfbWriteLog("got unexpected socket error, reason %d\n", err);
      errno = err;
      result = int(n);
      break;
    }
    // Wait in steps of at most 5 s so that a slow peer keeps its connection
    // while a dead one is given up within the limit.
    const int step = std::min(5000, limit - waited);
    const int rc = waitSocket(fd, POLLOUT, step);
    if (rc < 0) {
      rfbLogSystemError("WriteExact: select");
      result = rc;
      break;
    }
    if (rc == 0) {
      waited += step;
      if (waited >= limit) {
        errno = WSAETIMEDOUT;
        result = -1;
        break;
      }
      continue;
    }
    waited = 0;
  }
  if (result == 1 && cl->flowControl) cl->flowControl->noteBytesWritten(total);
  rfbUnlockMutex(cl->writeLock);
  return result;
}

bool rfbTryReadDataFromClient(rfbClientPtr cl, char* buffer, int length) {
  const int rc = ReadExact(cl, buffer, length);
  if (rc == 1) return true;
  if (rc < 0)
    rfbWriteLog("rfbTryReadDataFromClient: tried read %d bytes from client %s\n", length,
                cl->peerAddress ? cl->peerAddress : "");
  rfbCloseClientConnection(cl);
  return false;
}

void rfbCorkSocket(SOCKET sock) {
  const int off = 0;
  if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) != 0 && !g_corkWarned.exchange(true))
    rfbLogSystemError("TCP corking not working on this system.");
}

void rfbUncorkSocket(SOCKET sock) {
  const int on = 1;
  if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 && !g_uncorkWarned.exchange(true))
    rfbLogSystemError("Could not disable TCP corking");
  // A zero-byte send pushes out what is buffered.
  ::send(sock, "", 0, MSG_NOSIGNAL);
}

bool rfbMakeSocketNonBlocking(SOCKET sock) {
  const int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    rfbLogSystemError("Setting socket to non-blocking failed");
    return false;
  }
  return true;
}

void rfbCloseClientConnection(rfbClientPtr cl) {
  rfbLockMutex(cl->updateLock);
  const int fd = cl->socketFd.exchange(-1);
  if (fd != -1) {
    // TLS state is released at clean-up, after both client threads have left
    // it; here only the WebSocket path goes.
    delete[] cl->webSocketPath;
    cl->webSocketPath = nullptr;
    ::shutdown(fd, SHUT_RDWR);
  }
  rfbSignalCondition(cl->updateCondition);
  rfbUnlockMutex(cl->updateLock);
}

void rfbCloseClientSocket(rfbClientPtr cl) {
  cl->socketFd.store(-1);
  if (cl->openSocketFd >= 0) ::close(cl->openSocketFd);
  cl->openSocketFd = -1;
}
