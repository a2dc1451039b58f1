// Captured Ethernet frames down to their UDP or TCP payload: Ethernet II with an
// optional 802.1Q tag, IPv4 (options, no fragments) or IPv6 (with the common
// extension headers), then UDP or TCP. Used by the passive listeners.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "tarnwick/discovery/wire/bytes.h"

namespace tarnwick::discovery::wire {

constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;

struct FramePacket {
  MacAddress srcMac{}, dstMac{};
  int ipVersion = 0;  // 4 or 6
  std::array<uint8_t, 16> srcIp{}, dstIp{};  // IPv4: the first 4 bytes
  uint8_t protocol = 0;  // kIpProtoUdp or kIpProtoTcp
  uint16_t srcPort = 0, dstPort = 0;
  const uint8_t* payload = nullptr;  // points into the frame
  size_t payloadSize = 0;
};

// Empty for anything but a complete, unfragmented UDP or TCP packet over IPv4 or
// IPv6 in an Ethernet frame. The UDP length and the IP lengths must fit in the
// captured bytes (trailing Ethernet padding is cut off).
std::optional<FramePacket> parseEthernetFrame(const uint8_t* frame, size_t size);

// Builds a frame for tests and packet responders: Ethernet, IPv4 or IPv6, UDP,
// with valid IPv4 header checksum (the UDP checksum is left zero on IPv4 and
// computed on IPv6, where it is mandatory).
Bytes buildUdpFrame(const MacAddress& src, const MacAddress& dst, int ipVersion, const uint8_t* srcIp,
                    const uint8_t* dstIp, uint16_t srcPort, uint16_t dstPort, const Bytes& payload);

}  // namespace tarnwick::discovery::wire
