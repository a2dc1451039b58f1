// Byte images of every client-to-server message. Client sends them; tests may
// also build them, bend them (hostile lengths, unknown types) and send the bytes.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "rfb_wire.h"

namespace kvrtest::rfb::msg {

Bytes setPixelFormat(const PixelFormat& pf);                                    // 0
Bytes fixColourMapEntries(uint16_t first, uint16_t count);                      // 1
Bytes setEncodings(const std::vector<int32_t>& encodings);                      // 2
Bytes updateRequest(bool incremental, int x, int y, int w, int h);              // 3
Bytes keyEvent(bool down, uint32_t keysym);                                     // 4
Bytes pointerEvent(uint8_t buttons, int x, int y);                              // 5
Bytes clientCutText(std::string_view text);                                     // 6
// 6 with a length field that need not match the text that follows.
Bytes clientCutTextRaw(uint32_t length, std::string_view text);
Bytes fileTransfer(uint8_t contentType, uint8_t contentParam, uint32_t size,   // 7
                   std::string_view data);
Bytes setScale(uint8_t scale);                                                  // 8
Bytes setServerInput(uint8_t status);                                           // 9
Bytes setSingleWindow(uint8_t status, int x, int y);                            // 10
Bytes textChat(std::string_view text);                                          // 11
// 11 with an arbitrary length field (-1 open, -2 close, -3 finished, or hostile).
Bytes textChatRaw(int32_t length, std::string_view text = {});
Bytes monitorListRequest();                                                     // 12
Bytes statusPointerEvent(uint8_t flags, int x, int y, std::string_view text);   // 13
Bytes statusPointerEventRaw(uint8_t flags, int x, int y, uint32_t length, std::string_view text);
Bytes setScaleFactor(uint8_t scale);                                            // 15
Bytes enableContinuousUpdates(bool enable, int x, int y, int w, int h);         // 150
Bytes fence(uint32_t flags, const Bytes& payload);                              // 248
// 248 with a length byte that need not match the payload.
Bytes fenceRaw(uint32_t flags, uint8_t length, const Bytes& payload);
Bytes xvp(uint8_t version, uint8_t code);                                       // 250

namespace fenceflag {
constexpr uint32_t BlockBefore = 1, BlockAfter = 2, SyncNext = 4, Request = 0x80000000u;
}

}  // namespace kvrtest::rfb::msg
