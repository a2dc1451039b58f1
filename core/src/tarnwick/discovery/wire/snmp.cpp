/*
 * Encodes and decodes SNMP messages in BER, and on top of that queries the system group and reads
 * its answer. Encoding works from the inside out, since a length precedes its content: values go
 * into bindings, those into the PDU, and that into the message. Decoding goes the other way, with
 * each element handing its content on as a narrower reader, and the first fault drops the whole
 * message. The system functions match a reply to its query by community and request id.
 */
#include "tarnwick/discovery/wire/snmp.h"

namespace tarnwick::discovery::wire {
namespace {

// ---- encoding ----

void putLength(Bytes& out, size_t n) {
  // Below 128 the length is a single byte. Above, a first byte gives the number of length bytes,
  // then they follow with the highest first: 300 becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
    return;
  }
  uint8_t tmp[sizeof(size_t)];
  int k = 0;
  for (size_t v = n; v; v >>= 8) tmp[k++] = uint8_t(v);
  out.push_back(uint8_t(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

// The content must be complete when this is called, as its size is written before it.
void putTlv(Bytes& out, uint8_t tag, const Bytes& content) {
  out.push_back(tag);
  putLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Writes all eight bytes, then drops the redundant leading ones but keeps at least one. 128
// becomes 00 80, because 80 alone would read as -128; -1 becomes FF.
Bytes integerContent(int64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
  // Minimal two's complement: drop a leading byte that only repeats the sign.
  size_t skip = 0;
  while (skip < 7 && ((b[skip] == 0x00 && !(b[skip + 1] & 0x80)) || (b[skip] == 0xFF && (b[skip + 1] & 0x80)))) ++skip;
  return Bytes(b.begin() + long(skip), b.end());
}

Bytes unsignedContent(uint64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  size_t skip = 0;
  while (skip < 7 && b[skip] == 0) ++skip;
  Bytes out(b.begin() + long(skip), b.end());
  // BER integers are signed, so a set top bit needs a zero byte in front: 0xFFFFFFFF takes five
  // bytes, and a full 64-bit counter takes nine.
  if (out[0] & 0x80) out.insert(out.begin(), 0);
  return out;
}

// Seven bits per byte, highest group first, with the top bit set on all but the last: 311 is 2 *
// 128 + 55 and becomes 82 37. Ten bytes hold any 64-bit value.
void putBase128(Bytes& out, uint64_t v) {
  uint8_t tmp[10];
  int k = 0;
  do {
    tmp[k++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v);
  while (k > 1) out.push_back(uint8_t(tmp[--k] | 0x80));
  out.push_back(tmp[0]);
}

// The first two arcs share one number, so 1.3 becomes 43. An OID of fewer than two arcs gives
// empty content, which decodeOid refuses.
Bytes oidContent(const Oid& oid) {
  Bytes b;
  if (oid.size() < 2) return b;
  putBase128(b, uint64_t(oid[0]) * 40 + oid[1]);
  for (size_t i = 2; i < oid.size(); ++i) putBase128(b, oid[i]);
  return b;
}

// The tag alone selects which member is written; the others are ignored.
Bytes valueTlv(const SnmpValue& v) {
  Bytes out;
  switch (v.tag) {
    case ber::Integer:
      putTlv(out, v.tag, integerContent(v.integer));
      break;
    case ber::Counter32:
    case ber::Gauge32:
    case ber::TimeTicks:
    case ber::Counter64:
      putTlv(out, v.tag, unsignedContent(v.unsignedValue));
      break;
    case ber::OctetString:
    case ber::Opaque:
    case ber::IpAddress:
      putTlv(out, v.tag, Bytes(v.octets.begin(), v.octets.end()));
      break;
    case ber::ObjectId:
      putTlv(out, v.tag, oidContent(v.oid));
      break;
    default:  // Null and the exception values carry no content
      putTlv(out, v.tag, {});
      break;
  }
  return out;
}

// ---- decoding ----

bool readTlv(ByteReader& rd, uint8_t& tag, ByteReader& content) {
  uint8_t first;
  if (!rd.u8(tag) || (tag & 0x1F) == 0x1F || !rd.u8(first)) return false;
  size_t len = first;
  if (first & 0x80) {
    const unsigned n = first & 0x7F;
    if (n == 0 || n > 4) return false;  // indefinite form or absurd sizes
    len = 0;
    for (unsigned i = 0; i < n; ++i) {
      uint8_t b;
      if (!rd.u8(b)) return false;
      len = len << 8 | b;
    }
  }
  return rd.sub(len, content);
}

// The element is consumed even when its tag is not the wanted one, so a caller can't retry with
// another tag and has to give up.
bool expectTlv(ByteReader& rd, uint8_t want, ByteReader& content) {
  uint8_t tag;
  return readTlv(rd, tag, content) && tag == want;
}

bool decodeInteger(ByteReader c, int64_t& v) {
  if (c.size() == 0 || c.size() > 8) return false;
  // Starting from all ones extends the sign of a negative value: FF 7F gives -129, where a start
  // from zero would give 65407.
  uint64_t u = (c.data()[0] & 0x80) ? ~uint64_t(0) : 0;
  for (size_t i = 0; i < c.size(); ++i) u = u << 8 | c.data()[i];
  v = int64_t(u);
  return true;
}

bool decodeUnsigned(ByteReader c, uint64_t& v) {
  size_t n = c.size();
  const uint8_t* p = c.data();
  // Nine bytes are allowed only as a zero followed by a full 64-bit value, the form
  // unsignedContent writes.
  if (n == 0 || n > 9 || (n == 9 && p[0] != 0)) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return true;
}

// Appends to oid, so it must be empty on entry.
bool decodeOid(ByteReader c, Oid& oid) {
  if (c.size() == 0) return false;
  uint64_t arc = 0;
  bool first = true;
  for (size_t i = 0; i < c.size(); ++i) {
    const uint8_t b = c.data()[i];
    if (arc == 0 && b == 0x80) return false;  // a padded arc is not valid BER
    arc = arc << 7 | (b & 0x7F);
    // The 80 leaves room for the first number, which holds two arcs: 2.4294967295 is coded as 80 +
    // 4294967295. Testing on every byte also stops arc from overflowing on a long run of
    // continuation bytes.
    if (arc > 0xFFFFFFFFull + 80) return false;
    if (b & 0x80) continue;
    if (first) {
      // Splits the shared first number: 43 is 1.3, and 1079 is 2.999. Only under 2 can the second
      // arc reach 40 or more.
      const uint32_t a = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      oid.push_back(a);
      if (arc - a * 40 > 0xFFFFFFFFull) return false;
      oid.push_back(uint32_t(arc - a * 40));
      first = false;
    } else {
      if (arc > 0xFFFFFFFFull) return false;
      oid.push_back(uint32_t(arc));
    }
    if (oid.size() > kSnmpMaxOidArcs) return false;
    arc = 0;
  }
  return !(c.data()[c.size() - 1] & 0x80);  // the last arc must be complete
}

// A tag not listed here fails, and with it the whole message. An address is kept as its four raw
// bytes, not as text.
bool decodeValue(uint8_t tag, ByteReader c, SnmpValue& v) {
  v.tag = tag;
  switch (tag) {
    case ber::Integer:
      return decodeInteger(c, v.integer);
    case ber::Counter32:
    case ber::Gauge32:
    case ber::TimeTicks:
    case ber::Counter64:
      return decodeUnsigned(c, v.unsignedValue);
    case ber::IpAddress:
      if (c.size() != 4) return false;
      [[fallthrough]];
    case ber::OctetString:
    case ber::Opaque:
      return c.text(c.size(), v.octets);
    case ber::ObjectId:
      return decodeOid(c, v.oid);
    case ber::Null:
    case ber::NoSuchObject:
    case ber::NoSuchInstance:
    case ber::EndOfMibView:
      return c.size() == 0;
    default:
      return false;
  }
}

// 0xA4 is the SNMPv1 trap, whose fields do not follow the request id, error status and error index
// order that parseSnmpMessage reads.
bool isPduTag(uint8_t t) { return t >= ber::GetRequest && t <= ber::Report && t != 0xA4; }

}  // namespace

Bytes encodeSnmpMessage(const SnmpMessage& m) {
  Bytes list;
  for (const auto& b : m.bindings) {
    Bytes vb;
    putTlv(vb, ber::ObjectId, oidContent(b.oid));
    const Bytes val = valueTlv(b.value);
    vb.insert(vb.end(), val.begin(), val.end());
    putTlv(list, ber::Sequence, vb);
  }
  Bytes pdu;
  putTlv(pdu, ber::Integer, integerContent(m.requestId));
  putTlv(pdu, ber::Integer, integerContent(m.errorStatus));
  putTlv(pdu, ber::Integer, integerContent(m.errorIndex));
  putTlv(pdu, ber::Sequence, list);
  Bytes msg;
  putTlv(msg, ber::Integer, integerContent(m.version));
  putTlv(msg, ber::OctetString, Bytes(m.community.begin(), m.community.end()));
  putTlv(msg, m.pduType, pdu);
  Bytes out;
  putTlv(out, ber::Sequence, msg);
  return out;
}

Bytes encodeSnmpGet(std::string_view community, int32_t requestId, const std::vector<Oid>& oids, uint8_t pduType,
                    int64_t version) {
  SnmpMessage m;
  m.version = version;
  m.community = std::string(community);
  m.pduType = pduType;
  m.requestId = requestId;
  // A default SnmpValue is Null, which goes out as 05 00.
  for (const auto& o : oids) m.bindings.push_back({o, SnmpValue{}});
  return encodeSnmpMessage(m);
}

// Each level must be used up exactly: left-over bytes in the message, the PDU or a binding make
// the result empty.
std::optional<SnmpMessage> parseSnmpMessage(const uint8_t* data, size_t size) {
  ByteReader all(data, size), msg, c, pdu, list;
  SnmpMessage m;
  if (!expectTlv(all, ber::Sequence, msg)) return std::nullopt;
  if (!expectTlv(msg, ber::Integer, c) || !decodeInteger(c, m.version)) return std::nullopt;
  if (!expectTlv(msg, ber::OctetString, c)) return std::nullopt;
  c.text(c.size(), m.community);
  if (!readTlv(msg, m.pduType, pdu) || !isPduTag(m.pduType) || !msg.atEnd()) return std::nullopt;
  int64_t id;
  // Decoded as 64 bits first, so that an id outside 32 bits is refused instead of being cut to one
  // that might match.
  if (!expectTlv(pdu, ber::Integer, c) || !decodeInteger(c, id) || id < INT32_MIN || id > INT32_MAX)
    return std::nullopt;
  m.requestId = int32_t(id);
  if (!expectTlv(pdu, ber::Integer, c) || !decodeInteger(c, m.errorStatus)) return std::nullopt;
  if (!expectTlv(pdu, ber::Integer, c) || !decodeInteger(c, m.errorIndex)) return std::nullopt;
  if (!expectTlv(pdu, ber::Sequence, list) || !pdu.atEnd()) return std::nullopt;
  while (!list.atEnd()) {
    if (m.bindings.size() >= kSnmpMaxBindings) return std::nullopt;
    ByteReader vb, oidBytes, valueBytes;
    uint8_t tag;
    SnmpVarBind b;
    if (!expectTlv(list, ber::Sequence, vb)) return std::nullopt;
    if (!expectTlv(vb, ber::ObjectId, oidBytes) || !decodeOid(oidBytes, b.oid)) return std::nullopt;
    if (!readTlv(vb, tag, valueBytes) || !decodeValue(tag, valueBytes, b.value) || !vb.atEnd()) return std::nullopt;
    m.bindings.push_back(std::move(b));
  }
  return m;
}

std::string oidText(const Oid& oid) {
  std::string s;
  for (uint32_t a : oid) {
    if (!s.empty()) s += '.';
    s += std::to_string(a);
  }
  return s;
}

std::optional<Oid> parseOid(std::string_view text) {
  Oid oid;
  uint64_t cur = 0;
  bool digit = false;
  // Runs one step past the text so that its end closes the last arc like a dot. An arc without
  // digits is refused, which covers empty text, "1..3" and a dot at either end.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (!digit || oid.size() >= kSnmpMaxOidArcs) return std::nullopt;
      oid.push_back(uint32_t(cur));
      cur = 0;
      digit = false;
    } else if (text[i] >= '0' && text[i] <= '9') {
      cur = cur * 10 + unsigned(text[i] - '0');
      if (cur > 0xFFFFFFFFull) return std::nullopt;
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // Keeps the first two arcs within what the encoding can tell apart: 1.40 would be coded as 80
  // and read back as 2.0.
  if (oid.size() < 2 || oid[0] > 2 || (oid[0] < 2 && oid[1] >= 40)) return std::nullopt;
  return oid;
}

namespace {
enum SysField : uint32_t { Descr = 1, ObjectIdField = 2, Contact = 4, Name = 5, Location = 6, Services = 7 };
const Oid kSystemPrefix{1, 3, 6, 1, 2, 1, 1};
constexpr size_t kShortTextCap = 255;
constexpr size_t kDescriptionCap = 1024;
}  // namespace

// Built on the first call and then shared, so the reference stays valid. Each entry is the prefix,
// a field number and instance 0, as in 1.3.6.1.2.1.1.5.0.
const std::vector<Oid>& systemGroupOids() {
  static const std::vector<Oid> oids = [] {
    std::vector<Oid> v;
    for (uint32_t f : {ObjectIdField, Name, Descr, Contact, Location, Services}) {
      Oid o = kSystemPrefix;
      o.push_back(f);
      o.push_back(0);
      v.push_back(o);
    }
    return v;
  }();
  return oids;
}

Bytes encodeSystemQuery(std::string_view community, int32_t requestId) {
  return encodeSnmpGet(community, requestId, systemGroupOids());
}

// A reply that passes the header checks gives a result even if none of its bindings match; the
// fields are then empty.
std::optional<SnmpSystemInfo> parseSystemResponse(const uint8_t* data, size_t size, std::string_view community,
                                                  int32_t requestId) {
  auto m = parseSnmpMessage(data, size);
  if (!m || m->version != kSnmpVersion2c || m->pduType != ber::Response || m->requestId != requestId ||
      m->community != community || m->errorStatus != 0)
    return std::nullopt;
  SnmpSystemInfo info;
  for (const auto& b : m->bindings) {
    const auto& o = b.oid;
    // The length test comes first, so that the comparison and the field lookup below stay within
    // the nine arcs.
    if (o.size() != kSystemPrefix.size() + 2 || o.back() != 0 ||
        !std::equal(kSystemPrefix.begin(), kSystemPrefix.end(), o.begin()) || b.value.isException())
      continue;
    const auto& v = b.value;
    const uint32_t field = o[kSystemPrefix.size()];
    if (field == ObjectIdField && v.tag == ber::ObjectId) info.sysObjectId = oidText(v.oid);
    if (field == Services && v.tag == ber::Integer && v.integer >= 0 && v.integer <= 0xFFFFFFFFll)
      info.services = uint32_t(v.integer);
    // What is left is text, so this has to come after the object id and services fields, which
    // have other tags.
    if (v.tag != ber::OctetString) continue;
    const struct {
      uint32_t field;
      std::string SnmpSystemInfo::*member;
      size_t cap;
    } texts[] = {{Descr, &SnmpSystemInfo::description, kDescriptionCap},
                 {Contact, &SnmpSystemInfo::contact, kShortTextCap},
                 {Name, &SnmpSystemInfo::name, kShortTextCap},
                 {Location, &SnmpSystemInfo::location, kShortTextCap}};
    // If a field is repeated, the last binding wins.
    for (const auto& t : texts)
      if (t.field == field) info.*t.member = cleanText(v.octets, t.cap);
  }
  return info;
}

}  // namespace tarnwick::discovery::wire
