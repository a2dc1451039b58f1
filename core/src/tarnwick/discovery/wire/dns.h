// DNS message codec for unicast reverse lookups and multicast DNS (RFC 1035,
// RFC 6762, RFC 6763). Names are kept in presentation form: labels joined by
// dots, a dot or backslash inside a label escaped with a backslash, so service
// instance names such as "Office Printer. 2nd floor" survive a round trip.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/discovery/wire/bytes.h"

namespace tarnwick::discovery::wire {

namespace dnstype {
constexpr uint16_t A = 1;
constexpr uint16_t CNAME = 5;
constexpr uint16_t PTR = 12;
constexpr uint16_t HINFO = 13;
constexpr uint16_t TXT = 16;
constexpr uint16_t AAAA = 28;
constexpr uint16_t SRV = 33;
constexpr uint16_t NSEC = 47;
constexpr uint16_t ANY = 255;
}  // namespace dnstype

constexpr uint16_t kDnsClassIn = 1;
// mDNS: top bit of a question's class asks for a unicast reply; of a record's
// class it marks the record as replacing cached ones.
constexpr uint16_t kMdnsUnicastBit = 0x8000;

struct DnsQuestion {
  std::string name;
  uint16_t type = dnstype::A;
  uint16_t qclass = kDnsClassIn;  // may carry kMdnsUnicastBit
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = 0;  // without the cache-flush bit
  bool cacheFlush = false;
  uint32_t ttl = 0;
  Bytes rdata;  // as received (names inside may be compressed)
  // Decoded according to the type; left empty for other types.
  std::string target;  // PTR, CNAME, SRV
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;  // TXT character strings
  std::array<uint8_t, 16> address{};  // A: first 4 bytes, AAAA: all 16
  std::string cpu, os;  // HINFO
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool isResponse() const { return flags & 0x8000; }
  unsigned rcode() const { return flags & 0x000F; }
  // Answers, authorities and additionals in that order.
  std::vector<const DnsRecord*> allRecords() const;
};

// Limits applied while parsing: a name has at most 255 bytes on the wire, and
// a message at most this many records and compression jumps per name.
constexpr size_t kDnsMaxRecords = 512;
constexpr int kDnsMaxPointerJumps = 64;

// A query message. Returns an empty vector when a name can't be encoded
// (a label longer than 63 bytes, a name over 255 bytes).
Bytes encodeDnsQuery(uint16_t id, const std::vector<DnsQuestion>& questions, bool recursionDesired);

// Appends a name in wire form (no compression). False when it can't be encoded.
bool appendDnsName(Bytes& out, std::string_view name);

// Reads a possibly compressed name at *pos of the whole message; *pos moves past
// the name's bytes in place. Pointers must lead strictly backwards, so every
// chain ends; empty optional on any fault.
std::optional<std::string> readDnsName(const uint8_t* msg, size_t size, size_t& pos);

std::optional<DnsMessage> parseDnsMessage(const uint8_t* data, size_t size);
inline std::optional<DnsMessage> parseDnsMessage(const Bytes& b) { return parseDnsMessage(b.data(), b.size()); }

// TXT strings as key/value pairs in key order. "key=value"; "key" alone has an
// empty value; an empty string or one that starts with '=' is skipped; for a key
// given twice the first wins (RFC 6763, 6.4).
std::map<std::string, std::string> txtKeyValues(const std::vector<std::string>& strings);

// "7.1.168.192.in-addr.arpa" for 4 bytes, nibble form under "ip6.arpa" for 16
// bytes; empty for other lengths.
std::string reverseDnsName(const uint8_t* address, size_t length);

// The labels of a presentation-form name, escapes resolved.
std::vector<std::string> dnsLabels(std::string_view name);

// Equality of names as DNS sees it (ASCII case folded).
bool dnsNameEquals(std::string_view a, std::string_view b);

}  // namespace tarnwick::discovery::wire
