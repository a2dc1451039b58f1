/*
 * Sends dump requests to the kernel over a routing netlink socket and gives access to the
 * attributes in the replies. netlinkDump runs dumpOnce, each time with a new socket and sequence
 * number, until a dump finishes without being interrupted. Callers then lay an Attributes index
 * over each copied message. The index holds pointers into that message, so the message must
 * outlive it and stay where it is.
 */
#include "tarnwick/net/Netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tarnwick::net::detail {

namespace {
// Closes the socket on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Size of the fixed structure after the netlink header; any type other than links and addresses is
// treated as a route request.
std::size_t bodySize(uint16_t type) {
  switch (type) {
    case RTM_GETLINK: return sizeof(ifinfomsg);
    case RTM_GETADDR: return sizeof(ifaddrmsg);
    default: return sizeof(rtmsg);
  }
}

// 0: complete, 1: interrupted (ask again), -1: failed.
int dumpOnce(uint16_t type, uint8_t family, uint32_t seq, std::vector<std::string>& messages) {
  Fd s{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (s.fd < 0) return -1;
  timeval tv{5, 0};  // the kernel answers at once; never hang on a broken socket
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  struct {
    nlmsghdr hdr;
    unsigned char body[sizeof(ifinfomsg)];  // the largest of the three bodies
  } req{};
  // The length covers only the body this type uses, not the whole buffer: an address request sends
  // 16 + 8 = 24 bytes of the 32.
  req.hdr.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodySize(type)));
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = seq;
  req.body[0] = family;  // every body starts with its family byte
  if (sendto(s.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0)
    return -1;

  std::vector<char> buf(64 * 1024);
  bool interrupted = false;
  for (;;) {
    ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Neither an empty read nor a timeout can stand for the end of a dump; only NLMSG_DONE
    // completes it.
    if (n == 0) return -1;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      // Checked before the end marker, since that message can carry the flag too. Reading goes on
      // to the end either way.
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return interrupted ? 1 : 0;
      if (h->nlmsg_type == NLMSG_ERROR) return -1;
      // Copied because the next recv overwrites the buffer. After a failure the vector may hold
      // part of a dump.
      messages.emplace_back(reinterpret_cast<const char*>(h), h->nlmsg_len);
    }
  }
}
}  // namespace

bool netlinkDump(uint16_t type, uint8_t family, std::vector<std::string>& messages) {
  static std::atomic<uint32_t> sequence{1};
  for (int attempt = 0; attempt < 4; ++attempt) {
    // dumpOnce only appends, so entries of an interrupted attempt would otherwise show up twice.
    messages.clear();
    int r = dumpOnce(type, family, sequence.fetch_add(1), messages);
    if (r == 0) return true;
    if (r < 0) return false;
  }
  return true;  // still changing: the last, possibly inconsistent, view
}

Attributes::Attributes(const nlmsghdr* msg, std::size_t headerSize, unsigned maxType)
    : m_attrs(maxType + 1, nullptr) {
  // Signed arithmetic lets a message shorter than its headers give a negative length, which leaves
  // every attribute absent.
  int len = static_cast<int>(msg->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(headerSize));
  if (len <= 0) return;
  parse(reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(msg)) +
                                        NLMSG_ALIGN(headerSize)),
        len);
}

Attributes::Attributes(const rtattr* first, int length, unsigned maxType)
    : m_attrs(maxType + 1, nullptr) {
  parse(first, length);
}

void Attributes::parse(const rtattr* a, int len) {
  // RTA_NEXT also lowers len, which RTA_OK checks against the bytes left. Types above maxType are
  // skipped, so attributes of a newer kernel do no harm.
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
    if (a->rta_type < m_attrs.size()) m_attrs[a->rta_type] = a;
}

const void* Attributes::data(unsigned type) const {
  const rtattr* a = get(type);
  return a ? RTA_DATA(a) : nullptr;
}

std::size_t Attributes::size(unsigned type) const {
  const rtattr* a = get(type);
  return a ? RTA_PAYLOAD(a) : 0;
}

std::string Attributes::text(unsigned type) const {
  const char* d = static_cast<const char*>(data(type));
  if (!d) return {};
  // The payload may lack a terminating zero, so the search for one stops at its size.
  return std::string(d, strnlen(d, size(type)));
}

uint32_t Attributes::u32(unsigned type, uint32_t def) const {
  // An absent attribute has size 0 and also ends here, so data() cannot be null below.
  if (size(type) < sizeof(uint32_t)) return def;
  uint32_t v;
  std::memcpy(&v, data(type), sizeof v);
  return v;
}

}  // namespace tarnwick::net::detail
