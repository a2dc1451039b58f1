// A link-layer (hardware) address of any length, e.g. a 6-byte MAC address.
// Ordered by its bytes, lexicographically (a shorter prefix sorts first).
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/RefCounted.h"

namespace tarnwick::rawdata {
class ReadBuffer;
}

namespace tarnwick::net {

class HardwareAddress;
using HardwareAddressPtr = boost::intrusive_ptr<HardwareAddress>;

class HardwareAddress : public base::ref_counted_object {
 public:
  static constexpr std::size_t MAX_LENGTH = 32;

  HardwareAddress() = default;
  // At most MAX_LENGTH bytes are kept.
  HardwareAddress(const uint8_t* data, std::size_t size);
  explicit HardwareAddress(const std::vector<uint8_t>& bytes)
      : HardwareAddress(bytes.data(), bytes.size()) {}
  // From a byte view with getData() and getSize(), such as rawdata::ReadBuffer.
  template <class View>
    requires requires(const View& v) {
      v.getData();
      v.getSize();
    }
  explicit HardwareAddress(const View& view)
      : HardwareAddress(reinterpret_cast<const uint8_t*>(view.getData()), view.getSize()) {}

  // "DE:AD:C0:DE:CA:FE", also with '-' separators or lower case; every group is
  // one or two hex digits, 1 to MAX_LENGTH groups. Null on anything else.
  static HardwareAddressPtr parse(std::string_view text);

  const std::vector<uint8_t>& bytes() const { return m_bytes; }
  // The bytes as a view (a rawdata::ReadBuffer unless another view type with a
  // (data, size) constructor is named); valid as long as this object lives.
  template <class View = rawdata::ReadBuffer>
  View getBytes() const {
    return View(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
  }
  const uint8_t* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_bytes.size(); }
  bool isEmpty() const { return m_bytes.empty(); }
  // True when every byte is 0 (also for the empty address).
  bool isZero() const;
  bool isMulticast() const { return !m_bytes.empty() && (m_bytes[0] & 1); }

  // Upper-case hex pairs joined by ':' ("" for the empty address).
  std::string toString() const;
  bool equals(const HardwareAddress& other) const { return m_bytes == other.m_bytes; }
  // <0, 0, >0 by the bytes.
  int compare(const HardwareAddress& other) const;

  friend bool operator==(const HardwareAddress& a, const HardwareAddress& b) { return a.equals(b); }
  friend std::strong_ordering operator<=>(const HardwareAddress& a, const HardwareAddress& b) {
    return a.compare(b) <=> 0;
  }

  // Writes the bytes into any sink with write(bytes, length), such as an OutputBuffer.
  template <class Sink>
  void writeTo(Sink& out) const {
    out.write(reinterpret_cast<const typename SinkByte<Sink>::type*>(m_bytes.data()),
              static_cast<unsigned>(m_bytes.size()));
  }

  // Order of intrusive pointers by the addresses they hold (null first).
  struct PtrLess {
    bool operator()(const HardwareAddressPtr& a, const HardwareAddressPtr& b) const {
      if (!a || !b) return !a && b;
      return a->compare(*b) < 0;
    }
  };

 private:
  template <class Sink>
  struct SinkByte {
    using type = std::conditional_t<
        requires(Sink& s, const uint8_t* p) { s.write(p, 0u); }, uint8_t,
        std::conditional_t<requires(Sink& s, const char* p) { s.write(p, 0u); }, char, uint8_t>>;
  };

  std::vector<uint8_t> m_bytes;
};

}  // namespace tarnwick::net
