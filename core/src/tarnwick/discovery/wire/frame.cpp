/*
 * Takes a captured Ethernet frame apart down to its transport payload, and builds UDP frames in
 * the opposite direction. Parsing narrows the view step by step: link header and tags, then the IP
 * header checked against the captured size, then a shared transport step that fills in ports and
 * payload. The payload is not copied, so a result holds only while the frame buffer lives.
 * Building prepares the UDP part first, because the IPv6 checksum covers it.
 */
#include "tarnwick/discovery/wire/frame.h"

namespace tarnwick::discovery::wire {
namespace {
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;

// Needs p.protocol set and body cut to the IP payload, since a TCP payload is whatever follows the
// header. For UDP the length field decides instead, and bytes beyond it are dropped.
bool transport(FramePacket& p, ByteReader body) {
  if (p.protocol == kIpProtoUdp) {
    uint16_t len, sum;
    if (!body.u16(p.srcPort) || !body.u16(p.dstPort) || !body.u16(len) || !body.u16(sum)) return false;
    if (len < 8 || size_t(len) > body.size()) return false;
    p.payload = body.data() + 8;
    p.payloadSize = len - 8u;
    return true;
  }
  if (p.protocol == kIpProtoTcp) {
    uint32_t seq, ack;
    uint8_t off;
    if (!body.u16(p.srcPort) || !body.u16(p.dstPort) || !body.u32(seq) || !body.u32(ack) || !body.u8(off))
      return false;
    // The high four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, 0x80 gives 32, so 12
    // bytes of options are stepped over.
    const size_t hdr = size_t(off >> 4) * 4;
    if (hdr < 20 || hdr > body.size()) return false;
    p.payload = body.data() + hdr;
    p.payloadSize = body.size() - hdr;
    return true;
  }
  return false;
}

uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i] << 8 | p[i + 1]);
  // An odd last byte is the high half of a word padded with zero, so in a chained sum only the
  // last block may have an odd length.
  if (n & 1) acc += uint32_t(p[n - 1] << 8);
  return acc;
}
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(~acc);
}
}  // namespace

std::optional<FramePacket> parseEthernetFrame(const uint8_t* frame, size_t size) {
  ByteReader rd(frame, size);
  FramePacket p;
  uint16_t etherType;
  if (!rd.copy(6, p.dstMac.data()) || !rd.copy(6, p.srcMac.data()) || !rd.u16(etherType)) return std::nullopt;
  // A third tag leaves a tag type in etherType, which matches neither IP version and ends in the
  // empty return.
  for (int tags = 0; (etherType == kEtherVlan || etherType == kEtherQinQ) && tags < 2; ++tags) {
    uint16_t tci;
    if (!rd.u16(tci) || !rd.u16(etherType)) return std::nullopt;
  }
  if (etherType == kEtherIpv4) {
    uint8_t vihl, tos, ttl, proto;
    uint16_t total, ident, frag, csum;
    const size_t start = rd.pos();
    if (!rd.u8(vihl) || !rd.u8(tos) || !rd.u16(total) || !rd.u16(ident) || !rd.u16(frag) || !rd.u8(ttl) ||
        !rd.u8(proto) || !rd.u16(csum) || !rd.copy(4, p.srcIp.data()) || !rd.copy(4, p.dstIp.data()))
      return std::nullopt;
    const size_t ihl = size_t(vihl & 0xF) * 4;
    // The total length, not the captured size, bounds the packet. With 46 bytes captured after the
    // link header and total 33, the body is 33 - 20 = 13 bytes and 13 bytes of padding are
    // ignored.
    if ((vihl >> 4) != 4 || ihl < 20 || total < ihl || size_t(total) > size - start) return std::nullopt;
    // The mask leaves out the don't-fragment bit 0x4000, so packets carrying it pass.
    if (frag & 0x3FFF) return std::nullopt;  // a fragment: more follow, or this is not the first
    p.ipVersion = 4;
    p.protocol = proto;
    if (!transport(p, ByteReader(frame + start + ihl, total - ihl))) return std::nullopt;
    return p;
  }
  if (etherType == kEtherIpv6) {
    uint32_t vtf;
    uint16_t payloadLen;
    uint8_t next, hop;
    if (!rd.u32(vtf) || !rd.u16(payloadLen) || !rd.u8(next) || !rd.u8(hop) || !rd.copy(16, p.srcIp.data()) ||
        !rd.copy(16, p.dstIp.data()))
      return std::nullopt;
    if ((vtf >> 28) != 6) return std::nullopt;
    ByteReader body;
    if (!rd.sub(payloadLen, body)) return std::nullopt;
    // Hop-by-hop (0), routing (43), destination options (60): skip; a fragment
    // header (44) or anything else ends the walk.
    for (int n = 0; n < 8 && (next == 0 || next == 43 || next == 60); ++n) {
      // The length octet counts 8-byte units after the first 8 bytes, two of which are already
      // read: 0 skips 6 bytes, 1 skips 14.
      uint8_t nh, len;
      if (!body.u8(nh) || !body.u8(len) || !body.skip(size_t(len) * 8 + 6)) return std::nullopt;
      next = nh;
    }
    p.ipVersion = 6;
    p.protocol = next;
    if (!transport(p, ByteReader(body.here(), body.remaining()))) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

Bytes buildUdpFrame(const MacAddress& src, const MacAddress& dst, int ipVersion, const uint8_t* srcIp,
                    const uint8_t* dstIp, uint16_t srcPort, uint16_t dstPort, const Bytes& payload) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  const uint16_t udpLen = uint16_t(8 + payload.size());
  Bytes udp;
  putU16(udp, srcPort);
  putU16(udp, dstPort);
  putU16(udp, udpLen);
  putU16(udp, 0);
  udp.insert(udp.end(), payload.begin(), payload.end());
  if (ipVersion == 4) {
    putU16(f, kEtherIpv4);
    Bytes ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, kIpProtoUdp, 0, 0};
    ip[2] = uint8_t((20 + udpLen) >> 8);
    ip[3] = uint8_t(20 + udpLen);
    ip.insert(ip.end(), srcIp, srcIp + 4);
    ip.insert(ip.end(), dstIp, dstIp + 4);
    // Must be summed while bytes 10 and 11 are still zero, and after both addresses are in.
    const uint16_t c = fold(sum16(ip.data(), ip.size()));
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
    f.insert(f.end(), ip.begin(), ip.end());
  } else {
    putU16(f, kEtherIpv6);
    Bytes ip = {0x60, 0, 0, 0};
    putU16(ip, udpLen);
    ip.push_back(kIpProtoUdp);
    ip.push_back(1);
    ip.insert(ip.end(), srcIp, srcIp + 16);
    ip.insert(ip.end(), dstIp, dstIp + 16);
    uint32_t acc = sum16(srcIp, 16);
    acc = sum16(dstIp, 16, acc);
    // Completes the IPv6 pseudo-header: both addresses, the UDP length and the protocol number.
    acc += udpLen + kIpProtoUdp;
    uint16_t c = fold(sum16(udp.data(), udp.size(), acc));
    // Zero on the wire would mean no checksum; 0xFFFF is its equal in ones' complement.
    if (c == 0) c = 0xFFFF;
    udp[6] = uint8_t(c >> 8);
    udp[7] = uint8_t(c);
    f.insert(f.end(), ip.begin(), ip.end());
  }
  f.insert(f.end(), udp.begin(), udp.end());
  return f;
}

}  // namespace tarnwick::discovery::wire
