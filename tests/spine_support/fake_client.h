// A client record linked into a screen's list, without threads or a network
// peer: the walkers of the client list (marking, resizing, locking) see it as
// an open client. Header-only, for tests that link the RFB library.
#pragma once
#include <unistd.h>

#include "rfb.h"

namespace spinetest {

struct FakeClient {
  _rfbClientInfo cl;
  int fds[2] = {-1, -1};
  explicit FakeClient(rfbScreenInfoPtr screen) {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
    cl.ownerScreen = cl.viewScreen = screen;
    cl.socketFd = fds[0];
    // Served in the screen's own format, as a new connection is.
    cl.clientPixelFormat = cl.translatedFrom = screen->pixelFormat;
    cl.referenceLock = rfbCreateMutex();
    cl.referencesReleased = rfbCreateCondition();
    cl.updateLock = rfbCreateMutex();
    cl.updateCondition = rfbCreateCondition();
    cl.sendLock = rfbCreateMutex();
    cl.writeLock = rfbCreateMutex();
    rfbLinkClient(&cl);
  }
  ~FakeClient() {
    rfbUnlinkClient(&cl);
    ::close(fds[0]);
    ::close(fds[1]);
    rfbDestroyMutex(&cl.referenceLock);
    rfbDestroyCondition(&cl.referencesReleased);
    rfbDestroyMutex(&cl.updateLock);
    rfbDestroyCondition(&cl.updateCondition);
    rfbDestroyMutex(&cl.sendLock);
    rfbDestroyMutex(&cl.writeLock);
    delete[] cl.translationTable;
  }
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
  std::uint64_t signals() const { return cl.updateCondition->signals; }
};

}  // namespace spinetest
