// A minimal rtnetlink dump client shared by the interface, details and routing
// readers. Internal to the library.
#pragma once
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::net::detail {

// One dump: RTM_GETLINK, RTM_GETADDR or RTM_GETROUTE for the address family.
// Returns the messages of the reply (each a copy of one nlmsghdr and its body),
// or false when the kernel could not be asked. A dump the kernel flags as
// interrupted by a change is asked again (a few times).
bool netlinkDump(uint16_t type, uint8_t family, std::vector<std::string>& messages);

// The attributes of a message body that starts `headerSize` bytes in, indexed
// by type (null where absent; the last occurrence wins).
class Attributes {
 public:
  Attributes(const nlmsghdr* msg, std::size_t headerSize, unsigned maxType);
  Attributes(const rtattr* first, int length, unsigned maxType);
  const rtattr* get(unsigned type) const { return type < m_attrs.size() ? m_attrs[type] : nullptr; }
  const void* data(unsigned type) const;
  std::size_t size(unsigned type) const;
  // The attribute as a zero-terminated text, "" when absent.
  std::string text(unsigned type) const;
  // The attribute as a 32-bit value, or def when absent or short.
  uint32_t u32(unsigned type, uint32_t def = 0) const;

 private:
  void parse(const rtattr* first, int length);
  std::vector<const rtattr*> m_attrs;
};

}  // namespace tarnwick::net::detail
