// DHCPv4 (RFC 2131/2132) and DHCPv6 (RFC 8415) messages as seen by a passive
// listener: who the client is and what it tells about itself.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/discovery/wire/bytes.h"
#include "tarnwick/discovery/wire/frame.h"

namespace tarnwick::discovery::wire {

constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
constexpr uint16_t kDhcp6ClientPort = 546;
constexpr uint16_t kDhcp6ServerPort = 547;

namespace dhcpopt {
constexpr uint8_t Pad = 0, HostName = 12, RequestedAddress = 50, Overload = 52, MessageType = 53,
                  ParameterRequest = 55, VendorClass = 60, ClientId = 61, ClientFqdn = 81, End = 255;
}
namespace dhcp6opt {
constexpr uint16_t ClientId = 1, OptionRequest = 6, RelayMessage = 9, VendorClass = 16, VendorOpts = 17,
                   ClientFqdn = 39;
}

struct Dhcp4Packet {
  uint8_t op = 0;  // 1 request, 2 reply
  uint8_t messageType = 0;  // option 53; 0 when absent (plain BOOTP)
  uint32_t xid = 0;
  MacAddress clientMac{};  // chaddr, Ethernet hardware type only
  std::vector<uint8_t> options;  // option codes in the order they appear
  std::vector<uint8_t> parameterRequest;  // option 55
  std::string vendorClass;  // option 60
  std::string hostname;  // option 12, or the name of option 81
  std::optional<std::array<uint8_t, 4>> requestedAddress;  // option 50

  std::string parameterText() const { return joinNumbers(parameterRequest); }
};

// Empty unless a BOOTP message with an Ethernet hardware address (htype 1, hlen
// 6) and the DHCP magic cookie. Options split over several instances are
// joined (RFC 3396); the file and sname fields are read when option 52 says so.
std::optional<Dhcp4Packet> parseDhcp4(const uint8_t* data, size_t size);

struct Dhcp6Packet {
  uint8_t messageType = 0;  // of the innermost message when relayed
  uint32_t transactionId = 0;  // 24 bits
  std::vector<uint16_t> options;  // codes in order of appearance
  std::vector<uint16_t> optionRequest;  // option 6
  uint32_t enterpriseNumber = 0;  // option 16, else option 17
  std::string vendorClass;  // option 16's data items joined by blanks
  std::string hostname;  // option 39, in dotted form
  Bytes clientDuid;  // option 1
  std::optional<MacAddress> duidMac;  // from a DUID-LLT or DUID-LL over Ethernet

  std::string optionText() const { return joinNumbers(options); }
  std::string optionRequestText() const { return joinNumbers(optionRequest); }
};

// Empty on a malformed message. Relay-forward and relay-reply messages are
// opened (through option 9, at most a few levels) and the client's message is
// reported.
std::optional<Dhcp6Packet> parseDhcp6(const uint8_t* data, size_t size);

// A DHCP message seen in a captured frame.
struct CapturedDhcp {
  FramePacket frame;
  std::optional<Dhcp4Packet> v4;
  std::optional<Dhcp6Packet> v6;
};
// Empty unless the frame is UDP between the DHCP ports of either version and
// the message parses.
std::optional<CapturedDhcp> parseDhcpFrame(const uint8_t* frame, size_t size);

}  // namespace tarnwick::discovery::wire
