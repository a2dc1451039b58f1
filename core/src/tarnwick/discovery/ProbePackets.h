// The probes the network scanner sends and the answers it reads: Ethernet
// frames carrying ARP for IPv4, and ICMP echo messages. Pure byte work, kept
// apart from the sockets so that malformed input can be tested on its own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarnwick::discovery::probe {

constexpr std::size_t MAC_LENGTH = 6;
constexpr std::size_t ETHERNET_HEADER_SIZE = 14;
constexpr std::size_t ARP_PACKET_SIZE = 28;
constexpr std::size_t ARP_FRAME_SIZE = ETHERNET_HEADER_SIZE + ARP_PACKET_SIZE;
constexpr uint16_t ETHER_TYPE_ARP = 0x0806;
constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

// A "who has target? tell sender" request in a broadcast Ethernet frame.
// Addresses are IPv4 in host order.
void buildArpRequest(uint8_t out[ARP_FRAME_SIZE], const uint8_t senderMac[MAC_LENGTH],
                     uint32_t senderIp, uint32_t targetIp);

// What one ARP packet tells about its sender.
struct ArpSighting {
  uint16_t operation = 0;  // ARP_REQUEST or ARP_REPLY
  uint32_t senderIp = 0;   // host order; 0 for an address probe (RFC 5227)
  uint8_t senderMac[MAC_LENGTH] = {};
  uint32_t targetIp = 0;
};

// Reads an Ethernet frame; false for anything but an Ethernet/IPv4 ARP request
// or reply of full length.
bool parseArpFrame(const uint8_t* frame, std::size_t length, ArpSighting& out);

constexpr std::size_t ECHO_SIZE = 8 + 16;  // header, then token and sequence check
constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;

// RFC 1071 checksum over the bytes.
uint16_t internetChecksum(const uint8_t* data, std::size_t length);

// An echo request whose payload carries the scanner's token, so that replies to
// other programs' pings are told apart from its own.
void buildEchoRequest(uint8_t out[ECHO_SIZE], uint16_t id, uint16_t sequence, uint64_t token);

// Reads an echo reply; `withIpHeader` when the data starts with the IPv4 header
// (raw sockets). True when it is a reply carrying `token`; the identifier is
// checked only when `id` is not negative (ping sockets rewrite it).
bool parseEchoReply(const uint8_t* data, std::size_t length, bool withIpHeader, int id,
                    uint64_t token);

}  // namespace tarnwick::discovery::probe
