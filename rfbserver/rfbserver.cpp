// The screen record's lifecycle, the listener thread, change marking, frame
// buffer replacement, the default hooks and the client list with its iterator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kvrwin/sysinfo.h"
#include "rfb.h"

namespace {

void noKeyEvent(bool, std::uint32_t, rfbClientPtr) {}
void noReleaseAllKeys(rfbClientPtr) {}
void noStatusPointerEvent(std::uint8_t, int, int, rfbClientPtr, const char*) {}
void noClientCutText(const char*, int, rfbClientPtr) {}
int acceptEveryClient(rfbClientPtr) { return RFB_CLIENT_ACCEPT; }

// Runs on the thread made by rfbStartEventLoop until a byte arrives in the stop pipe or poll fails
// for good. The pipe is polled with no timeout next to the listening socket, so a stop request
// wakes the thread at once. Without a listening socket it waits on the pipe alone.
void listenerRun(rfbScreenInfoPtr screen) {
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = pollfd{screen->listenerStopPipe[0], POLLIN, 0};
    if (screen->listenSocket >= 0) fds[count++] = pollfd{screen->listenSocket, POLLIN, 0};
    const int rc = ::poll(fds, count, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      rfbLogSystemError("listenerRun: error in select");
      return;
    }
    if (fds[0].revents != 0) return;  // rfbStopServer asked us to leave
    // The count test has to come first: with no listening socket fds[1] was not filled in and must
    // not be read.
    if (count < 2 || (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    // The peer address buffer is 128 bytes, as large as any socket address.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int sock = ::accept4(screen->listenSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (sock < 0) {
      // A connection reset before accept, or a brief lack of descriptors: go on,
      // but do not spin on a listening socket that stays readable.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) rfbSleepMicros(10000);
      continue;
    }
    rfbClientPtr cl = rfbNewClient(screen, sock);
    // A client that is on hold gets no thread here, and a null result from rfbNewClient just sends
    // the loop back to poll.
    if (cl != nullptr && !cl->onHold) rfbStartClientThread(cl);
  }
}

}  // namespace

// ---- Screen --------------------------------------------------------------

rfbScreenInfoPtr rfbCreateScreen(int* argc, char** argv, const char* listenAddress, int width, int height,
                                 int bitsPerSample, int /*samplesPerPixel*/, int bytesPerPixel) {
  // Two groups of fields are set up. Those above the argument parsing are defaults that the parser
  // finds in place; those below it are assigned afterwards and replace whatever the parser may
  // have stored there.
  auto* screen = new _rfbScreenInfo();
  rfbWriteLog("RFBSERVER_WITH_WEBSOCKETS: %d\n", 1);
  rfbWriteLog("RFBSERVER_HAVE_LIBJPEG:    %d\n", 1);
  rfbWriteLog("RFBSERVER_HAVE_LIBPNG:     %d\n", 1);
  if (width % 4 != 0) rfbWriteLog("WARNING: Width (%d) is not a multiple of 4. VncViewer has problems with that.\n", width);

  screen->autoProbePort = true;
  screen->rfbPort = 5900;
  screen->listenSocket = INVALID_SOCKET;
  screen->httpListenSocket = INVALID_SOCKET;
  screen->httpConnectionSocket = INVALID_SOCKET;
  screen->fbWidth = width;
  screen->fbHeight = height;
  // Depth is set to the full pixel size, so 4 bytes per pixel give a depth of 32 even if only 24
  // bits carry colour.
  screen->fbDepth = screen->fbBitsPerPixel = 8 * bytesPerPixel;
  screen->desktopTitle = "kvrDisplayServer";
  screen->onCheckPassword = rfbPasswordFileCheck;
  screen->firstViewOnlyPassword = 1;
  // inet_addr semantics: a text that is no dotted quad gives all ones.
  screen->listenAddress = listenAddress ? ::inet_addr(listenAddress) : INADDR_NONE;
  screen->deferUpdateMs = 5;
  screen->maxUpdateRects = 50;
  screen->protocolMajor = 3;
  screen->protocolMinor = 8;
  screen->fileTransferAllowed = false;

  // The cursor mutex does not exist yet at this point, so a parse failure has only the password
  // list and the record itself to release. The caller then gets null.
  if (!rfbParseArguments(screen, argc, argv)) {
    rfbFreePasswordList(screen);
    delete screen;
    return nullptr;
  }

  // size goes in as the buffer's capacity; on failure the name becomes an empty string instead of
  // undefined text.
  DWORD size = sizeof screen->computerName;
  if (!GetComputerNameA(screen->computerName, &size)) screen->computerName[0] = 0;
  screen->fbRowBytes = width * bytesPerPixel;
  rfbInitPixelFormat(screen, bitsPerSample);

  screen->pointerX = screen->pointerY = 0;
  screen->underCursor = nullptr;
  screen->underCursorSize = 0;
  screen->cursorShape.reset();
  screen->cursorLock = rfbCreateMutex();
  screen->runInBackground = false;

  screen->onKeyEvent = noKeyEvent;
  screen->onReleaseAllKeys = noReleaseAllKeys;
  screen->onPointerEvent = rfbDefaultPointerEvent;
  screen->onStatusPointerEvent = noStatusPointerEvent;
  screen->onClientCutText = noClientCutText;
  screen->onGetCursor = rfbDefaultGetCursor;
  screen->onSetTranslate = nullptr;  // null: rfbSetTranslateFunction
  screen->onNewClient = acceptEveryClient;
  screen->monitorCount = 0;
  screen->monitors = nullptr;

  // The client list is guarded by its own lock, so even the first store to it is made under that
  // lock.
  rfbLockClientList();
  screen->clientList = nullptr;
  rfbUnlockClientList();
  return screen;
}

// Derives the server pixel layout from fbBitsPerPixel and fbDepth, which must therefore be set
// before the call. It also resets the colour map, so a custom map does not survive a call.
void rfbInitPixelFormat(rfbScreenInfoPtr screen, int bitsPerSample) {
  rfbPixelFormatInfo& f = screen->pixelFormat;
  f = rfbPixelFormatInfo{};
  f.bitsPerPixel = std::uint8_t(screen->fbBitsPerPixel);
  f.depth = std::uint8_t(screen->fbDepth);
  f.bigEndian = 0;
  f.trueColour = 1;
  screen->colourMap = rfbColourMap{};
  // One byte holds 3 bits of red, 3 of green and 2 of blue, from the low end up: red in bits 0-2,
  // green in bits 3-5, blue in bits 6-7.
  if (screen->fbBitsPerPixel == 8) {
    f.redMax = 7;
    f.greenMax = 7;
    f.blueMax = 3;
    f.redShift = 0;
    f.greenShift = 3;
    f.blueShift = 6;
  } else {
    // The samples lie next to each other with red lowest. For example 8 bits give a maximum of 255
    // and shifts 0, 8 and 16; 5 bits give 31 and shifts 0, 5 and 10. The clamp keeps the maximum
    // within its 16-bit field.
    const int b = std::clamp(bitsPerSample, 0, 16);
    const std::uint16_t max = std::uint16_t((1u << b) - 1u);
    f.redMax = f.greenMax = f.blueMax = max;
    f.redShift = 0;
    f.greenShift = std::uint8_t(b);
    f.blueShift = std::uint8_t(2 * b);
  }
}

void rfbStartServer(rfbScreenInfoPtr screen) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  rfbInitSockets(screen);
  rfbOpenHttpSocket(screen);
}

// Acts only for background operation, and a second call while a listener exists does nothing. The
// pipe is made before the thread because listenerRun polls its read end from the first pass.
void rfbStartEventLoop(rfbScreenInfoPtr screen, long /*usec*/, bool runInBackground) {
  if (!runInBackground || screen->listenerThread != nullptr) return;
  if (::pipe2(screen->listenerStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    rfbLogSystemError("rfbStartEventLoop: pipe");
    return;
  }
  screen->runInBackground = true;
  screen->listenerThread = new std::thread(listenerRun, screen);
}

void rfbStopServer(rfbScreenInfoPtr screen, bool disconnectClients) {
  if (disconnectClients) {
    rfbClientIteratorPtr it = rfbNewClientIterator(screen);
    while (rfbClientPtr cl = rfbNextClient(it)) rfbCloseClientConnection(cl);
    rfbFreeClientIterator(it);
  }
  // Stop and join the listener before its socket is closed, so that it never
  // polls or accepts on a descriptor number that may already be reused.
  if (screen->listenerThread != nullptr) {
    const char stop = 1;
    // One byte makes the read end readable and so ends the listener's endless poll. Only an
    // interrupted write is repeated.
    while (::write(screen->listenerStopPipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // A thread cannot join itself, so a call that arrives on the listener thread detaches it
    // instead.
    if (screen->listenerThread->get_id() != std::this_thread::get_id()) screen->listenerThread->join();
    else screen->listenerThread->detach();
    delete screen->listenerThread;
    screen->listenerThread = nullptr;
    ::close(screen->listenerStopPipe[0]);
    ::close(screen->listenerStopPipe[1]);
    screen->listenerStopPipe[0] = screen->listenerStopPipe[1] = -1;
  }
  rfbCloseListeningSockets(screen);
  rfbCloseHttpSockets(screen);
}

// Tears down in order of dependence: listener, clients, then the memory they used. The main
// screen's fbPixels is left alone and stays with whoever supplied it, whereas the scaled screens'
// pixel buffers are deleted here.
void rfbDestroyScreen(rfbScreenInfoPtr screen) {
  if (screen == nullptr) return;
  // A listener still running would use the record after it is freed.
  if (screen->listenerThread != nullptr) rfbStopServer(screen, true);
  // Client clean-ups use this record to the end: wait for the last of them.
  rfbEndAllClients(screen);
  delete[] screen->underCursor;
  rfbFreePasswordList(screen);
  for (rfbScreenInfoPtr s = screen->nextScaledScreen; s != nullptr;) {
    rfbScreenInfoPtr next = s->nextScaledScreen;
    delete[] s->fbPixels;
    rfbDestroyMutex(&s->cursorLock);
    delete s;
    s = next;
  }
  rfbDestroyMutex(&screen->cursorLock);
  delete screen;
}

// Accepts the corners in any order and clips them to the frame buffer; nothing is marked when no
// area is left. With a width of 640, x from 700 to 600 is swapped to 600-700 and clipped to
// 600-640.
void rfbMarkRectChanged(rfbScreenInfoPtr screen, int x1, int y1, int x2, int y2) {
  if (x1 > x2) std::swap(x1, x2);
  x1 = std::max(x1, 0);
  x2 = std::min(x2, screen->fbWidth);
  if (x1 >= x2) return;
  if (y1 > y2) std::swap(y1, y2);
  y1 = std::max(y1, 0);
  y2 = std::min(y2, screen->fbHeight);
  if (y1 >= y2) return;
  sraRgn* region = sraRgnNewRect(x1, y1, x2, y2);
  rfbMarkRegionChanged(screen, region);
  sraRgnFree(region);
}

// Adds the region to what each listed client is still owed. The region is only read and remains
// the caller's. The signal is sent with updateLock held, so a sender that checks the regions under
// that lock and then waits cannot miss the change.
void rfbMarkRegionChanged(rfbScreenInfoPtr screen, const sraRgn* region) {
  rfbClientIteratorPtr it = rfbNewClientIterator(screen);
  while (rfbClientPtr cl = rfbNextClient(it)) {
    rfbLockMutex(cl->updateLock);
    if (cl->changedRegion) sraRgnUnite(cl->changedRegion, region);
    rfbSignalCondition(cl->updateCondition);
    rfbUnlockMutex(cl->updateLock);
  }
  rfbFreeClientIterator(it);
}

// Switches the screen to new pixels and geometry, then brings the clients into line. The old pixel
// buffer is not freed here, so the caller has to dispose of it.
void rfbResizeFramebuffer(rfbScreenInfoPtr screen, std::uint8_t* pixels, int width, int height, int bitsPerSample,
                          int /*samplesPerPixel*/, int bytesPerPixel) {
  const rfbPixelFormatInfo old = screen->pixelFormat;
  if (width % 4 != 0) rfbWriteLog("WARNING: New width (%d) is not a multiple of 4.\n", width);
  screen->fbDepth = screen->fbBitsPerPixel = 8 * bytesPerPixel;
  screen->fbWidth = width;
  screen->fbHeight = height;
  screen->fbRowBytes = width * bytesPerPixel;
  rfbInitPixelFormat(screen, bitsPerSample);
  // The old format was copied before rfbInitPixelFormat rewrote it. Any difference between the two
  // means the clients' translations no longer fit and have to be chosen again.
  const bool formatChanged = std::memcmp(&old, &screen->pixelFormat, sizeof old) != 0;
  screen->fbPixels = pixels;
  rfbLockMutex(screen->cursorLock);
  // Keeps the pointer inside the new area: x = 1000 becomes 799 at a width of 800, and 0 at a
  // width of 0.
  if (screen->pointerX >= width) screen->pointerX = std::max(width - 1, 0);
  if (screen->pointerY >= height) screen->pointerY = std::max(height - 1, 0);
  rfbUnlockMutex(screen->cursorLock);

  rfbClientIteratorPtr it = rfbNewClientIterator(screen);
  while (rfbClientPtr cl = rfbNextClient(it)) {
    if (formatChanged) rfbChooseClientTranslation(cl);
    rfbLockMutex(cl->updateLock);
    // Whatever was pending refers to the old geometry: the client is owed the
    // whole new frame buffer.
    if (cl->changedRegion) {
      sraRgn* whole = sraRgnNewRect(0, 0, width, height);
      sraRgnClear(cl->changedRegion);
      sraRgnUnite(cl->changedRegion, whole);
      sraRgnFree(whole);
    }
    // rfbSendFramebufferUpdate takes this flag and announces the new size in a message of its own
    // before any pixels.
    if (cl->acceptsNewFbSize) cl->resizePending = true;
    rfbSignalCondition(cl->updateCondition);
    rfbUnlockMutex(cl->updateLock);
  }
  rfbFreeClientIterator(it);
}

// Records the new pointer position and ignores the buttons. The client that moved the pointer
// already knows where it is, so only the others are told. They are not woken for it; the position
// goes out with their next update.
void rfbDefaultPointerEvent(int /*buttonMask*/, int x, int y, rfbClientPtr cl) {
  if (cl == nullptr) return;
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbLockMutex(screen->cursorLock);
  // A repeated position, such as a button press without movement, leaves the cursorMoved flags as
  // they are.
  if (x == screen->pointerX && y == screen->pointerY) {
    rfbUnlockMutex(screen->cursorLock);
    return;
  }
  screen->pointerX = x;
  screen->pointerY = y;
  rfbUnlockMutex(screen->cursorLock);
  if (cl->cursorPosEnabled) cl->cursorMoved = false;
  rfbClientIteratorPtr it = rfbNewClientIterator(screen);
  while (rfbClientPtr other = rfbNextClient(it))
    if (other != cl && other->cursorPosEnabled) other->cursorMoved = true;
  rfbFreeClientIterator(it);
}

// Hands out a shared reference, so the image stays alive for the caller even if the screen's
// cursorShape is replaced meanwhile.
std::shared_ptr<CursorImage> rfbDefaultGetCursor(rfbClientPtr cl) {
  if (cl == nullptr || cl->ownerScreen == nullptr) return {};
  return cl->ownerScreen->cursorShape;
}
