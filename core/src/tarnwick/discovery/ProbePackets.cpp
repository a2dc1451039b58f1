/*
 * Builds ARP and ICMP echo requests byte by byte and checks the answers to them. Fields go through
 * the big-endian put and get helpers, so neither the host's byte order nor the alignment of a
 * buffer matters. The echo builder and parser must derive the second payload word by the same
 * formula, or genuine replies are rejected.
 */
#include "tarnwick/discovery/ProbePackets.h"

#include <cstring>

namespace tarnwick::discovery::probe {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The upper half is widened before the shift, as a promoted 16-bit value shifted by 16 could reach
// the sign bit of int.
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

}  // namespace

void buildArpRequest(uint8_t out[ARP_FRAME_SIZE], const uint8_t senderMac[MAC_LENGTH],
                     uint32_t senderIp, uint32_t targetIp) {
  std::memset(out, 0xFF, MAC_LENGTH);  // broadcast destination
  std::memcpy(out + 6, senderMac, MAC_LENGTH);
  put16(out + 12, ETHER_TYPE_ARP);
  uint8_t* arp = out + ETHERNET_HEADER_SIZE;
  put16(arp, 1);         // hardware: Ethernet
  put16(arp + 2, 0x0800);  // protocol: IPv4
  arp[4] = MAC_LENGTH;
  arp[5] = 4;
  put16(arp + 6, ARP_REQUEST);
  std::memcpy(arp + 8, senderMac, MAC_LENGTH);
  put32(arp + 14, senderIp);
  // The target's hardware address is what the request asks for, so it is sent as zeros.
  std::memset(arp + 18, 0, MAC_LENGTH);
  put32(arp + 24, targetIp);
}

bool parseArpFrame(const uint8_t* frame, std::size_t length, ArpSighting& out) {
  // Longer frames pass, since short Ethernet frames arrive padded. Nothing is written to out until
  // the checks have passed.
  if (!frame || length < ARP_FRAME_SIZE) return false;
  if (get16(frame + 12) != ETHER_TYPE_ARP) return false;
  const uint8_t* arp = frame + ETHERNET_HEADER_SIZE;
  if (get16(arp) != 1 || get16(arp + 2) != 0x0800 || arp[4] != MAC_LENGTH || arp[5] != 4)
    return false;
  const uint16_t op = get16(arp + 6);
  if (op != ARP_REQUEST && op != ARP_REPLY) return false;
  out.operation = op;
  std::memcpy(out.senderMac, arp + 8, MAC_LENGTH);
  out.senderIp = get32(arp + 14);
  out.targetIp = get32(arp + 24);
  return true;
}

// Adds big-endian 16-bit words, folds the carries back in and inverts. The bytes FF FF 00 02 sum
// to 0x10001, fold to 0x0002 and give 0xFFFD. An odd last byte counts as the high half of a word.
uint16_t internetChecksum(const uint8_t* data, std::size_t length) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += get16(data + i);
  if (length & 1) sum += uint32_t(data[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

void buildEchoRequest(uint8_t out[ECHO_SIZE], uint16_t id, uint16_t sequence, uint64_t token) {
  out[0] = ICMP_ECHO_REQUEST;
  out[1] = 0;
  // The checksum covers its own field, which must be zero while the sum is taken; the real value
  // is stored last.
  put16(out + 2, 0);
  put16(out + 4, id);
  put16(out + 6, sequence);
  put64(out + 8, token);
  // The sequence again, mixed with the token: a reply must echo both.
  put64(out + 16, token ^ (uint64_t(sequence) * 0x9E3779B97F4A7C15ull));
  put16(out + 2, internetChecksum(out, ECHO_SIZE));
}

bool parseEchoReply(const uint8_t* data, std::size_t length, bool withIpHeader, int id,
                    uint64_t token) {
  if (!data) return false;
  if (withIpHeader) {
    if (length < 20 || (data[0] >> 4) != 4) return false;
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with options. The
    // bounds check that follows keeps the subtraction from length from wrapping.
    const std::size_t ihl = std::size_t(data[0] & 0x0F) * 4;
    if (ihl < 20 || length < ihl) return false;
    data += ihl;
    length -= ihl;
  }
  if (length < ECHO_SIZE || data[0] != ICMP_ECHO_REPLY || data[1] != 0) return false;
  if (id >= 0 && get16(data + 4) != uint16_t(id)) return false;
  // The sequence is not matched against an expected number; it only has to agree with the second
  // payload word.
  const uint16_t sequence = get16(data + 6);
  return get64(data + 8) == token &&
         get64(data + 16) == (token ^ (uint64_t(sequence) * 0x9E3779B97F4A7C15ull));
}

}  // namespace tarnwick::discovery::probe
