// NetBIOS node status (RFC 1001/1002, UDP port 137): the query for a host's
// name table and the parsing of its answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/discovery/wire/bytes.h"

namespace tarnwick::discovery::wire {

constexpr uint16_t kNetbiosNamePort = 137;

struct NetbiosName {
  std::string name;  // up to 15 characters, trailing blanks removed
  uint8_t suffix = 0;  // the 16th byte: the service type
  bool group = false;
  uint16_t flags = 0;  // the raw name flags
};

// Well-known suffixes used to read a name table.
namespace nbsuffix {
constexpr uint8_t Workstation = 0x00;
constexpr uint8_t Messenger = 0x03;
constexpr uint8_t FileServer = 0x20;
constexpr uint8_t DomainControllers = 0x1C;  // a group name
}  // namespace nbsuffix

struct NetbiosStatus {
  uint16_t transactionId = 0;
  std::vector<NetbiosName> names;
  std::optional<MacAddress> mac;  // absent when not sent or all zero
  // Read from the name table:
  std::string name;  // the computer name
  std::string domain;  // workgroup or domain
  std::string user;  // a messenger name other than the computer's
  bool fileServer = false;
  bool domainController = false;
};

// The 50-byte node status request for the wildcard name "*".
Bytes encodeNodeStatusQuery(uint16_t transactionId);

// Parses a node status response; when expectedId is given the transaction ids
// must match. Empty on any fault.
std::optional<NetbiosStatus> parseNodeStatusResponse(const uint8_t* data, size_t size,
                                                     std::optional<uint16_t> expectedId = std::nullopt);

// Encodes a 16-byte NetBIOS name (name padded with blanks, then suffix) in the
// first-level form of RFC 1001 (32 letters); used by the query and by tests.
Bytes encodeNetbiosName(const std::string& name, uint8_t suffix, char pad = ' ');

}  // namespace tarnwick::discovery::wire
