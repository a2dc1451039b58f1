/*
 * Builds each client message as a byte vector: a type byte, then big-endian fields and zero
 * padding chained through a Writer, with nothing sent here. Where a plain function has a Raw
 * partner, it measures the payload and delegates, while the partner writes whatever length it is
 * given. Integers are cut to the width of their field.
 */
#include "messages.h"

namespace kvrtest::rfb::msg {

// The chain ends in a reference into a temporary Writer; returning by value copies the bytes
// before it dies. The result is 20 bytes: 4 of header and 16 of format.
Bytes setPixelFormat(const PixelFormat& pf) { return Writer().u8(0).pad(3).format(pf).data(); }

Bytes fixColourMapEntries(uint16_t first, uint16_t count) {
  return Writer().u8(1).pad(1).u16(first).u16(count).data();
}

Bytes setEncodings(const std::vector<int32_t>& encodings) {
  Writer w;
  // The count field has 16 bits, so the list must stay within 65535 entries for count and content
  // to agree.
  w.u8(2).pad(1).u16(uint32_t(encodings.size()));
  // Negative numbers travel as two's complement: -224 becomes FF FF FF 20.
  for (int32_t e : encodings) w.s32(e);
  return w.data();
}

Bytes updateRequest(bool incremental, int x, int y, int w, int h) {
  return Writer().u8(3).u8(incremental ? 1 : 0).u16(x).u16(y).u16(w).u16(h).data();
}

Bytes keyEvent(bool down, uint32_t keysym) { return Writer().u8(4).u8(down ? 1 : 0).pad(2).u32(keysym).data(); }

Bytes pointerEvent(uint8_t buttons, int x, int y) { return Writer().u8(5).u8(buttons).u16(x).u16(y).data(); }

Bytes clientCutText(std::string_view text) { return clientCutTextRaw(uint32_t(text.size()), text); }

Bytes clientCutTextRaw(uint32_t length, std::string_view text) {
  return Writer().u8(6).pad(3).u32(length).text(text).data();
}

// Two lengths go out: `size` is the caller's own value, while the second is measured from `data`,
// so they may differ.
Bytes fileTransfer(uint8_t contentType, uint8_t contentParam, uint32_t size, std::string_view data) {
  return Writer().u8(7).u8(contentType).u8(contentParam).pad(1).u32(size).u32(uint32_t(data.size())).text(data).data();
}

Bytes setScale(uint8_t scale) { return Writer().u8(8).u8(scale).pad(2).data(); }

Bytes setServerInput(uint8_t status) { return Writer().u8(9).u8(status).pad(2).data(); }

Bytes setSingleWindow(uint8_t status, int x, int y) { return Writer().u8(10).u8(status).u16(x).u16(y).data(); }

Bytes textChat(std::string_view text) { return textChatRaw(int32_t(text.size()), text); }

Bytes textChatRaw(int32_t length, std::string_view text) {
  // A negative length with empty text gives a bare 8-byte message; -1 is sent as FF FF FF FF.
  return Writer().u8(11).pad(3).s32(length).text(text).data();
}

Bytes monitorListRequest() { return Writer().u8(12).pad(3).data(); }

Bytes statusPointerEvent(uint8_t flags, int x, int y, std::string_view text) {
  return statusPointerEventRaw(flags, x, y, uint32_t(text.size()), text);
}

Bytes statusPointerEventRaw(uint8_t flags, int x, int y, uint32_t length, std::string_view text) {
  // The text starts at byte 12, after the length, and has no terminator.
  return Writer().u8(13).u8(flags).pad(2).u16(x).u16(y).u32(length).text(text).data();
}

Bytes setScaleFactor(uint8_t scale) { return Writer().u8(15).u8(scale).pad(2).data(); }

Bytes enableContinuousUpdates(bool enable, int x, int y, int w, int h) {
  return Writer().u8(150).u8(enable ? 1 : 0).u16(x).u16(y).u16(w).u16(h).data();
}

// The length field is a single byte, so the payload must not exceed 255 bytes if the two are to
// match.
Bytes fence(uint32_t flags, const Bytes& payload) { return fenceRaw(flags, uint8_t(payload.size()), payload); }

Bytes fenceRaw(uint32_t flags, uint8_t length, const Bytes& payload) {
  return Writer().u8(248).pad(3).u32(flags).u8(length).bytes(payload).data();
}

Bytes xvp(uint8_t version, uint8_t code) { return Writer().u8(250).pad(1).u8(version).u8(code).data(); }

}  // namespace kvrtest::rfb::msg
