// SNMP v2c (RFC 3416) messages in BER (X.690): the GET request of the system
// group and the parsing of responses. Every length read from the wire is checked
// against the bytes that enclose it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/discovery/wire/bytes.h"

namespace tarnwick::discovery::wire {

constexpr uint16_t kSnmpPort = 161;
constexpr int64_t kSnmpVersion2c = 1;

using Oid = std::vector<uint32_t>;

namespace ber {
constexpr uint8_t Integer = 0x02;
constexpr uint8_t OctetString = 0x04;
constexpr uint8_t Null = 0x05;
constexpr uint8_t ObjectId = 0x06;
constexpr uint8_t Sequence = 0x30;
constexpr uint8_t IpAddress = 0x40;
constexpr uint8_t Counter32 = 0x41;
constexpr uint8_t Gauge32 = 0x42;
constexpr uint8_t TimeTicks = 0x43;
constexpr uint8_t Opaque = 0x44;
constexpr uint8_t Counter64 = 0x46;
constexpr uint8_t NoSuchObject = 0x80;
constexpr uint8_t NoSuchInstance = 0x81;
constexpr uint8_t EndOfMibView = 0x82;
constexpr uint8_t GetRequest = 0xA0;
constexpr uint8_t GetNextRequest = 0xA1;
constexpr uint8_t Response = 0xA2;
constexpr uint8_t Report = 0xA8;
}  // namespace ber

struct SnmpValue {
  uint8_t tag = ber::Null;
  int64_t integer = 0;  // Integer
  uint64_t unsignedValue = 0;  // Counter32, Gauge32, TimeTicks, Counter64
  std::string octets;  // OctetString, Opaque, IpAddress (4 bytes)
  Oid oid;  // ObjectId
  // noSuchObject, noSuchInstance, endOfMibView: the agent has no such value.
  bool isException() const { return tag >= ber::NoSuchObject && tag <= ber::EndOfMibView; }
};

struct SnmpVarBind {
  Oid oid;
  SnmpValue value;
};

struct SnmpMessage {
  int64_t version = 0;
  std::string community;
  uint8_t pduType = 0;
  int32_t requestId = 0;
  int64_t errorStatus = 0;
  int64_t errorIndex = 0;
  std::vector<SnmpVarBind> bindings;
};

// Limits applied while decoding.
constexpr size_t kSnmpMaxBindings = 64;
constexpr size_t kSnmpMaxOidArcs = 128;

// A GET (or GETNEXT with pduType) request with a null value for every OID.
Bytes encodeSnmpGet(std::string_view community, int32_t requestId, const std::vector<Oid>& oids,
                    uint8_t pduType = ber::GetRequest, int64_t version = kSnmpVersion2c);
// A message in full (used for requests and, by tests, for responses).
Bytes encodeSnmpMessage(const SnmpMessage& m);

std::optional<SnmpMessage> parseSnmpMessage(const uint8_t* data, size_t size);

// "1.3.6.1.2.1.1.5.0"; parseOid is its inverse (empty on a malformed text).
std::string oidText(const Oid& oid);
std::optional<Oid> parseOid(std::string_view text);

// The system group: sysDescr, sysObjectID, sysContact, sysName, sysLocation and
// sysServices, instance 0.
struct SnmpSystemInfo {
  std::string sysObjectId;  // dotted text
  std::string name, description, contact, location;
  std::optional<uint32_t> services;
};
const std::vector<Oid>& systemGroupOids();
Bytes encodeSystemQuery(std::string_view community, int32_t requestId);
// Accepts only a v2c Response with the same community and request id and no
// error status; values are matched by OID, absent ones stay empty.
std::optional<SnmpSystemInfo> parseSystemResponse(const uint8_t* data, size_t size, std::string_view community,
                                                  int32_t requestId);

}  // namespace tarnwick::discovery::wire
