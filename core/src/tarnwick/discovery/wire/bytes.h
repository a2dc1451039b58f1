// Bounded reading of wire data. Every parser of the discovery protocols reads
// through ByteReader, so no length taken from a packet can move a read past the
// bytes actually received.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::discovery::wire {

using Bytes = std::vector<uint8_t>;
using MacAddress = std::array<uint8_t, 6>;

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  ByteReader(const Bytes& b) : ByteReader(b.data(), b.size()) {}  // NOLINT: views are cheap

  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }
  bool atEnd() const { return pos_ == size_; }
  const uint8_t* data() const { return data_; }
  const uint8_t* here() const { return data_ + pos_; }

  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = uint32_t(data_[pos_]) << 24 | uint32_t(data_[pos_ + 1]) << 16 | uint32_t(data_[pos_ + 2]) << 8 |
        uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  // A sub-reader over the next n bytes; this reader moves past them.
  bool sub(size_t n, ByteReader& out) {
    if (remaining() < n) return false;
    out = ByteReader(data_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool copy(size_t n, uint8_t* out) {
    if (remaining() < n) return false;
    for (size_t i = 0; i < n; ++i) out[i] = data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool text(size_t n, std::string& out) {
    if (remaining() < n) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

inline void putU16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void putU32(Bytes& out, uint32_t v) {
  putU16(out, uint16_t(v >> 16));
  putU16(out, uint16_t(v));
}

// Text from the network made safe to keep and show: control bytes become a
// blank, surrounding blanks go, and at most `cap` bytes are kept (never cutting
// a UTF-8 sequence in half).
std::string cleanText(std::string_view raw, size_t cap);

// "00:11:22:aa:bb:cc"
std::string macText(const MacAddress& mac);
bool macIsZero(const MacAddress& mac);

// Numbers joined by commas: "1,3,6,15".
template <typename T>
std::string joinNumbers(const std::vector<T>& values) {
  std::string s;
  for (const T& v : values) {
    if (!s.empty()) s += ',';
    s += std::to_string(static_cast<unsigned long long>(v));
  }
  return s;
}

}  // namespace tarnwick::discovery::wire
