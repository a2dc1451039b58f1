// The dispatcher of a client in the normal state: every client message, read
// whole and acted on, on the client's input thread.
#include "rfbmessages.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "rfbstats.h"
#include "rfbupdate.h"

namespace {

std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened to unsigned before the shift, because a first byte of 0x80 or more shifted
// by 24 would not fit a signed int.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Replaces a null address by an empty text, since the result goes to %s in the log lines.
const char* peer(rfbClientPtr cl) { return cl->peerAddress ? cl->peerAddress : ""; }

// Reads the rest of a message; a failure closes the connection (an error is
// logged first, a plain close by the peer is not).
bool readOrClose(rfbClientPtr cl, void* buffer, std::size_t length, const char* errorText) {
  const int rc = ReadExact(cl, static_cast<char*>(buffer), int(length));
  if (rc == 1) return true;
  if (rc < 0) rfbLogSystemError(errorText);
  rfbCloseClientConnection(cl);
  return false;
}

// Passes the same number for both byte counts. Handlers give the full message size including the
// type byte, which the dispatcher has already read: a 19-byte read is counted as 20.
void countReceived(rfbClientPtr cl, std::uint8_t type, std::int64_t bytes) {
  rfbStatsCountMessageReceived(cl, type, bytes, bytes);
}

// A text of an announced length: bounded before anything is allocated.
// terminate adds a zero byte after it. Empty on failure (connection closed).
bool readText(rfbClientPtr cl, std::uint32_t length, bool terminate, std::vector<char>& text, const char* what,
              const char* errorText) {
  if (length > rfbMaxClientTextLength) {
    rfbWriteLog("rfbProcessClientNormalMessage: %s of %u bytes is longer than %u, closing connection\n", what,
                length, rfbMaxClientTextLength);
    rfbCloseClientConnection(cl);
    return false;
  }
  const std::size_t size = std::size_t(length) + (terminate ? 1 : 0);
  try {
    // Filling with zeros supplies the terminator: the read below covers only length bytes, so the
    // extra last byte stays zero.
    text.assign(size, 0);
  } catch (const std::bad_alloc&) {
    rfbWriteLog("rfbProcessClientNormalMessage: unable to allocate %zu bytes for a %s\n", size, what);
    rfbCloseClientConnection(cl);
    return false;
  }
  return readOrClose(cl, text.data(), length, errorText);
}

// ---- the messages --------------------------------------------------------

void setPixelFormat(rfbClientPtr cl) {
  std::uint8_t m[19];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbSetPixelFormat: read")) return;
  // Three padding bytes come before the format. The format takes 16 bytes, of which the last three
  // are padding too and are read only to keep the stream in step.
  const std::uint8_t* f = m + 3;
  rfbPixelFormatInfo pf{};
  pf.bitsPerPixel = f[0];
  pf.depth = f[1];
  // Any nonzero byte counts as true and is stored as 1, so later code can rely on the flags being
  // 0 or 1.
  pf.bigEndian = f[2] != 0 ? 1 : 0;
  pf.trueColour = f[3] != 0 ? 1 : 0;
  pf.redMax = get16(f + 4);
  pf.greenMax = get16(f + 6);
  pf.blueMax = get16(f + 8);
  pf.redShift = f[10];
  pf.greenShift = f[11];
  pf.blueShift = f[12];
  // The format and the translation that serves it change together: the
  // output thread holds sendLock across a whole update.
  rfbLockMutex(cl->sendLock);
  cl->clientPixelFormat = pf;
  cl->colourMapReady = true;
  rfbChooseClientTranslation(cl);
  rfbUnlockMutex(cl->sendLock);
  countReceived(cl, 0, 20);
}

// The message is read whole and counted before the connection is closed, so the statistics show it
// although it is not supported.
void fixColourMapEntries(rfbClientPtr cl) {
  std::uint8_t m[5];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbFixColourMapEntries: read")) return;
  countReceived(cl, 1, 6);
  rfbWriteLog("rfbProcessClientNormalMessage: %s", "FixColourMapEntries unsupported\n");
  rfbCloseClientConnection(cl);
}

bool isRectangleEncoding(std::int32_t e) {
  switch (e) {
    case rfbEncoding::Raw: case rfbEncoding::RRE: case rfbEncoding::CoRRE: case rfbEncoding::Hextile:
    case rfbEncoding::Zlib: case rfbEncoding::Tight: case rfbEncoding::Ultra: case rfbEncoding::ZRLE:
    case rfbEncoding::ZYWRLE: case rfbEncoding::TightPng:
      return true;
    default:
      return false;
  }
}

// Both tables are indexed by the image quality level 0 to 9, so they must keep ten entries each.
constexpr int kJpegQuality[10] = {15, 29, 41, 42, 62, 77, 79, 86, 92, 100};
constexpr int kJpegSubsampling[10] = {1, 1, 1, 2, 2, 2, 0, 0, 0, 0};

// One entry of SetEncodings, in list order.
void applyEncoding(rfbClientPtr cl, std::int32_t e) {
  const char* who = peer(cl);
  if (isRectangleEncoding(e)) {
    // The list is in the client's order of preference, so the first rectangle encoding wins and
    // later ones are skipped. The caller resets chosenEncoding to -1 before the list, otherwise
    // the old choice would block the new one.
    if (cl->chosenEncoding == -1) cl->chosenEncoding = e;
    return;
  }
  // The level is coded in the number itself: -256 is level 0 and -247 is level 9. One entry sets
  // both zlib and Tight.
  if (e >= -256 && e <= -247) {
    cl->zlibLevel = cl->tightLevel = e + 256;
    rfbWriteLog("Using compression level %d for client %s\n", cl->tightLevel, who);
    return;
  }
  // For example -27 gives level 5, and the tables turn that into JPEG quality 77 and subsampling
  // 2. The fine-grained entries below write the same two fields, so whichever comes later in the
  // list decides.
  if (e >= -32 && e <= -23) {
    const int level = e + 32;
    cl->imageQuality = level;
    rfbWriteLog("Using image quality level %d for client %s\n", level, who);
    cl->jpegQuality = kJpegQuality[level];
    cl->jpegSubsampling = kJpegSubsampling[level];
    rfbWriteLog("Using JPEG subsampling %d, Q%d for client %s\n", cl->jpegSubsampling, cl->jpegQuality, who);
    return;
  }
  // Maps -511 to quality 1 and -412 to quality 100, replacing only the quality and leaving the
  // subsampling as it is.
  if (e >= -511 && e <= -412) {
    cl->jpegQuality = e + 512;
    rfbWriteLog("Using fine quality level %d for client %s\n", cl->jpegQuality, who);
    return;
  }
  // Maps -768 to 0 and -765 to 3, without touching the quality.
  if (e >= -768 && e <= -765) {
    cl->jpegSubsampling = e + 768;
    rfbWriteLog("Using subsampling level %d for client %s\n", cl->jpegSubsampling, who);
    return;
  }
  // Extensions switched on by their pseudo-encoding, logged the first time in
  // the list (the list started with all of them off).
  struct Extension {
    std::int32_t encoding;
    bool _rfbClientInfo::*flag;
    const char* line;
  };
  static constexpr Extension extensions[] = {
      {rfbEncoding::LastRect, &_rfbClientInfo::lastRectEnabled, "Enabling LastRect protocol extension for client %s\n"},
      {rfbEncoding::NewFBSize, &_rfbClientInfo::acceptsNewFbSize, "Enabling NewFBSize protocol extension for client %s\n"},
      {rfbEncoding::KeyboardLedState, &_rfbClientInfo::keyboardLedEnabled,
       "Enabling KeyboardLedState protocol extension for client %s\n"},
      {rfbEncoding::SupportedMessages, &_rfbClientInfo::sendSupportedMessages,
       "Enabling SupportedMessages protocol extension for client %s\n"},
      {rfbEncoding::SupportedEncodings, &_rfbClientInfo::sendSupportedEncodings,
       "Enabling SupportedEncodings protocol extension for client %s\n"},
      {rfbEncoding::ServerIdentity, &_rfbClientInfo::sendServerIdentity,
       "Enabling ServerIdentity protocol extension for client %s\n"},
  };
  // An entry that is repeated in the list ends here too: it is neither logged again nor passed on
  // to the switch, where it would be reported as unsupported.
  for (const Extension& x : extensions) {
    if (x.encoding != e) continue;
    if (!(cl->*x.flag)) {
      rfbWriteLog(x.line, who);
      cl->*x.flag = true;
    }
    return;
  }
  // Adds the cursor's area at the position this client last saw to its changed region, so that the
  // area is sent again once the client draws the cursor itself. It takes updateLock while the
  // caller holds sendLock, which is the order to keep everywhere.
  auto markDrawnCursor = [cl] {
    rfbLockMutex(cl->updateLock);
    if (cl->changedRegion != nullptr) rfbMarkCursorArea(cl, cl->changedRegion, cl->seenPointerX, cl->seenPointerY);
    rfbUnlockMutex(cl->updateLock);
  };
  switch (e) {
    case rfbEncoding::CopyRect:
      return;  // no CopyRect rectangles are ever sent
    case rfbEncoding::XCursor:
      rfbWriteLog("Enabling X-style cursor updates for client %s\n", who);
      // The flag must be tested before it is set on the next line. If RichCursor came earlier in
      // the list, the area is already marked.
      if (!cl->cursorShapeEnabled) markDrawnCursor();
      cl->cursorShapeChanged = cl->cursorShapeEnabled = true;
      return;
    case rfbEncoding::RichCursor:
      rfbWriteLog("Enabling full-color cursor updates for client %s\n", who);
      markDrawnCursor();
      cl->richCursor = cl->cursorShapeChanged = cl->cursorShapeEnabled = true;
      return;
    case rfbEncoding::PointerPos:
      // Tentative: setEncodings takes it back after the list if no cursor shape encoding was
      // given. Checking there makes the order of the entries irrelevant.
      if (!cl->cursorPosEnabled) {
        rfbWriteLog("Enabling cursor position updates for client %s\n", who);
        cl->cursorPosEnabled = cl->cursorMoved = true;
      }
      return;
    case rfbEncoding::Xvp:
      rfbWriteLog("Enabling Xvp protocol extension for client %s\n", who);
      rfbSendXvp(cl, 1, 1);
      return;
    case rfbEncoding::Fence:
      rfbFlowEnableFenceExtension(cl);
      return;
    case rfbEncoding::ContinuousUpdates:
      rfbFlowEnableContinuousUpdatesExtension(cl);
      return;
    default:
      rfbWriteLog("rfbProcessClientNormalMessage: ignoring unsupported encoding type %s\n",
                  rfbEncodingName(e).text);
      return;
  }
}

void setEncodings(rfbClientPtr cl) {
  std::uint8_t m[3];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbSetEncodings: read encoding message"))
    return;
  // The count has 16 bits, so at most 65535 entries are stored, about 256 KB. The message size
  // follows from it: 3 entries make 4 + 12 = 16 bytes.
  const int count = get16(m + 1);
  countReceived(cl, 2, 4 + 4 * std::int64_t(count));
  // The whole list is read before anything changes, so the send lock is never
  // held while waiting for the viewer.
  std::vector<std::int32_t> encodings(std::size_t(count), 0);
  for (int i = 0; i < count; ++i) {
    std::uint8_t e[4];
    if (!readOrClose(cl, e, sizeof e, "rfbProcessClientNormalMessage-rfbSetEncodings: read single encoding"))
      return;
    // The unsigned value is reinterpreted as signed, since pseudo-encodings are negative: ffffff00
    // in hex becomes -256.
    encodings[std::size_t(i)] = std::int32_t(get32(e));
  }

  rfbLockMutex(cl->sendLock);
  // A new list replaces the old one instead of adding to it, so everything it can switch on goes
  // back to its default first. The old encoding is remembered for a list that names no rectangle
  // encoding.
  const int previous = cl->chosenEncoding;
  cl->chosenEncoding = -1;
  cl->acceptsNewFbSize = cl->cursorShapeEnabled = cl->cursorPosEnabled = false;
  cl->richCursor = cl->cursorShapeChanged = cl->lastRectEnabled = cl->keyboardLedEnabled = false;
  cl->sendSupportedMessages = cl->sendSupportedEncodings = cl->sendServerIdentity = false;
  cl->imageQuality = -1;
  cl->tightLevel = 6;
  cl->jpegSubsampling = 0;
  cl->jpegQuality = -1;
  for (const std::int32_t e : encodings) applyEncoding(cl, e);

  const char* who = peer(cl);
  // A list with only pseudo-encodings keeps the encoding in use. Raw is the fallback for a client
  // that never had one, so chosenEncoding is never -1 when the lock is released.
  if (cl->chosenEncoding == -1) {
    if (previous == -1) {
      cl->chosenEncoding = rfbEncoding::Raw;
      rfbWriteLog("Defaulting to %s encoding for client %s\n", rfbEncodingName(cl->chosenEncoding).text, who);
    } else {
      cl->chosenEncoding = previous;
      rfbWriteLog("Sticking with %s encoding for client %s\n", rfbEncodingName(previous).text, who);
    }
  } else if (previous == -1) {
    rfbWriteLog("Using %s encoding for client %s\n", rfbEncodingName(cl->chosenEncoding).text, who);
  } else {
    rfbWriteLog("Switching from %s to %s Encoding for client %s\n", rfbEncodingName(previous).text,
                rfbEncodingName(cl->chosenEncoding).text, who);
  }
  // Position updates are kept only for a client that also draws the cursor shape.
  if (cl->cursorPosEnabled && !cl->cursorShapeEnabled) {
    rfbWriteLog("Disabling cursor position updates for client %s\n", who);
    cl->cursorPosEnabled = false;
  }
  rfbUnlockMutex(cl->sendLock);
  // Both announcements wait until the whole list has been applied and sendLock has been released.
  rfbFlowAnnounceFence(cl);
  rfbFlowAnnounceEndOfCU(cl);
}

void framebufferUpdateRequest(rfbClientPtr cl) {
  std::uint8_t m[9];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbFramebufferUpdateRequest: read")) return;
  countReceived(cl, 3, 10);
  // The fields are copied in network order on purpose, because rectSwapIfLEAndClip converts them
  // in place. Converting them here as well would swap the bytes twice.
  std::uint16_t x, y, w, h;
  std::memcpy(&x, m + 1, 2);
  std::memcpy(&y, m + 3, 2);
  std::memcpy(&w, m + 5, 2);
  std::memcpy(&h, m + 7, 2);
  if (!rectSwapIfLEAndClip(&x, &y, &w, &h, cl)) {
    rfbWriteLog("Warning, ignoring rfbFramebufferUpdateRequest: %dXx%dY-%dWx%dH\n", x, y, w, h);
    return;
  }
  sraRgn* area = sraRgnNewRect(x, y, x + w, y + h);
  rfbLockMutex(cl->updateLock);
  // Requests add up: an area asked for earlier and not yet served stays in the region.
  sraRgnUnite(cl->requestRegion, area);
  bool colourMapStep = false;
  // Runs once, at the first request of a client that has set no pixel format by then. The flag is
  // claimed under the lock, while the sending is left for later; a true-colour format needs no
  // map.
  if (!cl->colourMapReady) {
    cl->colourMapReady = true;
    colourMapStep = !cl->clientPixelFormat.trueColour;
  }
  // A zero first byte asks for the full content, so the area is also marked as changed. An
  // incremental request only waits for changes. The signal follows both, so the waiting thread
  // sees the complete request.
  if (m[0] == 0) sraRgnUnite(cl->changedRegion, area);
  rfbSignalCondition(cl->updateCondition);
  rfbUnlockMutex(cl->updateLock);
  sraRgnFree(area);
  // Outside updateLock: the colour-map step takes sendLock, which comes first.
  if (colourMapStep) rfbSetClientColourMap(cl, 0, 0);
}

// The event is read and counted for view-only clients as well, otherwise its bytes would be taken
// for the next message. The first byte tells press from release, two padding bytes follow, then
// the 32-bit key.
void keyEvent(rfbClientPtr cl) {
  std::uint8_t m[7];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbKeyEvent: read")) return;
  countReceived(cl, 4, 8);
  if (!cl->viewOnly && cl->ownerScreen->onKeyEvent) cl->ownerScreen->onKeyEvent(m[0] != 0, get32(m + 3), cl);
}

void pointerEvent(rfbClientPtr cl) {
  std::uint8_t m[5];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbPointerEvent: read")) return;
  countReceived(cl, 5, 6);
  rfbScreenInfoPtr screen = cl->ownerScreen;
  const int mask = m[0];
  // Test and take the pointer in one step, so two clients cannot both hold it.
  // A view-only client never holds it: its events reach no hook anyway.
  rfbLockMutex(screen->cursorLock);
  // While one client holds a button, the events of the others are dropped. The owner is set by any
  // event with a nonzero mask and cleared by the release with mask 0, so a drag cannot be mixed
  // with another client's moves.
  if (screen->pointerOwner != nullptr && screen->pointerOwner != cl) {
    rfbUnlockMutex(screen->cursorLock);
    return;
  }
  if (!cl->viewOnly) screen->pointerOwner = mask != 0 ? cl : nullptr;
  rfbUnlockMutex(screen->cursorLock);
  if (cl->viewOnly) return;

  // The client's coordinates refer to the screen it views, which may be scaled. The hook gets them
  // converted to the real screen.
  const int x = scaleCoordX(cl->viewScreen, screen, get16(m + 1));
  const int y = scaleCoordY(cl->viewScreen, screen, get16(m + 3));
  if (mask == cl->lastButtonMask && screen->deferPointerMs != 0) {
    // Moves that keep the buttons as they are wait; the newest position goes
    // out at the latest deferPointerMs after holding began, here when moves
    // keep coming, else from the input thread's wait.
    if (cl->heldPointerX == -1) cl->heldPointerSince = rfbClockNow();
    cl->heldPointerX = x;
    cl->heldPointerY = y;
    rfbPassHeldPointer(cl);
    return;
  }
  // A change of buttons goes at once; its position supersedes a held one.
  cl->heldPointerX = -1;
  if (screen->onPointerEvent) screen->onPointerEvent(mask, x, y, cl);
  // Stored for the comparison with the next event and as the button state that a held move is
  // delivered with.
  cl->lastButtonMask = mask;
}

void clientCutText(rfbClientPtr cl) {
  std::uint8_t m[7];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbClientCutText: read message")) return;
  const std::uint32_t length = get32(m + 3);
  std::vector<char> text;
  if (!readText(cl, length, false, text, "cut text", "rfbProcessClientNormalMessage-rfbClientCutText: read text"))
    return;
  // Counted only once the text has arrived completely. A view-only client's text is read in full
  // and then dropped, which keeps the stream in step.
  countReceived(cl, 6, 8 + std::int64_t(length));
  // The text has no terminator, so the hook must go by the length. An empty vector may give a null
  // pointer, hence the literal for length 0.
  if (!cl->viewOnly && cl->ownerScreen->onClientCutText)
    cl->ownerScreen->onClientCutText(length ? text.data() : "", int(length), cl);
}

// Reads only the fixed header and passes its fields on; the third byte is skipped. Nothing is
// counted here.
void fileTransfer(rfbClientPtr cl) {
  std::uint8_t m[11];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbFileTransfer: read")) return;
  rfbProcessFileTransfer(cl, m[0], m[1], get32(m + 3), get32(m + 7));
}

// Serves message types 8 and 15, which have the same layout. Type 15 additionally marks the
// client, and the mark is set before the reply is sent.
void setScale(rfbClientPtr cl, std::uint8_t type) {
  std::uint8_t m[3];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage: read")) return;
  if (type == 15) cl->palmVncScaling = true;
  countReceived(cl, type, 4);
  const int scale = m[0];
  rfbWriteLog("rfbSetScale(%d)\n", scale);
  // A factor of 0 would divide by zero below, so the message is ignored without a reply. Otherwise
  // the factor divides both sides: 1920x1080 with 2 selects 960x540, and fractions are cut off.
  if (scale == 0) return;
  rfbScreenInfoPtr screen = cl->ownerScreen;
  rfbScaledScreenSelect(cl, screen->fbWidth / scale, screen->fbHeight / scale);
  rfbSendScaleReply(cl);
}

// The request is read, counted and logged, but changes no state.
void setServerInput(rfbClientPtr cl) {
  std::uint8_t m[3];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbSetServerInput: read")) return;
  countReceived(cl, 9, 4);
  rfbWriteLog("Received a rfbSetServerInput(%d status)\n", m[0]);
}

void setSingleWindow(rfbClientPtr cl) {
  std::uint8_t m[5];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbSetSW: read")) return;
  countReceived(cl, 10, 6);
  rfbWriteLog("Received a rfbSetSingleWindow(%d x, %d y)\n", get16(m + 1), get16(m + 3));
}

void textChat(rfbClientPtr cl) {
  std::uint8_t m[7];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbTextChat: read message")) return;
  const std::uint32_t length = get32(m + 3);
  const std::int32_t signedLength = std::int32_t(length);
  // These markers take the place of a length and carry no text. They must be tested before the
  // size check, where -1 would be the unsigned 4294967295 and close the connection.
  if (signedLength == -1 || signedLength == -2 || signedLength == -3) {  // open, close, finished
    countReceived(cl, 11, 8);
    return;
  }
  // Other negative values end here, since they are huge as unsigned numbers. The accepted range is
  // 1 to rfbTextChatMaxLength - 1, which fits the buffer below.
  if (length == 0 || length >= rfbTextChatMaxLength) {
    rfbWriteLog("client sent us a Text Message that is too big %d>%d\n", signedLength, int(rfbTextChatMaxLength));
    rfbCloseClientConnection(cl);
    return;
  }
  // The text is read to take it off the stream and is then discarded; no hook gets it.
  char text[rfbTextChatMaxLength];
  if (!readOrClose(cl, text, length, "rfbProcessClientNormalMessage-rfbTextChat: read text")) return;
  countReceived(cl, 11, 8 + std::int64_t(length));
}

// The message has no content beyond three bytes, which still have to be read before the list is
// sent.
void monitorListRequest(rfbClientPtr cl) {
  std::uint8_t m[3];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbSendMonitorListRequest: read")) return;
  rfbSendMonitorList(cl);
}

void statusPointerEvent(rfbClientPtr cl) {
  std::uint8_t m[11];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage-rfbStatusPointerEvent: read message")) return;
  std::vector<char> text;
  // A terminator is requested here because the hook receives no length. It also makes the text of
  // a zero-length message a valid empty string.
  if (!readText(cl, get32(m + 7), true, text, "status text", "rfbProcessClientNormalMessage: read position"))
    return;
  rfbScreenInfoPtr screen = cl->ownerScreen;
  const int x = scaleCoordX(cl->viewScreen, screen, get16(m + 3));
  const int y = scaleCoordY(cl->viewScreen, screen, get16(m + 5));
  if (screen->onStatusPointerEvent) screen->onStatusPointerEvent(m[0], x, y, cl, text.data());
}

void xvp(rfbClientPtr cl) {
  std::uint8_t m[3];
  if (!readOrClose(cl, m, sizeof m, "rfbProcessClientNormalMessage: read")) return;
  countReceived(cl, 250, 4);
  // Version 1 is the one this server speaks; it has no operations to run.
  if (m[1] != 1) rfbSendXvp(cl, m[1], 0);
}

}  // namespace

// Returns -1 when nothing is left to wait for, either because no position was held or because it
// has just been dealt with. Otherwise it returns the milliseconds until the held position is due.
int rfbPassHeldPointer(rfbClientPtr cl) {
  if (cl->heldPointerX == -1) return -1;
  rfbScreenInfoPtr screen = cl->ownerScreen;
  const std::int64_t heldMicros = rfbClockDiffMicros(cl->heldPointerSince, rfbClockNow());
  const std::int64_t dueMicros = std::int64_t(screen->deferPointerMs) * 1000;
  // Rounded up, so the caller does not wake too early: with 10 ms allowed and 9.5 ms passed, (500
  // + 999) / 1000 gives 1. Rounding down would give 0 and make the caller spin.
  if (heldMicros < dueMicros) return int((dueMicros - heldMicros + 999) / 1000);
  const int x = cl->heldPointerX, y = cl->heldPointerY;
  // Cleared before the owner is checked, so a position that may not be delivered is dropped and
  // not tried again.
  cl->heldPointerX = -1;
  // Another client may have pressed a button while this position waited.
  rfbLockMutex(screen->cursorLock);
  const bool mayMove = screen->pointerOwner == nullptr || screen->pointerOwner == cl;
  rfbUnlockMutex(screen->cursorLock);
  // The hook is called after cursorLock has been released, on the ownership seen a moment before.
  // The buttons are those of the last delivered event, because only moves with an unchanged mask
  // are held.
  if (mayMove && screen->onPointerEvent) screen->onPointerEvent(cl->lastButtonMask, x, y, cl);
  return -1;
}

// Converts the four fields in place and clips them to the screen. The converted values are stored
// before the range check, so after false the caller can still log what the client asked for.
bool rectSwapIfLEAndClip(std::uint16_t* x, std::uint16_t* y, std::uint16_t* w, std::uint16_t* h, rfbClientPtr cl) {
  // Reads the stored bytes in network order, so it swaps on a little-endian host and changes
  // nothing on a big-endian one.
  auto swap = [](std::uint16_t v) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
    return get16(b);
  };
  int ix = swap(*x), iy = swap(*y), iw = swap(*w), ih = swap(*h);
  *x = std::uint16_t(ix);
  *y = std::uint16_t(iy);
  *w = std::uint16_t(iw);
  *h = std::uint16_t(ih);
  rfbScreenInfoPtr screen = cl->ownerScreen;
  // A client with a scaled view sends coordinates of that view. They are brought to the real
  // screen before clipping, since the limits below are those of the real screen.
  if (cl->viewScreen != screen) rfbScaledRectCorrect(cl->viewScreen, screen, &ix, &iy, &iw, &ih, "rectSwapIfLEAndClip");
  // Signed arithmetic makes a start beyond the edge negative. With a width of 1920, x 1900 and w
  // 100 are clipped to w 20, x 1920 leaves width 0 and is accepted, and x 1921 is refused.
  const int maxW = screen->fbWidth - ix;
  const int maxH = screen->fbHeight - iy;
  if (maxW < 0 || maxH < 0) return false;
  *x = std::uint16_t(ix);
  *y = std::uint16_t(iy);
  *w = std::uint16_t(std::min(iw, maxW));
  *h = std::uint16_t(std::min(ih, maxH));
  return true;
}

bool rfbSendXvp(rfbClientPtr cl, std::uint8_t version, std::uint8_t code) {
  const char message[4] = {char(250), 0, char(version), char(code)};
  // Held across the write so that the four bytes cannot land in the middle of another message to
  // this client. The function returns true even after a failed write; the failure shows only in
  // the log and the closed connection.
  rfbLockMutex(cl->sendLock);
  if (WriteExact(cl, message, sizeof message) <= 0) {
    rfbLogSystemError("rfbSendXvp: write");
    rfbCloseClientConnection(cl);
  }
  rfbStatsCountMessageSent(cl, 250, 4, 4);
  rfbUnlockMutex(cl->sendLock);
  return true;
}

void rfbProcessClientNormalMessage(rfbClientPtr cl) {
  // Comes before the read: when the check reports a disconnect, no message type is waited for.
  if (cl->webSocketContext != nullptr && webSocketCheckDisconnect(cl)) return;
  std::uint8_t type = 0;
  // Only the type byte is read here. Each handler reads the rest, so its buffer is one byte
  // shorter than the message header, and it must consume the message completely before returning
  // with the connection open.
  const int rc = ReadExact(cl, reinterpret_cast<char*>(&type), 1);
  if (rc != 1) {
    if (rc < 0) rfbLogSystemError("rfbProcessClientNormalMessage: read message type");
    rfbCloseClientConnection(cl);
    return;
  }
  switch (type) {
    case 0: setPixelFormat(cl); return;
    case 1: fixColourMapEntries(cl); return;
    case 2: setEncodings(cl); return;
    case 3: framebufferUpdateRequest(cl); return;
    case 4: keyEvent(cl); return;
    case 5: pointerEvent(cl); return;
    case 6: clientCutText(cl); return;
    case 7: fileTransfer(cl); return;
    case 8: setScale(cl, 8); return;
    case 9: setServerInput(cl); return;
    case 10: setSingleWindow(cl); return;
    case 11: textChat(cl); return;
    case 12: monitorListRequest(cl); return;
    case 13: statusPointerEvent(cl); return;
    case 15: setScale(cl, 15); return;
    case 150: rfbFlowOnEnableContinuousUpdatesMessage(cl); return;
    case 248: rfbFlowOnFenceMessage(cl); return;
    case 250: xvp(cl); return;
    // The length of an unknown message cannot be known, so there is no way to find where the next
    // one starts. Closing is the only choice left.
    default:
      rfbWriteLog("rfbProcessClientNormalMessage: unknown message type %d\n", type);
      rfbWriteLog(" ... closing connection\n");
      rfbCloseClientConnection(cl);
      return;
  }
}
