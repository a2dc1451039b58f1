/*
 * Checks the SNMP codec in both directions: encoders against exact bytes, and parsers against
 * messages put together by hand. The helpers build those messages from the inside out, from OID to
 * binding to PDU to whole message, and take raw contents so that a test can spoil one part while
 * the rest stays well formed. parseSnmpMessage is tested for the encoding itself,
 * parseSystemResponse for whether an answer belongs to the query and how its bindings become named
 * fields. Each test builds its own input, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tarnwick/discovery/wire/snmp.h"

using namespace tarnwick::discovery::wire;
using namespace wirefix;

namespace {

const Bytes kSysPrefix = hex("2b 06 01 02 01 01");  // 1.3.6.1.2.1.1

// The OID of one system object's single instance, so sysOid(5) is 1.3.6.1.2.1.1.5.0. The field
// goes in as one byte, which holds for arcs below 128.
Bytes sysOid(uint8_t field) { return cat({kSysPrefix, Bytes{field, 0}}); }
// `value` must be a complete element with its own tag and length, such as 05 00 for null.
Bytes varbind(const Bytes& oid, const Bytes& value) { return tlv(0x30, cat({tlv(0x06, oid), value})); }
// `reqId` is the bare content of the integer, which lets a test pass an empty or overlong one,
// while `errStatus` is a complete element. `binds` is any number of bindings joined together.
Bytes message(uint8_t pdu, const Bytes& reqId, const std::string& community, const Bytes& binds,
              const Bytes& errStatus = hex("02 01 00")) {
  // The inner parts are wrapped first, because each enclosing length counts the finished bytes
  // within it.
  const Bytes p = cat({tlv(0x02, reqId), errStatus, hex("02 01 00"), tlv(0x30, binds)});
  return tlv(0x30, cat({hex("02 01 01"), tlv(0x04, str(community)), tlv(pdu, p)}));
}

// An agent's answer to the system group query, request id 0x1234.
Bytes goodResponse() {
  return message(0xA2, hex("12 34"), "public",
                 cat({varbind(sysOid(2), tlv(0x06, hex("2b 06 01 04 01 bf 08 03 02 0a"))),  // 1.3.6.1.4.1.8072.3.2.10
                      varbind(sysOid(5), tlv(0x04, str("router-7"))),
                      varbind(sysOid(1), tlv(0x04, str("Linux router 6.1\r\n"))),
                      varbind(sysOid(4), tlv(0x04, str("ops@example.net"))),
                      varbind(sysOid(6), tlv(0x04, str("rack 3"))),
                      varbind(sysOid(7), tlv(0x02, hex("48")))}));
}

}  // namespace

TEST(SnmpCodec, GetRequestMatchesTheKnownEncoding) {
  // GET sysDescr.0, community "public", request id 1: the textbook bytes.
  const Bytes want = hex("30 26 02 01 01 04 06 70 75 62 6c 69 63 a0 19 02 01 01 02 01 00 02 01 00 30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00");
  EXPECT_EQ(encodeSnmpGet("public", 1, {*parseOid("1.3.6.1.2.1.1.1.0")}), want);
  // The system query asks for the six objects, and long lengths take the long form.
  const Bytes q = encodeSystemQuery(std::string(200, 'c'), -2);
  auto m = parseSnmpMessage(q.data(), q.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(q[1], 0x82);
  EXPECT_EQ(m->requestId, -2);
  EXPECT_EQ(m->pduType, ber::GetRequest);
  ASSERT_EQ(m->bindings.size(), 6u);
  EXPECT_EQ(oidText(m->bindings[0].oid), "1.3.6.1.2.1.1.2.0");
  EXPECT_EQ(oidText(m->bindings[5].oid), "1.3.6.1.2.1.1.7.0");
}

TEST(SnmpCodec, SystemResponseFillsEveryField) {
  const Bytes r = goodResponse();
  auto info = parseSystemResponse(r.data(), r.size(), "public", 0x1234);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sysObjectId, "1.3.6.1.4.1.8072.3.2.10");
  EXPECT_EQ(info->name, "router-7");
  // The agent sent this text with a trailing CR LF, which the parser is expected to strip.
  EXPECT_EQ(info->description, "Linux router 6.1");
  EXPECT_EQ(info->contact, "ops@example.net");
  EXPECT_EQ(info->location, "rack 3");
  ASSERT_TRUE(info->services);
  EXPECT_EQ(*info->services, 72u);
}

// Each case changes one thing about an answer that would otherwise be taken, so a refusal points
// at that check alone.
TEST(SnmpCodec, AnswersThatAreNotOursAreRefused) {
  const Bytes r = goodResponse();
  EXPECT_FALSE(parseSystemResponse(r.data(), r.size(), "public", 0x1235)) << "other request id";
  EXPECT_FALSE(parseSystemResponse(r.data(), r.size(), "private", 0x1234)) << "other community";
  const Bytes get = message(0xA0, hex("12 34"), "public", varbind(sysOid(5), hex("05 00")));
  EXPECT_FALSE(parseSystemResponse(get.data(), get.size(), "public", 0x1234)) << "a request, not a response";
  const Bytes err = message(0xA2, hex("12 34"), "public", varbind(sysOid(5), hex("05 00")), hex("02 01 05"));
  EXPECT_FALSE(parseSystemResponse(err.data(), err.size(), "public", 0x1234)) << "error status";
}

// Tags 80, 81 and 82 are the SNMPv2 exceptions, standing in place of a value. They must not spoil
// the whole answer: the contact, placed between them, is still read, and services stays unset
// rather than becoming 0.
TEST(SnmpCodec, ExceptionValuesLeaveFieldsEmpty) {
  const Bytes r = message(0xA2, hex("01"), "public",
                          cat({varbind(sysOid(5), hex("80 00")), varbind(sysOid(6), hex("81 00")),
                               varbind(sysOid(4), tlv(0x04, str("x"))), varbind(sysOid(7), hex("82 00"))}));
  auto info = parseSystemResponse(r.data(), r.size(), "public", 1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "");
  EXPECT_EQ(info->location, "");
  EXPECT_EQ(info->contact, "x");
  EXPECT_FALSE(info->services);
}

TEST(SnmpCodec, ValuesOfEveryTypeDecode) {
  // The request id ff is one byte with its sign bit set, hence -1. The unsigned values start with
  // 00 for the opposite reason: without it, their top bit would read as a minus sign. In the OID,
  // 88 37 is 8 * 128 + 55 = 1079, which is 2 * 40 + 999.
  const Bytes r = message(
      0xA2, hex("ff"), "c",
      cat({varbind(hex("2b 06 01"), tlv(0x02, hex("ff 7f"))),  // -129
           varbind(hex("2b 06 02"), tlv(0x41, hex("00 ff ff ff ff"))),
           varbind(hex("2b 06 03"), tlv(0x46, hex("00 ff ff ff ff ff ff ff ff"))),
           varbind(hex("2b 06 04"), tlv(0x40, hex("0a 00 00 01"))), varbind(hex("2b 06 05"), tlv(0x43, hex("01 00"))),
           varbind(hex("2b 06 06"), tlv(0x06, hex("88 37 01"))),  // 2.999.1
           varbind(hex("2b 06 07"), hex("05 00"))}));
  auto m = parseSnmpMessage(r.data(), r.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->requestId, -1);
  ASSERT_EQ(m->bindings.size(), 7u);
  EXPECT_EQ(m->bindings[0].value.integer, -129);
  EXPECT_EQ(m->bindings[1].value.unsignedValue, 0xFFFFFFFFu);
  EXPECT_EQ(m->bindings[2].value.unsignedValue, ~uint64_t(0));
  // The explicit length keeps the two zero bytes of the address in the expected string.
  EXPECT_EQ(m->bindings[3].value.octets, std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(m->bindings[4].value.unsignedValue, 256u);
  EXPECT_EQ(oidText(m->bindings[5].value.oid), "2.999.1");
  EXPECT_EQ(m->bindings[6].value.tag, ber::Null);
  // Encoding what was decoded gives the same bytes back.
  EXPECT_EQ(encodeSnmpMessage(*m), r);
}

// Every proper prefix is tried, from the empty one to one byte short; the outer length then
// promises more than is there.
TEST(SnmpCodec, EveryTruncationIsRefused) {
  const Bytes r = goodResponse();
  for (size_t n = 0; n < r.size(); ++n) EXPECT_FALSE(parseSnmpMessage(r.data(), n)) << "length " << n;
}

TEST(SnmpCodec, HostileEncodingsAreRefused) {
  const Bytes okBind = varbind(sysOid(5), tlv(0x04, str("a")));
  // The five length bytes spell 3, which matches the content, so the form of the length is what is
  // refused. The large request id and the large OID arc are both exactly 2^32, one above the
  // limit.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"length beyond the datagram", hex("30 84 7f ff ff ff 02 01 01")},
      {"five length bytes", hex("30 85 00 00 00 00 03 02 01 01")},
      {"indefinite length", hex("30 80 02 01 01 00 00")},
      {"high tag number", hex("3f 81 01 00")},
      {"inner length beyond the outer", tlv(0x30, hex("02 05 01"))},
      {"integer of nine bytes", message(0xA2, hex("01 02 03 04 05 06 07 08 09"), "c", okBind)},
      {"empty integer", message(0xA2, {}, "c", okBind)},
      {"request id beyond 32 bits", message(0xA2, hex("01 00 00 00 00"), "c", okBind)},
      {"OID arc beyond 32 bits", message(0xA2, hex("01"), "c", varbind(hex("2b 90 80 80 80 00"), hex("05 00")))},
      {"OID ends inside an arc", message(0xA2, hex("01"), "c", varbind(hex("2b 86"), hex("05 00")))},
      {"OID arc padded", message(0xA2, hex("01"), "c", varbind(hex("2b 80 01"), hex("05 00")))},
      {"null with content", message(0xA2, hex("01"), "c", varbind(sysOid(5), hex("05 01 00")))},
      {"IpAddress of 3 bytes", message(0xA2, hex("01"), "c", varbind(sysOid(5), hex("40 03 01 02 03")))},
      {"unknown value tag", message(0xA2, hex("01"), "c", varbind(sysOid(5), hex("47 00")))},
      {"bytes after the value", message(0xA2, hex("01"), "c", tlv(0x30, cat({tlv(0x06, sysOid(5)), hex("05 00 05 00")})))},
      {"not a PDU tag", message(0xA4, hex("01"), "c", okBind)},
      {"varbind not a sequence", message(0xA2, hex("01"), "c", tlv(0x31, cat({tlv(0x06, sysOid(5)), hex("05 00")})))},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseSnmpMessage(c.bytes.data(), c.bytes.size())) << c.what;
  // Too many bindings for one message.
  Bytes many;
  // Each binding is valid by itself and takes 15 bytes, so the 65 of them make 975 bytes of
  // well-formed list.
  for (int i = 0; i < 65; ++i) many = cat({many, okBind});
  const Bytes big = message(0xA2, hex("01"), "c", many);
  EXPECT_FALSE(parseSnmpMessage(big.data(), big.size()));
}

TEST(SnmpCodec, OidTextRoundTrips) {
  // These sit at the edges: the smallest OID, the largest 32-bit arc, and 39, the largest second
  // arc allowed under 1.
  for (const char* t : {"1.3.6.1.2.1.1.5.0", "0.0", "2.999.4294967295", "1.39.1"}) {
    auto o = parseOid(t);
    ASSERT_TRUE(o) << t;
    EXPECT_EQ(oidText(*o), t);
    const Bytes q = encodeSnmpGet("c", 1, {*o});
    auto m = parseSnmpMessage(q.data(), q.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(oidText(m->bindings[0].oid), t);
  }
  // The first two arcs share one number, 40 * first + second. A lone arc therefore cannot be
  // encoded, and 1.40 would give 80, the same as 2.0.
  for (const char* bad : {"", "1", "1..2", "3.1", "1.40", "1.3.x", "1.4294967296"}) EXPECT_FALSE(parseOid(bad)) << bad;
}
