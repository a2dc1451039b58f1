// Views over raw bytes, a reader that walks through a view, and the varint
// reading of the length-prefixed framing. Views own nothing and are two words,
// so they are passed by value; every offset they are given is checked before a
// byte is touched.
#pragma once
#include <cstdint>
#include <cstring>
#include <streambuf>
#include <string>

#include "tarnwick/base/Exception.h"

namespace tarnwick::rawdata {

// Every refused access raises this one kind.
TARNWICK_DECLARE_EXCEPTION(BufferOverflowException, ::tarnwick::base::Exception);

struct RawDataUtil {
  // memcpy that accepts a null pointer together with a zero length.
  static void copy(void* dst, const void* src, uint32_t len) {
    if (len != 0) std::memcpy(dst, src, len);
  }
};

class ReadBuffer {
 public:
  constexpr ReadBuffer() noexcept = default;
  constexpr ReadBuffer(const void* data, uint32_t size) noexcept
      : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}

  const uint8_t* getData() const noexcept { return m_data; }
  uint32_t getSize() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  // The viewed bytes as a text (a copy).
  std::string toString() const {
    return m_size ? std::string(reinterpret_cast<const char*>(m_data), m_size) : std::string();
  }

  // offset may equal the size (the position just past the end).
  void checkOffset(uint32_t offset) const;
  // [offset, offset + length) must lie inside the view; the sum is taken in
  // 64 bits so that a huge length cannot wrap round to a small end.
  void checkOffsetSpace(uint32_t offset, uint32_t length) const;

 private:
  const uint8_t* m_data = nullptr;
  uint32_t m_size = 0;
};

class InputBuffer {
 public:
  InputBuffer() noexcept = default;
  explicit InputBuffer(ReadBuffer buffer) noexcept : m_buffer(buffer) {}

  const ReadBuffer& getBuffer() const noexcept { return m_buffer; }
  uint32_t getOffset() const noexcept { return m_offset; }
  uint32_t remaining() const noexcept { return m_buffer.getSize() - m_offset; }

  // The next n bytes as a view; n = 0 gives the empty view and moves nothing.
  ReadBuffer read(uint32_t n);
  uint8_t readByte();
  // Base-128 varint of at most five bytes; bytes read before a failure stay read.
  uint32_t readVarint();
  // A varint length followed by that many bytes.
  void readLengthPrefixedString(std::string& out);

 private:
  ReadBuffer m_buffer;
  uint32_t m_offset = 0;
};

// A get-only stream buffer over a view, so standard stream readers can parse
// bytes in place; reading ends at the end of the view.
class InputStreamBuffer : public std::streambuf {
 public:
  explicit InputStreamBuffer(ReadBuffer buffer) {
    // The get area is never written through: there is no put area, and the
    // default putback only moves the read position back.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(buffer.getData()));
    setg(begin, begin, begin + buffer.getSize());
  }
};

}  // namespace tarnwick::rawdata
