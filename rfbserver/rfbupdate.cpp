// Framebuffer updates: from a client's changed and requested regions to one
// FramebufferUpdate message, written through the client's update buffer.
#include "rfbupdate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Geometry.h"
#include "rfbmessages.h"
#include "rfbstats.h"

namespace {

constexpr int kBufferSize = rfbUpdateBufferSize;
// The largest count a closed update can announce; 0xFFFF marks an open one.
constexpr long kMaxAnnouncedRects = 0xFFFE;

// Writes the low 16 bits in network order, high byte first: 640 is 0x0280 and becomes 02 80.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
// Negative encoding numbers go out in two's complement: -223 becomes FF FF FF 21.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The write position moves with updateLength, so it has to be fetched again after an append or a
// flush.
std::uint8_t* bufferEnd(rfbClientPtr cl) { return reinterpret_cast<std::uint8_t*>(cl->updateBuffer) + cl->updateLength; }

// Makes room for n bytes by flushing when they do not fit.
bool reserve(rfbClientPtr cl, int n) { return cl->updateLength + n <= kBufferSize || rfbSendUpdateBuf(cl); }

// ---- encoders ----

struct EncoderRegistry {
  std::mutex lock;
  // The raw entry stays at the front, since registration replaces entries in place or appends. The
  // fallbacks that use front() rely on this.
  std::vector<rfbEncoderEntry> entries{
      {rfbEncoding::Raw, rfbSendRectEncodingRaw, nullptr, false, true,
       "updateFailed - reason: rfbSendRectEncodingRaw\n"},
  };
};
EncoderRegistry& registry() {
  // Built on first use, so an encoder may register during static initialisation, whatever the
  // order of the source files.
  static EncoderRegistry r;
  return r;
}

// Returns a copy, because a later registration may move the vector's elements once the lock is
// released.
rfbEncoderEntry rawEncoder() {
  EncoderRegistry& r = registry();
  std::lock_guard guard(r.lock);
  return r.entries.front();
}

rfbEncoderEntry encoderFor(rfbClientPtr cl) {
  EncoderRegistry& r = registry();
  std::lock_guard guard(r.lock);
  // -1 (no SetEncodings yet) is sent as raw.
  const int wanted = cl->chosenEncoding == -1 ? rfbEncoding::Raw
                     : cl->chosenEncoding == rfbEncoding::ZYWRLE ? rfbEncoding::ZRLE
                                                                 : cl->chosenEncoding;
  // An encoder that cannot emit 24-bit pixels is passed over for a client that uses them. Such a
  // client, like one that wants an unregistered encoding, ends up with raw.
  for (const rfbEncoderEntry& e : r.entries)
    if (e.encoding == wanted && (e.emits24Bit || cl->clientPixelFormat.bitsPerPixel != 24)) return e;
  return r.entries.front();
}

// ---- the update step ----

// The rectangles of a region, in the client's view-screen coordinates.
std::vector<sraBox> viewRects(rfbClientPtr cl, const sraRgn* region) {
  std::vector<sraBox> rects;
  sraRgnIterator* it = sraRgnIterate(region);
  sraBox b;
  while (sraRgnIteratorNext(it, &b)) {
    // A client with a scaled view gets its rectangles converted to that view's coordinates. The
    // correction works on position and size, so the exclusive corners are rebuilt from them.
    if (cl->viewScreen != cl->ownerScreen) {
      int x = b.x1, y = b.y1, w = b.x2 - b.x1, h = b.y2 - b.y1;
      rfbScaledRectCorrect(cl->ownerScreen, cl->viewScreen, &x, &y, &w, &h, "rfbSendFramebufferUpdate");
      b = {x, y, x + w, y + h};
    }
    rects.push_back(b);
  }
  sraRgnIteratorFree(it);
  return rects;
}

// Rectangles the encoder sends for these; 0xFFFF when not known in advance.
long countRects(rfbClientPtr cl, const rfbEncoderEntry& enc, const std::vector<sraBox>& rects) {
  // An encoder without a count function sends one rectangle per box.
  if (enc.count == nullptr) return long(rects.size());
  long total = 0;
  for (const sraBox& b : rects) {
    const long n = enc.count(cl, b.x2 - b.x1, b.y2 - b.y1);
    // An encoder returns 0 when it cannot tell the number beforehand; one such box makes the whole
    // count open.
    if (n == 0) return 0xFFFF;
    total += n;
    if (total > 0xFFFFFF) break;  // far past any announceable count
  }
  return total;
}

// Frees the old region and stores its bounding box in the caller's pointer, so the caller still
// has exactly one region to free.
void replaceByBounds(sraRgn*& region) {
  sraRgn* bounds = sraRgnBounds(region);
  sraRgnFree(region);
  region = bounds;
}

// Both coordinates are compared under cursorLock, because pointer events change the pair under it
// and a half-updated position could otherwise be seen.
bool pointerMoved(rfbClientPtr cl) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbLockMutex(screen->cursorLock);
  const bool moved = cl->seenPointerX != screen->pointerX || cl->seenPointerY != screen->pointerY;
  rfbUnlockMutex(screen->cursorLock);
  return moved;
}

// Puts the cursor into the pixels at the screen's pointer position, marking
// the areas under its old and new position for sending.
void placeCursor(rfbClientPtr cl, sraRgn* region) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  if (pointerMoved(cl)) {
    // The old area has to be marked before seenPointerX and seenPointerY are overwritten, or the
    // cursor's last image would stay on the viewer's screen.
    rfbMarkCursorArea(cl, region, cl->seenPointerX, cl->seenPointerY);
    rfbLockMutex(screen->cursorLock);
    cl->seenPointerX = screen->pointerX;
    cl->seenPointerY = screen->pointerY;
    rfbUnlockMutex(screen->cursorLock);
    rfbMarkCursorArea(cl, region, cl->seenPointerX, cl->seenPointerY);
  }
  rfbPaintCursor(cl);
}

// Starts a message at the front of the buffer and overwrites what is there, so the buffer must
// hold no unsent bytes. Three rectangles give the bytes 00 00 00 03.
void putMessageHeader(rfbClientPtr cl, long count) {
  std::uint8_t* p = reinterpret_cast<std::uint8_t*>(cl->updateBuffer);
  p[0] = 0;  // FramebufferUpdate
  p[1] = 0;
  put16(p + 2, std::uint32_t(count));
  cl->updateLength = 4;
}

// Shared lock over the frame buffer's pixels while they are read.
class PixelReadGuard {
 public:
  explicit PixelReadGuard(rfbScreenInfoPtr screen) {
    // Without a pixel lock on the screen the guard holds nothing and reading goes ahead unlocked.
    if (screen->fbPixelLock != nullptr) lock_ = std::shared_lock(*screen->fbPixelLock);
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace

// An encoding has at most one entry: registering it again replaces the old one where it stands,
// which also lets a new raw encoder keep the front place.
void rfbRegisterEncoder(const rfbEncoderEntry& entry) {
  EncoderRegistry& r = registry();
  std::lock_guard guard(r.lock);
  for (rfbEncoderEntry& e : r.entries)
    if (e.encoding == entry.encoding) {
      e = entry;
      return;
    }
  r.entries.push_back(entry);
}

// May differ from the client's choice: ZYWRLE is reported as the encoding of the ZRLE entry, and
// an unusable choice as that of the front entry.
int rfbEffectiveEncoding(rfbClientPtr cl) { return encoderFor(cl).encoding; }

// Rounds up in both directions: a 100x50 area with 48x48 tiles needs 3 columns and 2 rows, so 6
// rectangles. The lower limit of 1 prevents a division by zero.
long rfbCountCoRRERects(rfbClientPtr cl, int w, int h) {
  const long sw = std::max(cl->correSplitWidth, 1), sh = std::max(cl->correSplitHeight, 1);
  return ((h - 1) / sh + 1) * ((w - 1) / sw + 1);
}

long rfbCountZlibRects(rfbClientPtr, int w, int h) {
  if (w <= 0) return 1;
  // A chunk holds as many rows as fit into 32768 pixels, but at least 2. At 1920x1080 that is 17
  // rows, so 1079 / 17 + 1 = 64 rectangles. This must agree with how the encoder splits, as the
  // count goes into the header.
  const long rowsPerChunk = std::max(2L * w, 32768L) / w;
  return (h - 1) / rowsPerChunk + 1;
}

// Does not check for room; the caller must have made sure that the 12 header bytes fit.
void rfbAppendRectHeader(rfbClientPtr cl, int x, int y, int w, int h, std::int32_t encoding) {
  std::uint8_t* p = bufferEnd(cl);
  put16(p, std::uint32_t(x));
  put16(p + 2, std::uint32_t(y));
  put16(p + 4, std::uint32_t(w));
  put16(p + 6, std::uint32_t(h));
  put32(p + 8, std::uint32_t(encoding));
  cl->updateLength += sz_rfbFramebufferUpdateRectHeader;
}

// Sends at most one update for the part of region the client has asked for; region itself is only
// read. True also covers the cases where nothing went out because of flow control or because
// nothing was due. The changed and requested regions are settled under updateLock first, and the
// slow encoding and writing then run without it.
bool rfbSendFramebufferUpdate(rfbClientPtr cl, sraRgn* region) {
  // 1-2: flow control may hold the update back; nothing is lost.
  if (rfbFlowIsSyncFenceDue(cl)) {
    rfbWriteLog("client sync fence\n");
    return true;
  }
  if (rfbFlowLinkCongested(cl)) return true;
  // The frame buffer's format may have changed since the client's translation
  // was chosen (the application sets it after rfbResizeFramebuffer).
  if (!rfbTranslationIsCurrent(cl) && !rfbChooseClientTranslation(cl)) return false;

  // 3: a size change goes alone; the pixels follow with the next update.
  rfbLockMutex(cl->updateLock);
  // The flag is tested and cleared under the lock, so a resize that arrives afterwards sets it
  // again and is announced in the next update.
  const bool resize = cl->acceptsNewFbSize && cl->resizePending;
  if (resize) cl->resizePending = false;
  rfbUnlockMutex(cl->updateLock);
  if (resize) {
    putMessageHeader(cl, 1);
    const bool ok = rfbSendNewSizeRect(cl, cl->viewScreen->fbWidth, cl->viewScreen->fbHeight) && rfbSendUpdateBuf(cl);
    if (!ok) {
      rfbWriteLog("update failed\n");
      rfbCloseClientConnection(cl);
    }
    return ok;
  }

  // 4: the pseudo-rectangles due; the three one-shot ones go once.
  const bool sendCursorShape = cl->cursorShapeEnabled && cl->cursorShapeChanged && cl->colourMapReady;
  const bool sendCursorPos = cl->cursorPosEnabled && cl->cursorMoved;
  const bool sendMessages = cl->sendSupportedMessages;
  const bool sendEncodings = cl->sendSupportedEncodings;
  const bool sendIdentity = cl->sendServerIdentity;
  // Cleared only after the values were copied to the locals above, which steer the rest of this
  // update.
  cl->sendSupportedMessages = cl->sendSupportedEncodings = cl->sendServerIdentity = false;
  const int pseudoCount = int(sendCursorShape) + int(sendCursorPos) + int(sendMessages) + int(sendEncodings) +
                          int(sendIdentity);

  // 5: the region to send.
  rfbScreenInfoPtr screen = cl->ownerScreen;
  // The lock is held from here until the sent part leaves changedRegion, so no change can slip in
  // between and be dropped unsent.
  rfbLockMutex(cl->updateLock);
  sraRgn* updateRegion = sraRgnClone(region);
  // Progressive mode sends one horizontal band per update. With a band of 100 rows on a 250-row
  // screen the bands start at 0, 100 and 200, and then at 0 again. If the current row lies outside
  // the changed area, it first jumps to the top of that area.
  if (screen->progressiveHeight > 0) {
    sraRgn* box = sraRgnBounds(updateRegion);
    sraRgnIterator* it = sraRgnIterate(box);
    sraBox b;
    if (sraRgnIteratorNext(it, &b) && (cl->progressiveRow < b.y1 || cl->progressiveRow >= b.y2))
      cl->progressiveRow = b.y1;
    sraRgnIteratorFree(it);
    sraRgnFree(box);
    sraRgn* band = sraRgnNewRect(0, cl->progressiveRow, screen->fbWidth, cl->progressiveRow + screen->progressiveHeight);
    sraRgnIntersect(updateRegion, band);
    sraRgnFree(band);
    cl->progressiveRow += screen->progressiveHeight;
    if (cl->progressiveRow >= screen->fbHeight) cl->progressiveRow = 0;
  }
  // With continuous updates the client need not ask: its area is added to the request region
  // before each update. The returned region belongs to this function and is freed here.
  if (rfbFlowContinuousUpdatesOn(cl)) {
    sraRgn* area = rfbFlowContinuousUpdatesArea(cl);
    sraRgnUnite(cl->requestRegion, area);
    sraRgnFree(area);
  }
  // What lies outside the frame buffer (asked for or changed before it
  // shrank) can never be sent: it leaves the regions, so that no rectangle
  // reaches past the pixels.
  sraRgn* frame = sraRgnNewRect(0, 0, screen->fbWidth, screen->fbHeight);
  sraRgnIntersect(cl->requestRegion, frame);
  sraRgnIntersect(cl->changedRegion, frame);
  sraRgnFree(frame);
  sraRgnIntersect(updateRegion, cl->requestRegion);
  // A client that draws the cursor itself needs no update for a mere pointer move. For the others
  // the cursor is part of the pixels, so a move alone is reason enough to send.
  if (sraRgnIsEmpty(updateRegion) && pseudoCount == 0 && (cl->cursorShapeEnabled || !pointerMoved(cl))) {
    sraRgnFree(updateRegion);
    rfbUnlockMutex(cl->updateLock);
    return true;
  }
  const int fd = cl->socketFd.load();
  // Holds back partly filled packets while the update is written in several pieces; the uncork at
  // the end releases them.
  if (fd >= 0) rfbCorkSocket(fd);
  // What is not sent stays owed: with rows 50-150 changed and 0-100 requested, rows 50-100 go now
  // and 100-150 remain. The request is then used up as a whole.
  sraRgnRemove(cl->changedRegion, updateRegion);
  sraRgnClear(cl->requestRegion);
  rfbUnlockMutex(cl->updateLock);

  // 6: the cursor in the pixels, for every client.
  placeCursor(cl, updateRegion);

  const char* reason = nullptr;
  bool headerQueued = false;
  bool ok = true;
  // Passes the result through and notes the reason on failure, so a call can be tested and
  // recorded in one expression. A null reason leaves only the general failure line in the log.
  auto step = [&](bool result, const char* failureReason) {
    if (!result) {
      ok = false;
      reason = failureReason;
    }
    return result;
  };

  // Runs once; the loop exists so that break can jump to the common clean-up below, which must run
  // after success and failure alike.
  do {
    // 7-8
    if (!step(rfbFlowSendRTTPing(cl), "updateFailed - reason: sendRTTPing\n")) break;
    // Counted with no bytes, because the rectangles add theirs under their encodings.
    rfbStatsCountMessageSent(cl, 0, 0, 0);

    // 9: count the rectangles for the header.
    rfbEncoderEntry enc = encoderFor(cl);
    std::vector<sraBox> rects = viewRects(cl, updateRegion);
    long count = countRects(cl, enc, rects);
    // Many small rectangles cost more than one large one: with a limit of 50, 80 rectangles are
    // replaced by their bounding box. Encoders that split boxes themselves are exempt, since their
    // count says nothing about how scattered the region is. A limit of 0 switches this off.
    if (count != 0xFFFF && screen->maxUpdateRects > 0 && !enc.splitsRectangles && count > screen->maxUpdateRects) {
      replaceByBounds(updateRegion);
      rects = viewRects(cl, updateRegion);
      count = countRects(cl, enc, rects);
    }
    // The count field has 16 bits and 0xFFFF means "open": a larger count is
    // sent open when the client takes LastRect, else as one bounding box.
    if (count != 0xFFFF && count + pseudoCount > kMaxAnnouncedRects) {
      if (cl->lastRectEnabled) {
        count = 0xFFFF;
      } else {
        replaceByBounds(updateRegion);
        rects = viewRects(cl, updateRegion);
        count = countRects(cl, enc, rects);
        // Even the bounding box may be split into too many pieces or an unknown number. Raw sends
        // exactly one rectangle per box, so its count is certain.
        if (count == 0xFFFF || count + pseudoCount > kMaxAnnouncedRects) {
          enc = rawEncoder();  // one rectangle: the bounding box
          count = long(rects.size());
        }
      }
    }

    // 10: the header.
    putMessageHeader(cl, count == 0xFFFF ? 0xFFFF : count + pseudoCount);
    headerQueued = true;

    // 11: pseudo-rectangles.
    if (sendCursorShape) {
      // Cleared before sending, so a shape change that comes in meanwhile sets it again for the
      // next update.
      cl->cursorShapeChanged = false;
      if (!step(rfbSendCursorShape(cl), "updateFailed - reason: rfbSendCursorShape\n")) break;
    }
    if (sendCursorPos) {
      cl->cursorMoved = false;
      if (!step(rfbSendCursorPos(cl), "updateFailed - reason: rfbSendCursorPos\n")) break;
    }
    if (sendMessages && !step(rfbSendSupportedMessages(cl), "updateFailed - reason: rfbSendSupportedMessages\n"))
      break;
    if (sendEncodings && !step(rfbSendEncodingsList(cl), nullptr)) break;
    if (sendIdentity && !step(rfbSendIdentityText(cl), nullptr)) break;

    // 12: the rectangles.
    for (const sraBox& b : rects)
      if (!step(enc.send(cl, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1), enc.failureReason)) break;
    // The break inside the loop above leaves only that loop; this one leaves the whole sending
    // block.
    if (!ok) break;

    // 13-15
    if (count == 0xFFFF && !step(rfbSendLastRectMarker(cl), "updateFailed - reason: rfbSendLastRectMarker\n")) break;
    if (!step(rfbSendUpdateBuf(cl), "updateFailed - reason: rfbSendUpdateBuf\n")) break;
    step(rfbFlowSendRTTPing(cl), "updateFailed - reason: sendRTTPing 2\n");
  } while (false);

  // 16: once a header is queued, a failure leaves the stream out of step with
  // what it promised, so the connection cannot go on.
  if (!ok) {
    if (reason != nullptr) rfbWriteLog("%s", reason);
    rfbWriteLog("update failed\n");
    // Drops the unsent rest, so it cannot end up in front of a later message.
    cl->updateLength = 0;
    if (headerQueued) rfbCloseClientConnection(cl);
  }

  // 17
  rfbErasePaintedCursor(cl);
  // The descriptor is read again, because the connection may have been closed during sending.
  const int fdNow = cl->socketFd.load();
  if (fdNow >= 0) rfbUncorkSocket(fdNow);
  sraRgnFree(updateRegion);
  return ok;
}

// Writes out the pending bytes and empties the buffer. A failed write closes the connection here,
// so callers only need to pass the false on.
bool rfbSendUpdateBuf(rfbClientPtr cl) {
  if (cl->socketFd.load() < 0) return false;
  if (WriteExact(cl, cl->updateBuffer, cl->updateLength) <= 0) {
    rfbLogSystemError("rfbSendUpdateBuf: write");
    rfbCloseClientConnection(cl);
    return false;
  }
  cl->updateLength = 0;
  return true;
}

// Translates the pixels straight into the update buffer and flushes whenever it fills up.
// Coordinates refer to the client's view screen, which may be a scaled one.
bool rfbSendRectEncodingRaw(rfbClientPtr cl, int x, int y, int w, int h) {
  rfbScreenInfoPtr view = cl->viewScreen;
  const int outBytes = cl->clientPixelFormat.bitsPerPixel / 8;
  const int inBytes = view->pixelFormat.bitsPerPixel / 8;
  const int bytesPerLine = w * outBytes;
  const std::uint8_t* source = view->fbPixels + std::size_t(y) * view->fbRowBytes + std::size_t(x) * inBytes;

  // Sends what is pending first, so the header surely fits and the rows get the largest free
  // space.
  if (cl->updateLength > 0 && !rfbSendUpdateBuf(cl)) return false;
  rfbAppendRectHeader(cl, x, y, w, h, rfbEncoding::Raw);
  // Computed in 64 bits because a large area could overflow an int. A 100x10 area at 4 bytes per
  // pixel gives 12 + 4000 = 4012.
  const std::int64_t size = sz_rfbFramebufferUpdateRectHeader + std::int64_t(h) * bytesPerLine;
  rfbStatsCountEncodingSent(cl, rfbEncoding::Raw, size, size);
  // An empty rectangle still gets its header, because the update's count includes it.
  if (w <= 0 || h <= 0) return true;

  // Whole rows while they fit; a row longer than the buffer goes in pieces
  // that span flushes (the bytes on the wire are the same).
  int row = 0, column = 0;
  while (row < h) {
    const int space = kBufferSize - cl->updateLength;
    const std::uint8_t* from = source + std::size_t(row) * view->fbRowBytes + std::size_t(column) * inBytes;
    if (column == 0 && bytesPerLine <= space) {
      // Takes all rows that fit at once: with 7680 bytes per row and 30000 bytes free, 3 rows go
      // in one call.
      const int lines = std::min(h - row, space / bytesPerLine);
      {
        // The lock covers only the translation and is released before a flush, so a slow
        // connection does not hold up whoever writes the pixels.
        PixelReadGuard reading(view);
        cl->translatePixels(cl->translationTable, &view->pixelFormat, &cl->clientPixelFormat, from,
                            bufferEnd(cl), view->fbRowBytes, w, lines);
      }
      cl->updateLength += lines * bytesPerLine;
      row += lines;
    } else if (column == 0 && bytesPerLine <= kBufferSize) {
      if (!rfbSendUpdateBuf(cl)) return false;
    } else {
      const int pixels = std::min(w - column, space / outBytes);
      // Less than one pixel of room is left. After the flush the loop repeats with the same row
      // and column, and nothing is skipped.
      if (pixels == 0) {
        if (!rfbSendUpdateBuf(cl)) return false;
        continue;
      }
      {
        PixelReadGuard reading(view);
        cl->translatePixels(cl->translationTable, &view->pixelFormat, &cl->clientPixelFormat, from,
                            bufferEnd(cl), view->fbRowBytes, pixels, 1);
      }
      cl->updateLength += pixels * outBytes;
      column += pixels;
      // A row sent in pieces is complete only here; until then column stays above 0, which keeps
      // the loop in this branch.
      if (column == w) {
        column = 0;
        ++row;
      }
    }
    // Flushes early when the next row no longer fits. After the last row the bytes stay in the
    // buffer, to travel with whatever follows.
    if (row < h && kBufferSize - cl->updateLength < std::min(bytesPerLine, kBufferSize) &&
        !rfbSendUpdateBuf(cl))
      return false;
  }
  return true;
}

// The new size travels in the width and height of a bare header; no pixel data follows.
bool rfbSendNewSizeRect(rfbClientPtr cl, int w, int h) {
  if (!reserve(cl, sz_rfbFramebufferUpdateRectHeader)) return false;
  if (cl->palmVncScaling)
    rfbWriteLog("Sending rfbEncodingNewFBSize in response to a PalmVNC style framebuffer resize (%dx%d)\n", w, h);
  else
    rfbWriteLog("Sending rfbEncodingNewFBSize for resize to (%dx%d)\n", w, h);
  rfbAppendRectHeader(cl, 0, 0, w, h, rfbEncoding::NewFBSize);
  rfbStatsCountEncodingSent(cl, std::uint32_t(rfbEncoding::NewFBSize), 12, 12);
  return true;
}

// Ends an update whose header announced 0xFFFF; the viewer reads rectangles until it meets this
// one.
bool rfbSendLastRectMarker(rfbClientPtr cl) {
  if (!reserve(cl, sz_rfbFramebufferUpdateRectHeader)) return false;
  rfbAppendRectHeader(cl, 0, 0, 0, 0, rfbEncoding::LastRect);
  rfbStatsCountEncodingSent(cl, std::uint32_t(rfbEncoding::LastRect), 12, 12);
  return true;
}

namespace {

// Appends a pseudo-rectangle with its body, then flushes at once so that the
// viewer sees it without waiting for pixel data.
bool sendPseudoRect(rfbClientPtr cl, int w, int h, std::int32_t encoding, const std::uint8_t* body, int bodyLength) {
  // reserve can free the buffer only once, so header and body together must not exceed its full
  // size.
  const int total = sz_rfbFramebufferUpdateRectHeader + bodyLength;
  if (!reserve(cl, total)) return false;
  rfbAppendRectHeader(cl, 0, 0, w, h, encoding);
  std::memcpy(bufferEnd(cl), body, std::size_t(bodyLength));
  cl->updateLength += bodyLength;
  rfbStatsCountEncodingSent(cl, std::uint32_t(encoding), total, total);
  return rfbSendUpdateBuf(cl);
}

// The lowest bit of a byte stands for the lowest number: 150 sets bit 6 of byte 18.
void setBit(std::uint8_t* bitmap, int n) { bitmap[n / 8] |= std::uint8_t(1u << (n % 8)); }

}  // namespace

bool rfbSendSupportedMessages(rfbClientPtr cl) {
  // Two bitmaps of 32 bytes, one for each direction, with one bit for each possible message number
  // from 0 to 255.
  std::uint8_t body[64] = {};
  for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 15, 150, 248, 250}) setBit(body, n);
  for (int n : {0, 1, 2, 3, 4, 5, 15, 248, 250}) setBit(body + 32, n);
  return sendPseudoRect(cl, 64, 0, rfbEncoding::SupportedMessages, body, sizeof body);
}

// Width carries the body's size in bytes and height the number of entries: 21 encodings give 84
// and 21. A new entry in the list adjusts both.
bool rfbSendEncodingsList(rfbClientPtr cl) {
  static constexpr std::int32_t list[] = {0,    1,    2,    4,    5,    6,       16,      17,      7,       -260, 9,
                                          -65527, -240, -239, -232, -224, -223, -131072, -131071, -131070, -131069};
  constexpr int n = int(sizeof list / sizeof list[0]);
  std::uint8_t body[4 * n];
  for (int i = 0; i < n; ++i) put32(body + 4 * i, std::uint32_t(list[i]));
  return sendPseudoRect(cl, 4 * n, n, rfbEncoding::SupportedEncodings, body, sizeof body);
}

bool rfbSendIdentityText(rfbClientPtr cl) {
  char text[512];
  const int length = std::snprintf(text, sizeof text, "%s (%s)", "unknown", "RfbServer 1.0.0");
  // The length sent includes the terminating zero, hence the extra byte.
  return sendPseudoRect(cl, length + 1, 0, rfbEncoding::ServerIdentity, reinterpret_cast<const std::uint8_t*>(text),
                        length + 1);
}

// Sends the text to all clients past their handshake. A write error closes that client's
// connection, and the loop goes on with the next one.
void rfbSendServerCutText(rfbScreenInfoPtr screen, const char* text, int length) {
  if (length < 0) length = 0;
  std::uint8_t header[8] = {3, 0, 0, 0};
  put32(header + 4, std::uint32_t(length));
  rfbClientIteratorPtr it = rfbNewClientIterator(screen);
  while (rfbClientPtr cl = rfbNextClient(it)) {
    // A client still in its handshake would read the text as a handshake reply.
    if (cl->protocolState != 4) continue;
    // Held over both writes, so that no other message sent under this lock can get between header
    // and text.
    rfbLockMutex(cl->sendLock);
    if (WriteExact(cl, reinterpret_cast<const char*>(header), sizeof header) <= 0) {
      rfbLogSystemError("rfbSendServerCutText: write");
      rfbCloseClientConnection(cl);
    } else {
      rfbStatsCountMessageSent(cl, 3, 8 + std::int64_t(length), 8 + std::int64_t(length));
      if (WriteExact(cl, text, length) <= 0) {
        rfbLogSystemError("rfbSendServerCutText: write");
        rfbCloseClientConnection(cl);
      }
    }
    rfbUnlockMutex(cl->sendLock);
  }
  rfbFreeClientIterator(it);
}

void rfbSendMonitorList(rfbClientPtr cl) {
  rfbScreenInfoPtr screen = cl->ownerScreen;
  if (screen->monitorCount == 0 || screen->monitors == nullptr) {
    rfbWriteUnstamped("WARNING: Monitor count is 0\n");
    return;
  }
  // The count field has 16 bits, so a longer list is cut; buffer and loop both use the cut value.
  const std::uint32_t count = std::min<std::uint32_t>(screen->monitorCount, 0xFFFF);
  // Four header bytes plus 16 per monitor: two monitors make 36 bytes. The message is complete
  // before the lock is taken, which keeps it to a single write.
  std::vector<std::uint8_t> message(4 + 16 * std::size_t(count));
  message[0] = 5;
  message[1] = 0;
  put16(message.data() + 2, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const kvr::Rect& m = screen->monitors[i];
    std::uint8_t* p = message.data() + 4 + 16 * i;
    // Edges may be negative for a monitor left of or above the origin; -1920 goes out as FF FF F8
    // 80.
    put32(p, std::uint32_t(m.left));
    put32(p + 4, std::uint32_t(m.top));
    put32(p + 8, std::uint32_t(m.right));
    put32(p + 12, std::uint32_t(m.bottom));
  }
  rfbLockMutex(cl->sendLock);
  if (WriteExact(cl, reinterpret_cast<const char*>(message.data()), int(message.size())) <= 0) {
    rfbLogSystemError("rfbSendMonitorList: write");
    rfbCloseClientConnection(cl);
  }
  rfbStatsCountMessageSent(cl, 5, 4, 4);
  rfbUnlockMutex(cl->sendLock);
}
