// Client records and their threads: creation of a record for an accepted
// socket, the input thread that reads and dispatches messages, the output
// thread that paces framebuffer updates, and the clean-up that frees a record
// once no other thread holds it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "clientflowcontrol.h"
#include "rfb.h"

namespace {

// One lock for every client list of the process, and the condition that tells
// rfbEndAllClients a client has left or a record is gone. Both live as long as
// the process: a detached input thread may still be on its way out of
// clean-up while the program exits.
std::recursive_mutex& clientListLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::condition_variable_any& clientListChanged() {
  static auto* cv = new std::condition_variable_any;
  return *cv;
}
std::uint64_t g_nextListSerial = 0;  // under the client-list lock

// Updates to one client start at least this long after the previous one ended.
constexpr std::int64_t kUpdateIntervalMicros = 20000;
// The input thread's longest sleep in select; file-transfer chunks go out at
// least this often.
constexpr int kInputWaitMs = 60000;

char* copyText(const char* text) {
  const std::size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

char* peerAddressOf(SOCKET sock) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET)
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return copyText(text);
}

void noClientGone(rfbClientPtr) {}

// Frees a record whose socket set-up failed before anything else was made.
void freeBareRecord(rfbClientPtr cl) {
  delete[] cl->peerAddress;
  delete cl;
}

// Whether the client is due an update; waits on updateCondition when it is
// not. The connection is tested under updateLock right before every wait, and
// closing it signals under the same lock, so a close cannot slip in between.
bool updateDue(rfbClientPtr cl) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbLockMutex(screen->cursorLock);
  const int pointerX = screen->pointerX;
  const int pointerY = screen->pointerY;
  rfbUnlockMutex(screen->cursorLock);

  rfbLockMutex(cl->updateLock);
  if (cl->socketFd.load() == -1) {
    rfbUnlockMutex(cl->updateLock);
    return false;
  }
  ClientFlowControl* flow = cl->flowControl.get();
  if (flow && flow->continuousUpdatesOn() && flow->continuousUpdatesArea())
    sraRgnUnite(cl->requestRegion, flow->continuousUpdatesArea());
  bool due = false;
  if (!sraRgnIsEmpty(cl->requestRegion)) {
    due = (cl->cursorShapeEnabled && cl->cursorShapeChanged) ||
          (!cl->cursorShapeEnabled && (cl->seenPointerX != pointerX || cl->seenPointerY != pointerY)) ||
          (cl->acceptsNewFbSize && cl->resizePending) || (cl->cursorPosEnabled && cl->cursorMoved);
    if (!due) {
      sraRgn* both = sraRgnClone(cl->changedRegion);
      due = sraRgnIntersect(both, cl->requestRegion);
      sraRgnFree(both);
    }
  }
  if (!due) rfbWaitCondition(cl->updateCondition, cl->updateLock);
  rfbUnlockMutex(cl->updateLock);
  return due;
}

// True when an update is to be sent, false when the connection is closed.
bool waitForUpdate(rfbClientPtr cl) {
  for (;;) {
    if (cl->socketFd.load() == -1) return false;
    if (cl->protocolState.load() == RFB_NORMAL && !cl->onHold) {
      if (cl->flowControl && cl->flowControl->wasCongested()) rfbSleepMicros(kUpdateIntervalMicros);
      if (updateDue(cl)) return true;
    } else {
      rfbSleepMicros(std::int64_t(cl->ownerScreen->deferUpdateMs) * 1000);
    }
  }
}

void sendUpdate(rfbClientPtr cl) {
  rfbLockMutex(cl->updateLock);
  sraRgn* copy = sraRgnClone(cl->changedRegion);
  rfbUnlockMutex(cl->updateLock);
  rfbClientAddRef(cl);
  rfbLockMutex(cl->sendLock);
  rfbSendFramebufferUpdate(cl, copy);
  rfbUnlockMutex(cl->sendLock);
  rfbClientDropRef(cl);
  sraRgnFree(copy);
}

// The screen's client count and scaled-viewer count change under the
// client-list lock, from the listener and from every input thread.
void addViewer(rfbScreenInfoPtr view, int delta) {
  std::lock_guard guard(clientListLock());
  view->scaledViewers += delta;
}

void countRecord(rfbScreenInfoPtr screen, int delta) {
  {
    std::lock_guard guard(clientListLock());
    screen->clientRecords += delta;
  }
  clientListChanged().notify_all();
}

void closeAndFree(rfbClientPtr cl) {
  rfbCloseClientConnection(cl);
  rfbClientDisconnected(cl);
}

}  // namespace

// ---- Client list ---------------------------------------------------------

void rfbLockClientList() { clientListLock().lock(); }
void rfbUnlockClientList() { clientListLock().unlock(); }

void rfbLinkClient(rfbClientPtr cl) {
  std::lock_guard guard(clientListLock());
  rfbScreenInfoPtr screen = cl->ownerScreen;
  cl->referenceCount = 0;
  cl->listSerial = ++g_nextListSerial;
  cl->linked = true;
  cl->prev = nullptr;
  cl->next = screen->clientList;
  if (cl->next) cl->next->prev = cl;
  screen->clientList = cl;
}

void rfbUnlinkClient(rfbClientPtr cl) {
  {
    std::lock_guard guard(clientListLock());
    if (!cl->linked) return;
    if (cl->prev)
      cl->prev->next = cl->next;
    else if (cl->ownerScreen->clientList == cl)
      cl->ownerScreen->clientList = cl->next;
    if (cl->next) cl->next->prev = cl->prev;
    // The links of an unlinked record are never followed again: they may
    // point at records that are freed by now.
    cl->prev = cl->next = nullptr;
    cl->linked = false;
  }
  clientListChanged().notify_all();
}

rfbClientIteratorPtr rfbNewClientIterator(rfbScreenInfoPtr screen) {
  auto* it = new rfbClientIterator();
  it->screen = screen;
  return it;
}

rfbClientPtr rfbNextClient(rfbClientIteratorPtr it) {
  if (it == nullptr) return nullptr;
  rfbClientPtr previous = it->current;
  {
    std::lock_guard guard(clientListLock());
    rfbClientPtr c;
    if (!it->started) {
      it->started = true;
      c = it->screen->clientList;
    } else if (previous == nullptr) {
      c = nullptr;  // at the end already
    } else if (previous->linked) {
      c = previous->next;
    } else {
      // The record was taken out while the iterator stood on it: go on with
      // the first listed record older than it.
      c = it->screen->clientList;
      while (c != nullptr && c->listSerial >= it->currentSerial) c = c->next;
    }
    while (c != nullptr && !it->includeClosed && c->socketFd.load() == -1) c = c->next;
    if (c) {
      rfbClientAddRef(c);
      it->currentSerial = c->listSerial;
    }
    it->current = c;
    if (previous) rfbClientDropRef(previous);
  }
  return it->current;
}

void rfbFreeClientIterator(rfbClientIteratorPtr it) {
  if (it == nullptr) return;
  if (it->current) rfbClientDropRef(it->current);
  delete it;
}

void rfbClientAddRef(rfbClientPtr cl) {
  rfbLockMutex(cl->referenceLock);
  ++cl->referenceCount;
  rfbUnlockMutex(cl->referenceLock);
}

void rfbClientDropRef(rfbClientPtr cl) {
  rfbLockMutex(cl->referenceLock);
  if (--cl->referenceCount <= 0) rfbSignalCondition(cl->referencesReleased);
  rfbUnlockMutex(cl->referenceLock);
}

void rfbEndAllClients(rfbScreenInfoPtr screen) {
  // Clients on hold have no input thread that would free them.
  // Connections are closed through the iterator: closing takes a client's
  // updateLock, which never nests inside the client-list lock.
  std::vector<rfbClientPtr> onHold;
  rfbClientIteratorPtr it = rfbNewClientIterator(screen);
  while (rfbClientPtr c = rfbNextClient(it)) rfbCloseClientConnection(c);
  rfbFreeClientIterator(it);
  {
    std::lock_guard guard(clientListLock());
    for (rfbClientPtr c = screen->clientList; c != nullptr; c = c->next)
      if (c->onHold) onHold.push_back(c);
  }
  for (rfbClientPtr c : onHold) rfbClientDisconnected(c);
  std::unique_lock guard(clientListLock());
  clientListChanged().wait(guard, [&] { return screen->clientList == nullptr && screen->clientRecords == 0; });
}

// ---- Client records ------------------------------------------------------

rfbClientPtr rfbNewClient(rfbScreenInfoPtr screen, SOCKET sock) {
  auto* cl = new _rfbClientInfo();
  cl->ownerScreen = cl->viewScreen = screen;
  cl->socketFd = sock;
  cl->openSocketFd = sock;
  cl->viewOnly = false;
  cl->onClientGone = noClientGone;
  cl->peerAddress = peerAddressOf(sock);

  rfbLog("  other clients:\n");
  rfbClientIteratorPtr it = rfbNewClientIterator(screen);
  while (rfbClientPtr other = rfbNextClient(it)) rfbLog("     %s\n", other->peerAddress);
  rfbFreeClientIterator(it);

  if (!rfbMakeSocketNonBlocking(sock)) {
    closesocket(sock);
    freeBareRecord(cl);
    return nullptr;
  }
  const int one = 1;
  if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    rfbLogSystemError("setsockopt failed");
    closesocket(sock);
    freeBareRecord(cl);
    return nullptr;
  }
  rfbStatsClear(cl);
  addViewer(screen, +1);
  countRecord(screen, +1);

  cl->writeLock = rfbCreateMutex();
  cl->referenceLock = rfbCreateMutex();
  cl->sendLock = rfbCreateMutex();
  cl->referencesReleased = rfbCreateCondition();
  cl->updateLock = rfbCreateMutex();
  cl->updateCondition = rfbCreateCondition();
  cl->changedRegion = sraRgnNewRect(0, 0, screen->fbWidth, screen->fbHeight);
  cl->requestRegion = sraRgnNewEmpty();
  cl->clientPixelFormat = screen->pixelFormat;
  cl->translatePixels = rfbCopyPixels;
  cl->translatedFrom = screen->pixelFormat;
  rfbLockMutex(screen->cursorLock);
  cl->seenPointerX = screen->pointerX;
  cl->seenPointerY = screen->pointerY;
  rfbUnlockMutex(screen->cursorLock);

  rfbLinkClient(cl);
  cl->flowControl = std::make_shared<ClientFlowControl>(cl);
  cl->heldPointerX = -1;

  if (!rfbssl_check(cl) || !webSocketsCheck(cl)) {
    closeAndFree(cl);
    return nullptr;
  }

  char greeting[16];
  std::snprintf(greeting, sizeof greeting, "RFB %03d.%03d\n", screen->protocolMajor, screen->protocolMinor);
  if (WriteExact(cl, greeting, 12) != 1) {
    rfbLogSystemError("rfbNewClient: write");
    closeAndFree(cl);
    return nullptr;
  }

  switch (screen->onNewClient ? screen->onNewClient(cl) : RFB_CLIENT_ACCEPT) {
    case RFB_CLIENT_ON_HOLD: cl->onHold = true; break;
    case RFB_CLIENT_REFUSE: closeAndFree(cl); return nullptr;
    default: cl->onHold = false; break;
  }
  return cl;
}

void rfbStartClientThread(rfbClientPtr cl) {
  try {
    std::thread(rfbClientInputThread, cl).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the connection cannot be served.
    rfbLog("rfbStartClientThread: %s\n", e.what());
    closeAndFree(cl);
  }
}

void rfbClientInputThread(rfbClientPtr cl) {
  try {
    cl->outputThread = std::make_shared<std::thread>(rfbClientOutputThread, cl);
  } catch (const std::system_error& e) {
    rfbLog("rfbClientInputThread: %s\n", e.what());
    rfbCloseClientConnection(cl);
  }
  for (;;) {
    const int fd = cl->socketFd.load();
    if (fd == -1) break;
    // A pointer position held back by the deferral goes out when it is due,
    // whether or not the viewer sends anything more.
    const int heldWaitMs = rfbPassHeldPointer(cl);
    short events = POLLIN | POLLPRI;
    if (cl->transferFile >= 0 && cl->transferSending) events |= POLLOUT;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, heldWaitMs >= 0 ? std::min(heldWaitMs, kInputWaitMs) : kInputWaitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      rfbLogSystemError("ReadExact: select");
      break;
    }
    if (rc == 0) {
      if (heldWaitMs < 0) rfbSendFileTransferChunk(cl);
      continue;
    }
    if (p.revents & POLLOUT) rfbSendFileTransferChunk(cl);
    if (p.revents & (POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL)) {
      do {
        rfbDispatchClientMessage(cl);
      } while (cl->socketFd.load() != -1 && webSocketsPendingInput(cl));
    }
  }
  rfbClientDisconnected(cl);
}

void rfbClientOutputThread(rfbClientPtr cl) {
  rfbClockValue last = rfbClockNow();
  while (waitForUpdate(cl)) {
    const std::int64_t elapsed = rfbClockDiffMicros(last, rfbClockNow()) / 1000 * 1000;
    if (elapsed < kUpdateIntervalMicros) rfbSleepMicros(kUpdateIntervalMicros - elapsed);
    sendUpdate(cl);
    last = rfbClockNow();
  }
}

void rfbDispatchClientMessage(rfbClientPtr cl) {
  const int fd = cl->socketFd.load();
  if (fd == -1) return;
  ClientFlowControl* flow = cl->flowControl.get();
  rfbCorkSocket(fd);
  if (flow) flow->beginClientMessage();

  switch (cl->protocolState.load()) {
    case RFB_PROTOCOL_VERSION: rfbProcessClientProtocolVersion(cl); break;
    case RFB_SECURITY_TYPE: rfbProcessClientSecurityType(cl); break;
    case RFB_AUTHENTICATION: rfbAuthProcessClientMessage(cl); break;
    case RFB_INITIALISATION:
    case RFB_INITIALISATION_SHARED:
      if (flow) flow->initWindow();
      rfbProcessClientInitMessage(cl);
      break;
    default: rfbProcessClientNormalMessage(cl); break;
  }

  // Only this client's own clean-up unlinks it, so walking from the current
  // head (never from a head remembered earlier, which may be freed by now)
  // tells whether it is still listed.
  bool listed = false;
  rfbLockClientList();
  for (rfbClientPtr c = cl->ownerScreen->clientList; c != nullptr && !listed; c = c->next) listed = c == cl;
  rfbUnlockClientList();
  if (listed && cl->socketFd.load() != -1) {
    if (flow) flow->endClientMessage();
    rfbUncorkSocket(fd);
  }
}

void rfbClientDisconnected(rfbClientPtr cl) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbUnlinkClient(cl);

  if (screen->runInBackground) {
    rfbLockMutex(cl->referenceLock);
    while (cl->referenceCount > 0) rfbWaitCondition(cl->referencesReleased, cl->referenceLock);
    rfbUnlockMutex(cl->referenceLock);
  }
  rfbCloseClientConnection(cl);

  rfbLockMutex(cl->updateLock);
  rfbSignalCondition(cl->updateCondition);
  rfbUnlockMutex(cl->updateLock);
  // Joined only after updateLock is released: the output thread takes it on
  // its way out.
  if (cl->outputThread && cl->outputThread->joinable()) cl->outputThread->join();

  addViewer(cl->viewScreen, -1);
  zrleFreeClientData(cl);
  ultraFreeClientData(cl);
  delete[] cl->encodeScratch;
  cl->encodeScratch = nullptr;
  delete[] cl->encodeOutput;
  cl->encodeOutput = nullptr;

  if (cl->onClientGone) cl->onClientGone(cl);
  rfbLog("Client %s gone\n", cl->peerAddress);
  delete[] cl->peerAddress;
  cl->peerAddress = nullptr;

  if (cl->zlibStreamReady) deflateEnd(&cl->zlibStream);
  for (int i = 0; i < rfbTightStreamCount; ++i)
    if (cl->tightStreamActive[i]) deflateEnd(&cl->tightStreams[i]);

  rfbLockMutex(screen->cursorLock);
  if (screen->pointerOwner == cl) screen->pointerOwner = nullptr;
  rfbUnlockMutex(screen->cursorLock);

  sraRgnFree(cl->changedRegion);
  sraRgnFree(cl->requestRegion);
  delete[] cl->translationTable;
  rfbDestroyCondition(&cl->updateCondition);
  // No writer may still be inside.
  rfbLockMutex(cl->writeLock);
  rfbUnlockMutex(cl->writeLock);
  rfbLockMutex(cl->sendLock);
  rfbUnlockMutex(cl->sendLock);

  rfbStatsPrint(cl);
  rfbStatsClear(cl);
  rfbCloseClientSocket(cl);
  rfbDestroyMutex(&cl->updateLock);
  rfbDestroyMutex(&cl->writeLock);
  rfbDestroyMutex(&cl->sendLock);
  rfbDestroyMutex(&cl->referenceLock);
  rfbDestroyCondition(&cl->referencesReleased);
  delete cl;
  // The last use of the screen: rfbEndAllClients may free it from here on.
  countRecord(screen, -1);
}
