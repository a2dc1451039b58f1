// Client message processing: the dispatcher of a client in the normal state
// and every client message it handles.
#pragma once
#include <cstdint>

#include "rfb.h"

// Longest cut text or status-pointer text a client may announce; a longer one
// closes that client before anything is allocated.
inline constexpr std::uint32_t rfbMaxClientTextLength = 16u << 20;
// TextChat texts are 1 to rfbTextChatMaxLength - 1 bytes.
inline constexpr std::uint32_t rfbTextChatMaxLength = 4096;

// Reads one message of a client in the normal state and acts on it (the
// client's input thread, between cork and uncork of its socket).
void rfbProcessClientNormalMessage(rfbClientPtr cl);

// Converts a rectangle from wire order, corrects it from the client's view
// screen to the screen and clips it; false when it starts beyond the screen.
bool rectSwapIfLEAndClip(std::uint16_t* x, std::uint16_t* y, std::uint16_t* w, std::uint16_t* h, rfbClientPtr cl);

// Writes the 4-byte Xvp message under the client's sendLock.
bool rfbSendXvp(rfbClientPtr cl, std::uint8_t version, std::uint8_t code);

// ---- Hand-overs to the parts that own these messages ----------------------
// Interim forms live in interim_extensions.cpp until those parts exist.

// True when a WebSocket client sent its closing frame (nothing else to read).
bool webSocketCheckDisconnect(rfbClientPtr cl);
// UltraVNC file transfer: the 12-byte header has been read; reads any data itself.
void rfbProcessFileTransfer(rfbClientPtr cl, std::uint8_t contentType, std::uint8_t contentParam,
                            std::uint32_t size, std::uint32_t length);
// The flow-control object of the client: messages 150 and 248 (only the type
// byte has been read), the two pseudo-encodings, the announcements made at the
// end of every SetEncodings.
void rfbFlowOnEnableContinuousUpdatesMessage(rfbClientPtr cl);
void rfbFlowOnFenceMessage(rfbClientPtr cl);
void rfbFlowEnableFenceExtension(rfbClientPtr cl);
void rfbFlowEnableContinuousUpdatesExtension(rfbClientPtr cl);
void rfbFlowAnnounceFence(rfbClientPtr cl);
void rfbFlowAnnounceEndOfCU(rfbClientPtr cl);
// Server-side scaling: coordinates from the client's view screen to the
// screen; the view screen for a requested size; the reply to a scale request.
int scaleCoordX(rfbScreenInfoPtr from, rfbScreenInfoPtr to, int x);
int scaleCoordY(rfbScreenInfoPtr from, rfbScreenInfoPtr to, int y);
void rfbScaledScreenSelect(rfbClientPtr cl, int width, int height);
void rfbSendScaleReply(rfbClientPtr cl);
void rfbScaledRectCorrect(rfbScreenInfoPtr from, rfbScreenInfoPtr to, int* x, int* y, int* w, int* h,
                          const char* caller);
// Adds the area of the cursor drawn at (x, y) to region.
void rfbMarkCursorArea(rfbClientPtr cl, sraRgn* region, int x, int y);
