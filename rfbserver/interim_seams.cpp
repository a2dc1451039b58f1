// Pass-through seams for the transports, file transfer and the encoders'
// per-client state until they are built: every connection is plain TCP, no
// file is ever being sent and no encoder holds client state.
#include "rfb.h"

bool rfbssl_check(rfbClientPtr /*cl*/) { return true; }
bool webSocketsCheck(rfbClientPtr /*cl*/) { return true; }
bool webSocketsPendingInput(rfbClientPtr /*cl*/) { return false; }
bool rfbSendFileTransferChunk(rfbClientPtr /*cl*/) { return true; }
void zrleFreeClientData(rfbClientPtr /*cl*/) {}
void ultraFreeClientData(rfbClientPtr /*cl*/) {}
