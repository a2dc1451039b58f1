/*
 * Encodes DNS queries, decodes whole DNS messages and converts names between wire form and escaped
 * text. Decoding moves one position through the message: parseDnsMessage hands it to readDnsName
 * and readRecord, which leave it just behind what they read, so the sections have to be read in
 * wire order. Names are read against the full message, because compression pointers count from its
 * first byte. A fault in one question or record makes the whole parse empty.
 */
#include "tarnwick/discovery/wire/dns.h"

#include <cstdio>

#include "tarnwick/discovery/wire/textproto.h"

namespace tarnwick::discovery::wire {
namespace {

constexpr size_t kMaxNameWire = 255;

// An empty out means the first label, which takes no dot before it. Escaping keeps dots inside a
// label apart from separators: the labels "a.b" and "c" become a\.b.c, which dnsLabels splits back
// into the same two.
void appendLabelText(std::string& out, const uint8_t* p, size_t n) {
  if (!out.empty()) out += '.';
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(p[i]);
    if (c == '.' || c == '\\') out += '\\';
    out += c;
  }
}

// On success pos stands behind the record's data. After a false, pos may have moved and r may be
// half filled, so the caller must use neither.
bool readRecord(const uint8_t* msg, size_t size, size_t& pos, DnsRecord& r) {
  auto name = readDnsName(msg, size, pos);
  if (!name) return false;
  r.name = std::move(*name);
  ByteReader rd(msg, size);
  rd.skip(pos);
  uint16_t rclass, rdlen;
  if (!rd.u16(r.type) || !rd.u16(rclass) || !rd.u32(r.ttl) || !rd.u16(rdlen)) return false;
  // The top bit is split off the class: 0x8001 gives cacheFlush true and rclass 1.
  r.cacheFlush = rclass & 0x8000;
  r.rclass = rclass & 0x7FFF;
  const size_t start = rd.pos();
  if (rd.remaining() < rdlen) return false;
  r.rdata.assign(msg + start, msg + start + rdlen);
  const size_t end = start + rdlen;
  // Taken from rdlen and not from the decoded content, so a type without a case below is stepped
  // over with just its raw bytes kept.
  pos = end;
  ByteReader body(msg + start, rdlen);
  switch (r.type) {
    case dnstype::A:
      if (rdlen != 4) return false;
      body.copy(4, r.address.data());
      break;
    case dnstype::AAAA:
      if (rdlen != 16) return false;
      body.copy(16, r.address.data());
      break;
    case dnstype::PTR:
    case dnstype::CNAME: {
      size_t p = start;
      auto t = readDnsName(msg, size, p);
      // The name must fill the data exactly. readDnsName is bounded by the message and not by
      // rdlen, so without this test a name could run on into the next record.
      if (!t || p != end) return false;
      r.target = std::move(*t);
      break;
    }
    case dnstype::SRV: {
      if (!body.u16(r.priority) || !body.u16(r.weight) || !body.u16(r.port)) return false;
      // Priority, weight and port take 2 bytes each, so the target name starts 6 bytes into the
      // data.
      size_t p = start + 6;
      auto t = readDnsName(msg, size, p);
      if (!t || p != end) return false;
      r.target = std::move(*t);
      break;
    }
    case dnstype::TXT:
    case dnstype::HINFO: {
      std::vector<std::string> strings;
      while (!body.atEnd()) {
        uint8_t n;
        std::string s;
        if (!body.u8(n) || !body.text(n, s)) return false;
        strings.push_back(std::move(s));
      }
      if (r.type == dnstype::TXT) {
        r.txt = std::move(strings);
      } else {
        if (strings.size() != 2) return false;
        r.cpu = std::move(strings[0]);
        r.os = std::move(strings[1]);
      }
      break;
    }
    default:
      break;
  }
  return true;
}

}  // namespace

// The pointers lead into this message's own vectors; they are valid only while the message lives
// and its lists are not changed.
std::vector<const DnsRecord*> DnsMessage::allRecords() const {
  std::vector<const DnsRecord*> v;
  for (const auto* list : {&answers, &authorities, &additionals})
    for (const auto& r : *list) v.push_back(&r);
  return v;
}

std::vector<std::string> dnsLabels(std::string_view name) {
  std::vector<std::string> labels;
  std::string cur;
  // Tells whether anything followed the last dot, so "a.b" and "a.b." both give two labels. An
  // empty label in the middle is kept: "a..b" gives "a", "" and "b", which appendDnsName then
  // refuses.
  bool any = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // The character after a backslash is taken literally, so an escaped dot does not split. A
    // backslash at the very end stays in the label.
    if (c == '\\' && i + 1 < name.size()) {
      cur += name[++i];
      any = true;
    } else if (c == '.') {
      labels.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next label is
      // built.
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) labels.push_back(std::move(cur));
  return labels;
}

bool appendDnsName(Bytes& out, std::string_view name) {
  const auto labels = dnsLabels(name);
  // Starts at 1 for the final zero byte: "ab.c" comes to 1 + 3 + 2 = 6. An empty name is written
  // as that zero alone.
  size_t total = 1;
  // Both failure paths cut out back to this length, so a refused name leaves no partial bytes
  // behind.
  const size_t mark = out.size();
  for (const auto& l : labels) {
    if (l.empty() || l.size() > 63) {
      out.resize(mark);
      return false;
    }
    total += l.size() + 1;
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  if (total > kMaxNameWire) {
    out.resize(mark);
    return false;
  }
  return true;
}

Bytes encodeDnsQuery(uint16_t id, const std::vector<DnsQuestion>& questions, bool recursionDesired) {
  Bytes out;
  putU16(out, id);
  putU16(out, recursionDesired ? 0x0100 : 0x0000);
  putU16(out, uint16_t(questions.size()));
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  for (const auto& q : questions) {
    if (!appendDnsName(out, q.name)) return {};
    putU16(out, q.type);
    putU16(out, q.qclass);
  }
  return out;
}

// pos is set behind the final zero of a name without pointers, else behind the first pointer. It
// may have moved even when the result is empty.
std::optional<std::string> readDnsName(const uint8_t* msg, size_t size, size_t& pos) {
  std::string out;
  size_t p = pos;
  size_t wire = 1;  // the final zero byte
  size_t limit = p;  // a pointer must lead before every place already visited
  bool jumped = false;
  int jumps = 0;
  while (true) {
    if (p >= size) return std::nullopt;
    const uint8_t len = msg[p];
    if (len == 0) {
      if (!jumped) pos = p + 1;
      return out;
    }
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= size) return std::nullopt;
      // Six bits of the first byte and all of the second: C0 0C leads to offset 12.
      const size_t target = size_t(len & 0x3F) << 8 | msg[p + 1];
      // For a name at 40 with a pointer at 45 to 12, limit drops from 40 to 12. If the labels from
      // 12 on run forward into that same pointer, its target 12 is no longer below limit and the
      // name is refused instead of looping.
      if (target >= limit || ++jumps > kDnsMaxPointerJumps) return std::nullopt;
      if (!jumped) pos = p + 2;
      jumped = true;
      limit = target;
      p = target;
      continue;
    }
    if (len & 0xC0) return std::nullopt;  // the extended label types are unused
    if (p + 1 + len > size) return std::nullopt;
    // Counts the labels as if uncompressed, so pointers cannot be used to build a name over 255
    // bytes.
    wire += len + 1;
    if (wire > kMaxNameWire) return std::nullopt;
    appendLabelText(out, msg + p + 1, len);
    p += 1 + len;
  }
}

std::optional<DnsMessage> parseDnsMessage(const uint8_t* data, size_t size) {
  ByteReader rd(data, size);
  DnsMessage m;
  uint16_t qd, an, ns, ar;
  if (!rd.u16(m.id) || !rd.u16(m.flags) || !rd.u16(qd) || !rd.u16(an) || !rd.u16(ns) || !rd.u16(ar))
    return std::nullopt;
  // Questions count towards the limit too. Checking before the loops stops a header with huge
  // counts at once.
  if (size_t(qd) + an + ns + ar > kDnsMaxRecords) return std::nullopt;
  size_t pos = rd.pos();
  for (unsigned i = 0; i < qd; ++i) {
    auto name = readDnsName(data, size, pos);
    if (!name) return std::nullopt;
    ByteReader q(data, size);
    q.skip(pos);
    DnsQuestion question;
    question.name = std::move(*name);
    if (!q.u16(question.type) || !q.u16(question.qclass)) return std::nullopt;
    pos = q.pos();
    m.questions.push_back(std::move(question));
  }
  for (auto [count, list] : {std::pair{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}) {
    for (unsigned i = 0; i < count; ++i) {
      DnsRecord r;
      if (!readRecord(data, size, pos, r)) return std::nullopt;
      list->push_back(std::move(r));
    }
  }
  return m;
}

std::map<std::string, std::string> txtKeyValues(const std::vector<std::string>& strings) {
  std::map<std::string, std::string> kv;
  for (const auto& s : strings) {
    if (s.empty() || s[0] == '=') continue;
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c".
    const size_t eq = s.find('=');
    std::string key = eq == std::string::npos ? s : s.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    // emplace leaves an existing key untouched, which is how the first of two wins.
    kv.emplace(std::move(key), std::move(value));
  }
  return kv;
}

std::string reverseDnsName(const uint8_t* a, size_t length) {
  char buf[8];
  std::string s;
  if (length == 4) {
    for (int i = 3; i >= 0; --i) {
      std::snprintf(buf, sizeof buf, "%u.", a[i]);
      s += buf;
    }
    return s + "in-addr.arpa";
  }
  if (length == 16) {
    static const char* hex = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
      // The low nibble comes first: a last byte of 0x1f starts the name with "f.1.".
      s += hex[a[i] & 0xF];
      s += '.';
      s += hex[a[i] >> 4];
      s += '.';
    }
    return s + "ip6.arpa";
  }
  return {};
}

// One final dot is dropped unless a backslash stands before it, so "printer.local." equals
// "printer.local".
bool dnsNameEquals(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    if (!s.empty() && s.back() == '.' && (s.size() < 2 || s[s.size() - 2] != '\\')) s.remove_suffix(1);
    return s;
  };
  return equalsIgnoreCase(trim(a), trim(b));
}

}  // namespace tarnwick::discovery::wire
