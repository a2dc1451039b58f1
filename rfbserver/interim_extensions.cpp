// Stand-ins for the protocol areas that are built later: flow control (fences
// and continuous updates), UltraVNC file transfer, server-side scaling, the
// cursor pseudo-rectangles and WebSocket framing. Each keeps the client's
// byte stream in step and switches its extension off: a viewer that offers
// these extensions is served as one that does not.
#include <algorithm>
#include <cstdint>

#include "rfbmessages.h"
#include "rfbupdate.h"

namespace {

// Reads and drops n bytes; false (connection closed) when the read fails.
bool discard(rfbClientPtr cl, std::uint64_t n, const char* errorText) {
  char scratch[4096];
  while (n > 0) {
    const int chunk = int(std::min<std::uint64_t>(n, sizeof scratch));
    const int rc = ReadExact(cl, scratch, chunk);
    if (rc <= 0) {
      if (rc < 0) rfbLogSystemError(errorText);
      rfbCloseClientConnection(cl);
      return false;
    }
    n -= std::uint64_t(chunk);
  }
  return true;
}

}  // namespace

bool webSocketCheckDisconnect(rfbClientPtr /*cl*/) { return false; }

void rfbProcessFileTransfer(rfbClientPtr cl, std::uint8_t /*contentType*/, std::uint8_t /*contentParam*/,
                            std::uint32_t /*size*/, std::uint32_t length) {
  if (length > rfbMaxClientTextLength) {
    rfbWriteLog("rfbProcessFileTransfer: data of %u bytes refused\n", length);
    rfbCloseClientConnection(cl);
    return;
  }
  discard(cl, length, "rfbProcessClientNormalMessage-rfbFileTransfer: read");
}

void rfbFlowOnEnableContinuousUpdatesMessage(rfbClientPtr cl) {
  discard(cl, 9, "rfbProcessClientNormalMessage: read");
}

void rfbFlowOnFenceMessage(rfbClientPtr cl) {
  std::uint8_t header[8];
  const int rc = ReadExact(cl, reinterpret_cast<char*>(header), sizeof header);
  if (rc <= 0) {
    if (rc < 0) rfbLogSystemError("rfbProcessClientNormalMessage: read");
    rfbCloseClientConnection(cl);
    return;
  }
  const std::uint8_t length = header[7];
  if (length > 64) {
    rfbWriteLog("Fence payload of %u bytes is too long\n", length);
    rfbCloseClientConnection(cl);
    return;
  }
  discard(cl, length, "rfbProcessClientNormalMessage: read");
}

void rfbFlowEnableFenceExtension(rfbClientPtr) {}
void rfbFlowEnableContinuousUpdatesExtension(rfbClientPtr) {}
void rfbFlowAnnounceFence(rfbClientPtr) {}
void rfbFlowAnnounceEndOfCU(rfbClientPtr) {}
bool rfbFlowIsSyncFenceDue(rfbClientPtr) { return false; }
bool rfbFlowLinkCongested(rfbClientPtr) { return false; }
bool rfbFlowContinuousUpdatesOn(rfbClientPtr) { return false; }
sraRgn* rfbFlowContinuousUpdatesArea(rfbClientPtr) { return sraRgnNewEmpty(); }
bool rfbFlowSendRTTPing(rfbClientPtr) { return true; }

// No scaled copies yet: every client views the screen itself.
int scaleCoordX(rfbScreenInfoPtr, rfbScreenInfoPtr, int x) { return x; }
int scaleCoordY(rfbScreenInfoPtr, rfbScreenInfoPtr, int y) { return y; }
void rfbScaledScreenSelect(rfbClientPtr cl, int, int) { cl->viewScreen = cl->ownerScreen; }
void rfbSendScaleReply(rfbClientPtr) {}
void rfbScaledRectCorrect(rfbScreenInfoPtr, rfbScreenInfoPtr, int*, int*, int*, int*, const char*) {}

// No cursor is drawn into the pixels yet, so there is no area under it.
void rfbMarkCursorArea(rfbClientPtr, sraRgn*, int, int) {}
void rfbPaintCursor(rfbClientPtr) {}
void rfbErasePaintedCursor(rfbClientPtr) {}

// An empty cursor shape (no pixels, no mask): a well-formed pseudo-rectangle
// that leaves the viewer's own cursor as it is.
bool rfbSendCursorShape(rfbClientPtr cl) {
  if (cl->updateLength + sz_rfbFramebufferUpdateRectHeader > rfbUpdateBufferSize &&
      !rfbSendUpdateBuf(cl))
    return false;
  rfbAppendRectHeader(cl, 0, 0, 0, 0, cl->richCursor ? rfbEncoding::RichCursor : rfbEncoding::XCursor);
  return true;
}

// The position pseudo-rectangle carries the pointer in its header alone.
bool rfbSendCursorPos(rfbClientPtr cl) {
  if (cl->updateLength + sz_rfbFramebufferUpdateRectHeader > rfbUpdateBufferSize &&
      !rfbSendUpdateBuf(cl))
    return false;
  rfbLockMutex(cl->ownerScreen->cursorLock);
  const int x = cl->ownerScreen->pointerX, y = cl->ownerScreen->pointerY;
  rfbUnlockMutex(cl->ownerScreen->cursorLock);
  rfbAppendRectHeader(cl, x, y, 0, 0, rfbEncoding::PointerPos);
  return true;
}
