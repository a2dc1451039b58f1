/*
 * Asks a host for its NetBIOS name table and turns the answer into a status record. The messages
 * have the DNS layout, so the DNS name reader steps over names while byte readers take the fixed
 * fields. The parser checks the header, finds the answer record, copies its name entries and the
 * hardware address, and finally derives the computer, domain and user names from the complete
 * table.
 */
#include "tarnwick/discovery/wire/netbios.h"

#include "tarnwick/discovery/wire/dns.h"
#include "tarnwick/discovery/wire/textproto.h"

namespace tarnwick::discovery::wire {
namespace {
constexpr uint16_t kTypeNbstat = 0x0021;
constexpr uint16_t kGroupFlag = 0x8000;
constexpr size_t kEntrySize = 18;

// Prefers the first unique workstation name and falls back to a file server name. The pointer
// refers into s.names, so that vector must not change here.
void deriveFields(NetbiosStatus& s) {
  const NetbiosName* computer = nullptr;
  for (const auto& n : s.names)
    if (!n.group && n.suffix == nbsuffix::Workstation && !n.name.empty()) {
      computer = &n;
      break;
    }
  if (!computer)
    for (const auto& n : s.names)
      if (!n.group && n.suffix == nbsuffix::FileServer && !n.name.empty()) {
        computer = &n;
        break;
      }
  // Must be set before the next loop, which compares messenger names with it: with PC1 as the
  // computer, messenger entries PC1 and OPERATOR give the user OPERATOR.
  if (computer) s.name = computer->name;
  for (const auto& n : s.names) {
    if (n.group && n.suffix == nbsuffix::Workstation && s.domain.empty()) s.domain = n.name;
    if (!n.group && n.suffix == nbsuffix::Messenger && s.user.empty() && !equalsIgnoreCase(n.name, s.name) &&
        !n.name.empty())
      s.user = n.name;
    if (!n.group && n.suffix == nbsuffix::FileServer) s.fileServer = true;
    if (n.group && n.suffix == nbsuffix::DomainControllers) s.domainController = true;
  }
}
}  // namespace

Bytes encodeNetbiosName(const std::string& name, uint8_t suffix, char pad) {
  uint8_t raw[16];
  // Longer names are cut at 15 bytes, because the 16th is the suffix.
  for (size_t i = 0; i < 15; ++i) raw[i] = i < name.size() ? uint8_t(name[i]) : uint8_t(pad);
  raw[15] = suffix;
  Bytes out;
  out.push_back(32);
  for (uint8_t b : raw) {
    // Each byte becomes two letters, high half first: '*' is 0x2A and gives "CK", a zero byte
    // gives "AA". With the length byte and the end byte the result is 34 bytes.
    out.push_back(uint8_t('A' + (b >> 4)));
    out.push_back(uint8_t('A' + (b & 0xF)));
  }
  out.push_back(0);
  return out;
}

Bytes encodeNodeStatusQuery(uint16_t transactionId) {
  Bytes out;
  putU16(out, transactionId);
  putU16(out, 0x0000);  // query, no recursion: node status goes to the host itself
  putU16(out, 1);
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  // The wildcard is padded with zero bytes, not the default blanks.
  const Bytes name = encodeNetbiosName("*", 0x00, '\0');
  out.insert(out.end(), name.begin(), name.end());
  putU16(out, kTypeNbstat);
  putU16(out, kDnsClassIn);
  return out;
}

std::optional<NetbiosStatus> parseNodeStatusResponse(const uint8_t* data, size_t size,
                                                     std::optional<uint16_t> expectedId) {
  ByteReader rd(data, size);
  NetbiosStatus s;
  uint16_t flags, qd, an, ns, ar;
  if (!rd.u16(s.transactionId) || !rd.u16(flags) || !rd.u16(qd) || !rd.u16(an) || !rd.u16(ns) || !rd.u16(ar))
    return std::nullopt;
  if (expectedId && *expectedId != s.transactionId) return std::nullopt;
  if (!(flags & 0x8000) || (flags & 0x7800) || (flags & 0x000F)) return std::nullopt;  // response, query op, no error
  if (an < 1 || qd > 1) return std::nullopt;
  size_t pos = rd.pos();
  if (qd == 1) {
    if (!readDnsName(data, size, pos)) return std::nullopt;
    // Steps over the type and class of an echoed question without a bounds check; the pos > size
    // test below covers it.
    pos += 4;
  }
  if (pos > size || !readDnsName(data, size, pos)) return std::nullopt;
  ByteReader rr(data, size);
  rr.skip(pos);
  uint16_t type, rclass, rdlen;
  uint32_t ttl;
  if (!rr.u16(type) || !rr.u16(rclass) || !rr.u32(ttl) || !rr.u16(rdlen)) return std::nullopt;
  if (type != kTypeNbstat) return std::nullopt;
  ByteReader body;
  if (!rr.sub(rdlen, body)) return std::nullopt;
  uint8_t count;
  // Checking the whole table here (3 names need 54 bytes) is what lets the loop ignore the results
  // of its reads.
  if (!body.u8(count) || body.remaining() < size_t(count) * kEntrySize) return std::nullopt;
  for (unsigned i = 0; i < count; ++i) {
    std::string raw;
    NetbiosName n;
    body.text(15, raw);
    body.u8(n.suffix);
    body.u16(n.flags);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\0')) raw.pop_back();
    n.name = cleanText(raw, 15);
    n.group = n.flags & kGroupFlag;
    s.names.push_back(std::move(n));
  }
  // The address follows the last name entry. An answer that ends before it is still accepted, with
  // mac left unset.
  MacAddress mac;
  if (body.copy(6, mac.data()) && !macIsZero(mac)) s.mac = mac;
  deriveFields(s);
  return s;
}

}  // namespace tarnwick::discovery::wire
