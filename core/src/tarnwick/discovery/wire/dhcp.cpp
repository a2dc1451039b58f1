/*
 * Turns a captured frame into the fields of one DHCPv4 or DHCPv6 message. parseDhcpFrame picks the
 * parser by IP version and port pair, and a message that the parser refuses makes the whole result
 * empty. The v4 path first gathers raw option bytes in a map, since one option may be spread over
 * several pieces and areas, and decodes them only afterwards. The v6 path decodes options as it
 * meets them and calls itself to get through relay wrappers.
 */
#include "tarnwick/discovery/wire/dhcp.h"

#include <map>


namespace tarnwick::discovery::wire {
namespace {
// Offsets within this part: 28 the client's hardware address, 44 sname (64 bytes), 108 file (128
// bytes). The cookie follows at 236.
constexpr size_t kBootpFixed = 236;
constexpr uint32_t kMagicCookie = 0x63825363;
constexpr size_t kTextCap = 255;
// Relays at depths 0 to 7 are opened and the message inside the eighth is read at depth 8; a ninth
// relay is refused. This bounds the recursion of parseDhcp6At.
constexpr int kMaxRelayDepth = 8;

// Walks the options of one area; options seen go into opts (joined by code) and
// their order into order. False on a truncated option.
bool readOptionArea(ByteReader rd, std::map<uint8_t, Bytes>& opts, std::vector<uint8_t>& order) {
  while (!rd.atEnd()) {
    uint8_t code, len;
    rd.u8(code);
    // Pad and End are single bytes without a length, so both are handled before a length is read.
    if (code == dhcpopt::Pad) continue;
    if (code == dhcpopt::End) return true;
    if (!rd.u8(len) || rd.remaining() < len) return false;
    // The map is shared by the areas, so a piece in file or sname continues a value begun in the
    // main area. Only the first piece puts the code into order.
    auto [it, fresh] = opts.try_emplace(code);
    if (fresh) order.push_back(code);
    // The size is checked before the append, so 4095 bytes plus a piece of 255 still give 4350. A
    // piece left out is skipped all the same, which keeps the reader on the next option.
    if (it->second.size() < 4096) it->second.insert(it->second.end(), rd.here(), rd.here() + len);
    rd.skip(len);
  }
  return true;  // an area without an End option is accepted as it is
}

// Domain name in DNS wire form without compression (DHCPv4 option 81 with the
// E flag, DHCPv6 option 39), as dotted text; a partial name has no final zero.
std::string wireNameText(ByteReader rd) {
  std::string out;
  while (!rd.atEnd()) {
    uint8_t len;
    rd.u8(len);
    // A byte above 63 is no plain label length (compression pointers start at 0xC0), so reading
    // stops and the labels found so far are kept.
    if (len == 0 || len > 63) break;
    std::string label;
    if (!rd.text(len, label)) break;
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

std::string asText(const Bytes& b) { return cleanText(std::string(b.begin(), b.end()), kTextCap); }

}  // namespace

std::optional<Dhcp4Packet> parseDhcp4(const uint8_t* data, size_t size) {
  ByteReader rd(data, size);
  Dhcp4Packet p;
  uint8_t htype, hlen, hops;
  uint32_t cookie;
  if (!rd.u8(p.op) || !rd.u8(htype) || !rd.u8(hlen) || !rd.u8(hops) || !rd.u32(p.xid)) return std::nullopt;
  if ((p.op != 1 && p.op != 2) || htype != 1 || hlen != 6) return std::nullopt;
  rd.skip(20);  // secs, flags, ciaddr, yiaddr, siaddr, giaddr
  if (!rd.copy(6, p.clientMac.data())) return std::nullopt;
  // Has to come before the next line, whose two readers cover the bytes up to data + 236.
  if (size < kBootpFixed + 4) return std::nullopt;
  ByteReader sname(data + 44, 64), file(data + 108, 128);
  rd = ByteReader(data + kBootpFixed, size - kBootpFixed);
  if (!rd.u32(cookie) || cookie != kMagicCookie) return std::nullopt;
  std::map<uint8_t, Bytes> opts;
  if (!readOptionArea(ByteReader(rd.here(), rd.remaining()), opts, p.options)) return std::nullopt;
  // This option decides whether the other two areas hold options at all, so the main area must be
  // read first. A value of 3 reads both, file before sname, and split values are joined in that
  // order.
  if (auto ov = opts.find(dhcpopt::Overload); ov != opts.end() && ov->second.size() == 1) {
    const uint8_t v = ov->second[0];
    if ((v & 1) && !readOptionArea(file, opts, p.options)) return std::nullopt;
    if ((v & 2) && !readOptionArea(sname, opts, p.options)) return std::nullopt;
  }
  // Null means the option was absent; one sent with length 0 gives a pointer to an empty value.
  auto get = [&](uint8_t code) -> const Bytes* {
    auto it = opts.find(code);
    return it == opts.end() ? nullptr : &it->second;
  };
  if (const Bytes* b = get(dhcpopt::MessageType); b && b->size() == 1) p.messageType = (*b)[0];
  if (const Bytes* b = get(dhcpopt::ParameterRequest)) p.parameterRequest = *b;
  if (const Bytes* b = get(dhcpopt::VendorClass)) p.vendorClass = asText(*b);
  if (const Bytes* b = get(dhcpopt::HostName)) p.hostname = asText(*b);
  // Used only when option 12 left no text. More than 3 bytes are needed so that at least one byte
  // of name follows the fixed part.
  if (const Bytes* b = get(dhcpopt::ClientFqdn); b && p.hostname.empty() && b->size() > 3) {
    // flags, two obsolete rcode bytes, then the name: wire form when E (0x04) is set
    ByteReader name(b->data() + 3, b->size() - 3);
    p.hostname = ((*b)[0] & 0x04) ? cleanText(wireNameText(name), kTextCap)
                                   : cleanText(std::string(b->begin() + 3, b->end()), kTextCap);
  }
  if (const Bytes* b = get(dhcpopt::RequestedAddress); b && b->size() == 4)
    p.requestedAddress = std::array<uint8_t, 4>{(*b)[0], (*b)[1], (*b)[2], (*b)[3]};
  return p;
}

namespace {
std::optional<Dhcp6Packet> parseDhcp6At(const uint8_t* data, size_t size, int depth) {
  ByteReader rd(data, size);
  Dhcp6Packet p;
  if (!rd.u8(p.messageType)) return std::nullopt;
  if (p.messageType == 12 || p.messageType == 13) {  // relay-forward / relay-reply
    uint8_t hops;
    // The hop count and two 16-byte addresses (link and peer) stand before a relay's options.
    if (depth >= kMaxRelayDepth || !rd.u8(hops) || !rd.skip(32)) return std::nullopt;
    while (!rd.atEnd()) {
      uint16_t code, len;
      ByteReader body;
      if (!rd.u16(code) || !rd.u16(len) || !rd.sub(len, body)) return std::nullopt;
      // The first option 9 decides: its result is returned even when empty, and the wrapper's own
      // options never reach it.
      if (code == dhcp6opt::RelayMessage) return parseDhcp6At(body.data(), body.size(), depth + 1);
    }
    return std::nullopt;
  }
  if (p.messageType == 0) return std::nullopt;
  uint8_t t[3];
  if (!rd.copy(3, t)) return std::nullopt;
  p.transactionId = uint32_t(t[0]) << 16 | uint32_t(t[1]) << 8 | t[2];
  uint32_t vendorOptsEnterprise = 0;
  while (!rd.atEnd()) {
    uint16_t code, len;
    ByteReader body;
    if (!rd.u16(code) || !rd.u16(len) || !rd.sub(len, body)) return std::nullopt;
    // The cap limits only this list; options past the 256th are still decoded.
    if (p.options.size() < 256) p.options.push_back(code);
    switch (code) {
      case dhcp6opt::ClientId:
        p.clientDuid.assign(body.data(), body.data() + body.size());
        {
          uint16_t type, hw;
          if (body.u16(type) && body.u16(hw) && hw == 1) {
            if (type == 1) body.skip(4);  // DUID-LLT carries a time before the address
            MacAddress mac;
            // A DUID-LLT must have 2 + 2 + 4 + 6 = 14 bytes and a DUID-LL 2 + 2 + 6 = 10.
            // Otherwise duidMac stays unset, while clientDuid keeps the raw bytes.
            if ((type == 1 || type == 3) && body.remaining() == 6 && body.copy(6, mac.data())) p.duidMac = mac;
          }
        }
        break;
      case dhcp6opt::OptionRequest: {
        uint16_t o;
        while (body.u16(o))
          if (p.optionRequest.size() < 256) p.optionRequest.push_back(o);
        break;
      }
      case dhcp6opt::VendorClass: {
        uint32_t en;
        // A missing enterprise number refuses the whole message, whereas a truncated item below
        // only ends the list.
        if (!body.u32(en)) return std::nullopt;
        p.enterpriseNumber = en;
        std::string text;
        uint16_t n;
        std::string item;
        while (body.u16(n) && body.text(n, item)) {
          if (!text.empty()) text += ' ';
          text += item;
        }
        p.vendorClass = cleanText(text, kTextCap);
        break;
      }
      case dhcp6opt::VendorOpts:
        // Kept aside because option 17 may come before option 16, whose number has precedence; the
        // choice is made after the loop.
        body.u32(vendorOptsEnterprise);
        break;
      case dhcp6opt::ClientFqdn:
        if (body.skip(1)) p.hostname = cleanText(wireNameText(ByteReader(body.here(), body.remaining())), kTextCap);
        break;
      default:
        break;
    }
  }
  if (p.enterpriseNumber == 0) p.enterpriseNumber = vendorOptsEnterprise;
  return p;
}
}  // namespace

std::optional<Dhcp6Packet> parseDhcp6(const uint8_t* data, size_t size) { return parseDhcp6At(data, size, 0); }

std::optional<CapturedDhcp> parseDhcpFrame(const uint8_t* frame, size_t size) {
  auto f = parseEthernetFrame(frame, size);
  if (!f || f->protocol != kIpProtoUdp) return std::nullopt;
  CapturedDhcp c{*f, std::nullopt, std::nullopt};
  // Matches both directions. For IPv6, 547 to 547 is accepted as well, the pair used between
  // relays and servers.
  auto between = [&](uint16_t a, uint16_t b) {
    return (f->srcPort == a && f->dstPort == b) || (f->srcPort == b && f->dstPort == a);
  };
  if (f->ipVersion == 4 && between(kDhcpClientPort, kDhcpServerPort)) {
    c.v4 = parseDhcp4(f->payload, f->payloadSize);
    if (!c.v4) return std::nullopt;
  } else if (f->ipVersion == 6 && (between(kDhcp6ClientPort, kDhcp6ServerPort) ||
                                   (f->srcPort == kDhcp6ServerPort && f->dstPort == kDhcp6ServerPort))) {
    c.v6 = parseDhcp6(f->payload, f->payloadSize);
    if (!c.v6) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return c;
}

}  // namespace tarnwick::discovery::wire
