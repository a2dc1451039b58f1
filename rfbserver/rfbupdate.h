// Framebuffer update sending: the update buffer, raw rectangles, the small
// pseudo-rectangles, and the server messages sent outside updates.
#pragma once
#include <cstdint>

#include "rfb.h"

// Encodings and pseudo-encodings by their wire numbers.
namespace rfbEncoding {
inline constexpr int Raw = 0, CopyRect = 1, RRE = 2, CoRRE = 4, Hextile = 5, Zlib = 6, Tight = 7, Ultra = 9,
                     ZRLE = 16, ZYWRLE = 17, TightPng = -260, UltraZip = -65527;
inline constexpr int XCursor = -240, RichCursor = -239, PointerPos = -232, LastRect = -224, NewFBSize = -223,
                     Xvp = -309, Fence = -312, ContinuousUpdates = -313, KeyboardLedState = -131072,
                     SupportedMessages = -131071, SupportedEncodings = -131070, ServerIdentity = -131069;
}  // namespace rfbEncoding

inline constexpr int sz_rfbFramebufferUpdateRectHeader = 12;
inline constexpr const char* rfbServerIdentityText = "unknown (RfbServer 1.0.0)";

// One FramebufferUpdate for the area of `region` (the output thread's copy of
// the client's changedRegion; the caller keeps and frees it). Runs with the
// client's sendLock held. True also when nothing was due or the update was
// held back; false when it failed (the connection is then closed).
bool rfbSendFramebufferUpdate(rfbClientPtr cl, sraRgn* region);

// Writes updateLength bytes of the update buffer and empties it.
bool rfbSendUpdateBuf(rfbClientPtr cl);
bool rfbSendRectEncodingRaw(rfbClientPtr cl, int x, int y, int w, int h);
bool rfbSendNewSizeRect(rfbClientPtr cl, int w, int h);
bool rfbSendLastRectMarker(rfbClientPtr cl);
bool rfbSendSupportedMessages(rfbClientPtr cl);
bool rfbSendEncodingsList(rfbClientPtr cl);
bool rfbSendIdentityText(rfbClientPtr cl);

// ServerCutText to every client in the normal protocol state.
void rfbSendServerCutText(rfbScreenInfoPtr screen, const char* text, int length);
// The monitor-list message (server message 5), the answer to client message 12.
void rfbSendMonitorList(rfbClientPtr cl);

// An encoder appends one rectangle to the update buffer (flushing as it goes).
using rfbRectEncoderFn = bool (*)(rfbClientPtr cl, int x, int y, int w, int h);
// Rectangles an encoder sends for a w x h rectangle of the region; 0 means
// "not known in advance" (the update's count becomes open, ended by LastRect).
using rfbRectCountFn = long (*)(rfbClientPtr cl, int w, int h);

// The encoders the update step can use. An encoding without an entry, or an
// entry that cannot emit the client's pixel size, is sent as raw.
struct rfbEncoderEntry {
  int encoding = 0;
  rfbRectEncoderFn send = nullptr;
  rfbRectCountFn count = nullptr;       // null: one rectangle per rectangle of the region
  bool splitsRectangles = false;        // exempt from the maxUpdateRects limit
  bool emits24Bit = false;              // can serve clients of 24 bits per pixel
  const char* failureReason = nullptr;  // "updateFailed - reason: ...\n"
};
// Rectangle counts of the encodings that split rectangles by size: CoRRE by
// the client's split width and height, Zlib and Ultra by the rows one 32 KiB
// (or two-row) chunk holds.
long rfbCountCoRRERects(rfbClientPtr cl, int w, int h);
long rfbCountZlibRects(rfbClientPtr cl, int w, int h);
// Appends one 12-byte rectangle header; the caller has made room.
void rfbAppendRectHeader(rfbClientPtr cl, int x, int y, int w, int h, std::int32_t encoding);
// Registers (or replaces) the encoder of an encoding; encoders register
// themselves before any client connects.
void rfbRegisterEncoder(const rfbEncoderEntry& entry);
// The encoding the update step actually uses for this client's rectangles.
int rfbEffectiveEncoding(rfbClientPtr cl);

// ---- Hand-overs to the parts that own these steps ---------------------------
// Interim forms live in interim_extensions.cpp until those parts exist.
bool rfbFlowIsSyncFenceDue(rfbClientPtr cl);
bool rfbFlowLinkCongested(rfbClientPtr cl);
bool rfbFlowContinuousUpdatesOn(rfbClientPtr cl);
// The area continuous updates cover; the caller frees it.
sraRgn* rfbFlowContinuousUpdatesArea(rfbClientPtr cl);
bool rfbFlowSendRTTPing(rfbClientPtr cl);
// Cursor shape and position pseudo-rectangles, and the cursor drawn into the
// frame buffer around an update.
bool rfbSendCursorShape(rfbClientPtr cl);
bool rfbSendCursorPos(rfbClientPtr cl);
void rfbPaintCursor(rfbClientPtr cl);
void rfbErasePaintedCursor(rfbClientPtr cl);
