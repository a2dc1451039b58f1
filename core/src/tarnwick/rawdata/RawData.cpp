/*
 * Bounds checks for the byte views, and the varint and length-prefix framing built on them.
 * Readers check a span before they move their position or copy; the fixed sink grows its size
 * through resize, which checks the capacity, before it copies. Sums of offset and length are taken
 * in 64 bits, and a refusal is thrown as BufferOverflowException.
 */
#include <limits>
#include <string>

#include "tarnwick/rawdata/ReadBuffer.h"
#include "tarnwick/rawdata/WriteBuffer.h"

namespace tarnwick::rawdata {
namespace {

constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();

// fn is handed in by the check that failed, because __PRETTY_FUNCTION__ taken here would name this
// helper.
[[noreturn]] void throwOffset(const char* kind, uint32_t offset, uint32_t size, const char* fn) {
  throw BufferOverflowException(std::string("rawdata ") + kind + " offset " + std::to_string(offset) +
                                    " out of bound " + std::to_string(size),
                                fn, __FILE__, __LINE__);
}

// The brackets hold offset and length, not start and end: "[4,8] out of bound 10" means eight
// bytes from offset 4.
[[noreturn]] void throwSpace(const char* kind, uint32_t offset, uint32_t length, uint32_t size,
                             const char* fn) {
  throw BufferOverflowException(std::string("rawdata ") + kind + " offset [" +
                                    std::to_string(offset) + "," + std::to_string(length) +
                                    "] out of bound " + std::to_string(size),
                                fn, __FILE__, __LINE__);
}

// For size 10, offset 10 with length 0 fits, while offset 8 with length 3 ends at 11 and does not.
bool spaceFits(uint32_t offset, uint32_t length, uint32_t size) {
  uint64_t end = uint64_t(offset) + length;
  return end <= kMaxSize && end <= size;
}

}  // namespace

void ReadBuffer::checkOffset(uint32_t offset) const {
  if (offset > m_size) throwOffset("ReadBuffer", offset, m_size, __PRETTY_FUNCTION__);
}

void ReadBuffer::checkOffsetSpace(uint32_t offset, uint32_t length) const {
  if (!spaceFits(offset, length, m_size))
    throwSpace("ReadBuffer", offset, length, m_size, __PRETTY_FUNCTION__);
}

void WriteBuffer::checkOffset(uint32_t offset) const {
  if (offset > m_size) throwOffset("WriteBuffer", offset, m_size, __PRETTY_FUNCTION__);
}

void WriteBuffer::checkOffsetSpace(uint32_t offset, uint32_t length) const {
  if (!spaceFits(offset, length, m_size))
    throwSpace("WriteBuffer", offset, length, m_size, __PRETTY_FUNCTION__);
}

// The result points into the underlying bytes and is valid only as long as they are. With 10 bytes
// and the position at 4, read(8) gives end 12, throws and leaves the position at 4.
ReadBuffer InputBuffer::read(uint32_t n) {
  if (n == 0) return ReadBuffer();
  uint64_t end = uint64_t(m_offset) + n;
  // The whole span from the start must fit; a sum beyond 32 bits is refused
  // by the 64-bit check of the span itself.
  if (end > kMaxSize)
    m_buffer.checkOffsetSpace(m_offset, n);
  else
    m_buffer.checkOffsetSpace(0, static_cast<uint32_t>(end));
  uint32_t old = m_offset;
  m_offset = static_cast<uint32_t>(end);
  m_buffer.checkOffsetSpace(old, n);
  m_buffer.checkOffset(old);
  return ReadBuffer(m_buffer.getData() + old, n);
}

uint8_t InputBuffer::readByte() {
  m_buffer.checkOffsetSpace(m_offset, 1);
  m_buffer.checkOffset(m_offset);
  uint8_t b;
  RawDataUtil::copy(&b, m_buffer.getData() + m_offset, 1);
  ++m_offset;
  return b;
}

// Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The loop covers 28
// bits; the fifth byte ends the number whatever its high bit says.
uint32_t InputBuffer::readVarint() {
  uint32_t result = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    uint8_t b = readByte();
    result |= uint32_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return result;
  }
  // The fifth byte carries the top four bits; what lies beyond 32 bits is lost.
  result |= uint32_t(readByte()) << 28;
  return result;
}

// When the length exceeds what remains, read throws with the length already consumed and out
// unchanged.
void InputBuffer::readLengthPrefixedString(std::string& out) {
  uint32_t n = readVarint();
  if (n == 0) {
    out.clear();
    return;
  }
  ReadBuffer bytes = read(n);
  out.assign(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
}

// The cast keeps the low eight bits, so the OR just sets the continuation bit: 300 becomes AC,
// then 02. Five bytes are enough, as 32 bits make at most five groups of seven.
void OutputBuffer::writeVarint(uint32_t value) {
  uint8_t bytes[5];
  uint32_t n = 0;
  while (value >= 0x80) {
    bytes[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  bytes[n++] = static_cast<uint8_t>(value);
  write(bytes, n);
}

// These are two separate writes: if the second one throws, the length stays in the sink.
void OutputBuffer::writeLengthPrefixed(ReadBuffer bytes) {
  writeVarint(bytes.getSize());
  write(bytes.getData(), bytes.getSize());
}

WriteBuffer FixedSizeOutputBuffer::getWriteBuffer() {
  if (m_area.getSize() == 0) return WriteBuffer(m_area.getData(), 0);
  return WriteBuffer(m_area.getData(), m_size);
}

// The limit is the whole area, not the current size. Growing exposes whatever bytes the area
// already holds there.
void FixedSizeOutputBuffer::resize(uint32_t n) {
  m_area.checkOffsetSpace(0, n);
  m_size = n;
}

void FixedSizeOutputBuffer::write(const uint8_t* src, uint32_t len) {
  if (len == 0) return;
  uint32_t old = m_size;
  // A total beyond 32 bits is refused as a span, so that old + len cannot
  // wrap round to a size that fits.
  if (uint64_t(old) + len > kMaxSize) m_area.checkOffsetSpace(old, len);
  // Resizing first makes the capacity check precede the copy, so a refused write changes neither
  // size nor bytes.
  resize(old + len);
  m_area.checkOffset(old);
  RawDataUtil::copy(m_area.getData() + old, src, len);
}

namespace detail {
// 4294967290 + 10 is refused; in 32 bits it would wrap to 4 and the copy would run past the
// storage.
uint32_t grownSize(uint32_t size, uint32_t len, const char* owner) {
  uint64_t total = uint64_t(size) + len;
  if (total > kMaxSize)
    throw BufferOverflowException(std::string("rawdata ") + owner + " size [" +
                                      std::to_string(size) + "," + std::to_string(len) +
                                      "] out of bound " + std::to_string(kMaxSize),
                                  __PRETTY_FUNCTION__, __FILE__, __LINE__);
  return static_cast<uint32_t>(total);
}
}  // namespace detail

}  // namespace tarnwick::rawdata
