// Stand-ins for normal-message handling and statistics until they are built.
// Every known client message is read in full and dropped, so the client stays
// in step with the stream; an unknown type closes the connection as it will
// for good.
#include <cstdint>
#include <cstring>

#include "rfb.h"

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

// Reads and drops n bytes; false once the connection is closed.
bool skip(rfbClientPtr cl, std::uint64_t n) {
  char chunk[4096];
  while (n > 0) {
    const int step = int(n < sizeof chunk ? n : sizeof chunk);
    if (!rfbTryReadDataFromClient(cl, chunk, step)) return false;
    n -= std::uint64_t(step);
  }
  return true;
}

// Reads the fixed part of a message after its type byte.
bool readHeader(rfbClientPtr cl, std::uint8_t* buffer, int length) {
  return rfbTryReadDataFromClient(cl, reinterpret_cast<char*>(buffer), length);
}

}  // namespace

void rfbProcessClientNormalMessage(rfbClientPtr cl) {
  std::uint8_t type = 0;
  const int rc = ReadExact(cl, reinterpret_cast<char*>(&type), 1);
  if (rc <= 0) {
    if (rc < 0) rfbLogSystemError("rfbProcessClientNormalMessage: read message type");
    rfbCloseClientConnection(cl);
    return;
  }
  std::uint8_t h[16];
  switch (type) {
    case 0: skip(cl, 19); return;  // SetPixelFormat
    case 1:                        // FixColourMapEntries
      if (!skip(cl, 5)) return;
      rfbLog("rfbProcessClientNormalMessage: %s", "FixColourMapEntries unsupported\n");
      rfbCloseClientConnection(cl);
      return;
    case 2:  // SetEncodings
      if (readHeader(cl, h, 3)) skip(cl, 4u * be16(h + 1));
      return;
    case 3: skip(cl, 9); return;  // FramebufferUpdateRequest
    case 4: skip(cl, 7); return;  // KeyEvent
    case 5: skip(cl, 5); return;  // PointerEvent
    case 6:                       // ClientCutText
    case 11:                      // TextChat
      if (!readHeader(cl, h, 7)) return;
      if (type == 11) {
        const std::int32_t length = std::int32_t(be32(h + 3));
        if (length == -1 || length == -2 || length == -3) return;
        if (length <= 0 || length >= 4096) {
          rfbLog("client sent us a Text Message that is too big %d>%d\n", length, 4096);
          rfbCloseClientConnection(cl);
          return;
        }
      }
      skip(cl, be32(h + 3));
      return;
    case 7:  // FileTransfer
      if (readHeader(cl, h, 11)) skip(cl, be32(h + 7));
      return;
    case 8:   // SetScale
    case 9:   // SetServerInput
    case 12:  // monitor-list request
    case 15:  // SetScaleFactor
    case 250: skip(cl, 3); return;  // Xvp
    case 10: skip(cl, 5); return;   // SetSingleWindow
    case 13:                        // status-pointer event
      if (readHeader(cl, h, 11)) skip(cl, be32(h + 7));
      return;
    case 150: skip(cl, 9); return;  // EnableContinuousUpdates
    case 248:                       // Fence
      if (readHeader(cl, h, 8)) skip(cl, h[7]);
      return;
    default:
      rfbLog("rfbProcessClientNormalMessage: unknown message type %d\n", type);
      rfbLog(" ... closing connection\n");
      rfbCloseClientConnection(cl);
      return;
  }
}

void rfbStatsClear(rfbClientPtr /*cl*/) {}
void rfbStatsPrint(rfbClientPtr /*cl*/) {}
