// Writable views and the byte sinks: one over a caller's fixed area, one that
// keeps its first N bytes inside the object (on the caller's stack) and moves
// to the heap only when it outgrows them.
#pragma once
#include <cstdint>
#include <vector>

#include "tarnwick/rawdata/ReadBuffer.h"

namespace tarnwick::rawdata {

class WriteBuffer {
 public:
  constexpr WriteBuffer() noexcept = default;
  constexpr WriteBuffer(void* data, uint32_t size) noexcept
      : m_data(static_cast<uint8_t*>(data)), m_size(size) {}

  uint8_t* getData() const noexcept { return m_data; }
  uint32_t getSize() const noexcept { return m_size; }
  ReadBuffer toReadBuffer() const noexcept { return ReadBuffer(m_data, m_size); }

  void checkOffset(uint32_t offset) const;
  void checkOffsetSpace(uint32_t offset, uint32_t length) const;

 private:
  uint8_t* m_data = nullptr;
  uint32_t m_size = 0;
};

class OutputBuffer {
 public:
  virtual ~OutputBuffer() = default;
  // The bytes written so far.
  virtual WriteBuffer getWriteBuffer() = 0;
  virtual void resize(uint32_t n) = 0;
  virtual void write(const uint8_t* src, uint32_t len) = 0;

  // Protocol-buffer varint of a 32-bit value, appended with a single write.
  void writeVarint(uint32_t value);
  // The framing of one byte string: its varint length, then its bytes.
  void writeLengthPrefixed(ReadBuffer bytes);

 protected:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = default;
  OutputBuffer& operator=(const OutputBuffer&) = default;
};

class FixedSizeOutputBuffer : public OutputBuffer {
 public:
  explicit FixedSizeOutputBuffer(WriteBuffer area) noexcept : m_area(area) {}

  WriteBuffer getWriteBuffer() override;
  // Throws when n exceeds the capacity; the size then stays as it was.
  void resize(uint32_t n) override;
  void write(const uint8_t* src, uint32_t len) override;
  uint32_t getSize() const noexcept { return m_size; }

 private:
  WriteBuffer m_area;
  uint32_t m_size = 0;
};

namespace detail {
// The size after appending len bytes to size bytes; refuses a total beyond
// the 32-bit range instead of letting it wrap.
uint32_t grownSize(uint32_t size, uint32_t len, const char* owner);
}  // namespace detail

template <uint32_t N>
class AutoResizeStackBuffer : public OutputBuffer {
 public:
  AutoResizeStackBuffer() noexcept : m_inlineView(m_inline, N) {}
  // The inline view points into this very object, so a copy or a move would
  // leave it pointing at the source's storage.
  AutoResizeStackBuffer(const AutoResizeStackBuffer&) = delete;
  AutoResizeStackBuffer& operator=(const AutoResizeStackBuffer&) = delete;
  AutoResizeStackBuffer(AutoResizeStackBuffer&&) = delete;
  AutoResizeStackBuffer& operator=(AutoResizeStackBuffer&&) = delete;

  bool isOnHeap() const noexcept { return m_onHeap; }
  uint32_t getSize() const noexcept {
    return m_onHeap ? static_cast<uint32_t>(m_heap.size()) : m_inlineSize;
  }

  WriteBuffer getWriteBuffer() override {
    if (m_onHeap) {
      if (m_heap.empty()) return WriteBuffer();
      return WriteBuffer(m_heap.data(), static_cast<uint32_t>(m_heap.size()));
    }
    return WriteBuffer(m_inlineView.getData(), m_inlineSize);
  }

  void resize(uint32_t n) override {
    if (m_onHeap) {
      m_heap.resize(n);
    } else if (n > N) {
      m_heap.resize(n);
      RawDataUtil::copy(m_heap.data(), m_inline, m_inlineSize);
      m_onHeap = true;
    } else {
      m_inlineSize = n;
    }
  }

  void write(const uint8_t* src, uint32_t len) override {
    if (len == 0) return;
    uint32_t old = getSize();
    resize(detail::grownSize(old, len, "AutoResizeStackBuffer"));
    RawDataUtil::copy(getWriteBuffer().getData() + old, src, len);
  }

 private:
  uint8_t m_inline[N];
  WriteBuffer m_inlineView;
  std::vector<uint8_t> m_heap;
  uint32_t m_inlineSize = 0;
  bool m_onHeap = false;
};

}  // namespace tarnwick::rawdata
