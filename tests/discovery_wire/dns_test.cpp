/*
 * Checks the DNS codec in both directions: queries are encoded and compared byte by byte or parsed
 * again, and hand-built messages are decoded or refused. mdnsAnswer() supplies the well-formed
 * response for the decoding test and for the truncation test. Its compression pointers are
 * absolute offsets into the message, so the order and size of its parts must stay in step with
 * them. The malformed cases break one rule of names, counts or record data at a time.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tarnwick/discovery/wire/dns.h"

using namespace tarnwick::discovery::wire;
using namespace wirefix;

namespace {

// An mDNS answer to "_http._tcp.local PTR?": the instance in the answer, SRV,
// TXT and A in the additional section, every later name compressed.
Bytes mdnsAnswer() {
  // The name is 6 + 5 + 6 + 1 = 18 bytes, and with type and class the question takes 22.
  const Bytes question = cat({dnsName("_http._tcp.local"), be16(12), be16(1)});  // name at offset 12
  const Bytes instance = cat({Bytes{13}, str("Office. Print"), hex("c0 0c")});  // label with a dot, at 12+22+4+12
  // The header's 12, the question's 22 and the 12 bytes of the PTR record before its data (pointer
  // 2, type 2, class 2, TTL 4, length 2) make 46.
  const size_t instanceAt = 12 + question.size() + 12;
  const Bytes ptr = dnsRecord(hex("c0 0c"), 12, 1, 4500, instance);
  // The offset has to stay below 256, because the first pointer byte is a fixed 0xc0. The pointer
  // c0 17 means offset 23, where "local" starts: 12 + 6 + 5.
  const Bytes srv = dnsRecord(Bytes{0xc0, uint8_t(instanceAt)}, 33, 0x8001, 120,
                              cat({be16(0), be16(5), be16(8080), Bytes{4}, str("host"), hex("c0 17")}));  // host.local
  const Bytes txt = dnsRecord(Bytes{0xc0, uint8_t(instanceAt)}, 16, 0x8001, 4500,
                              cat({Bytes{9}, str("txtvers=1"), Bytes{8}, str("paper=A4"), Bytes{4}, str("flag"),
                                   Bytes{0}, Bytes{7}, str("paper=B"), Bytes{3}, str("=x=")}));
  // The owner name mixes both forms, a spelled-out "host" and a pointer to "local".
  const Bytes a = dnsRecord(cat({Bytes{4}, str("host"), hex("c0 17")}), 1, 0x8001, 120, hex("0a 09 00 02"));
  return cat({dnsHeader(0, 0x8400, 1, 1, 0, 3), question, ptr, srv, txt, a});
}

}  // namespace

TEST(DnsCodec, QueriesEncodeAsOnTheWire) {
  // The last argument asks for recursion, which shows up as 0x0100 in the flags.
  const Bytes q = encodeDnsQuery(0xbeef, {{"2.0.9.10.in-addr.arpa", dnstype::PTR, kDnsClassIn}}, true);
  EXPECT_EQ(q, cat({dnsHeader(0xbeef, 0x0100, 1, 0, 0, 0), dnsName("2.0.9.10.in-addr.arpa"), be16(12), be16(1)}));
  const Bytes m = encodeDnsQuery(0, {{"_services._dns-sd._udp.local", dnstype::PTR, kDnsClassIn | kMdnsUnicastBit},
                                     {"host.local", dnstype::ANY, kDnsClassIn}},
                                 false);
  auto parsed = parseDnsMessage(m);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->questions.size(), 2u);
  // Class 1 with the unicast bit 0x8000 on top.
  EXPECT_EQ(parsed->questions[0].qclass, 0x8001);
  EXPECT_EQ(parsed->questions[1].type, dnstype::ANY);
  // Names that DNS can't carry give no query at all.
  EXPECT_TRUE(encodeDnsQuery(1, {{std::string(64, 'a') + ".local", dnstype::A, 1}}, false).empty());
  // Each label of 60 is allowed, but five with their length bytes take 305, above the 255 that a
  // name may have.
  std::string longName;
  for (int i = 0; i < 5; ++i) longName += std::string(60, 'b') + ".";
  EXPECT_TRUE(encodeDnsQuery(1, {{longName, dnstype::A, 1}}, false).empty());
  EXPECT_TRUE(encodeDnsQuery(1, {{"a..b", dnstype::A, 1}}, false).empty());
}

TEST(DnsCodec, MdnsAnswerWithCompressionDecodes) {
  auto m = parseDnsMessage(mdnsAnswer());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->isResponse());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);
  const auto& ptr = m->answers[0];
  // The dot inside the first label is escaped, or it would read as a label boundary; dnsLabels
  // takes the escape away again.
  EXPECT_EQ(ptr.target, "Office\\. Print._http._tcp.local");
  EXPECT_EQ(dnsLabels(ptr.target).front(), "Office. Print");
  const auto& srv = m->additionals[0];
  EXPECT_EQ(srv.name, ptr.target);
  // The class on the wire is 0x8001; the top bit is split off into cacheFlush and leaves class 1.
  EXPECT_TRUE(srv.cacheFlush);
  EXPECT_EQ(srv.rclass, 1);
  EXPECT_EQ(srv.port, 8080);
  EXPECT_EQ(srv.weight, 5);
  EXPECT_EQ(srv.target, "host.local");
  const auto kv = txtKeyValues(m->additionals[1].txt);
  // Of the two "paper" entries the first one counts. "flag" has no "=" and gets an empty value;
  // the empty string and "=x=", which has no key, are dropped.
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"flag", ""}, {"paper", "A4"}, {"txtvers", "1"}}));
  EXPECT_EQ(m->additionals[2].name, "host.local");
  EXPECT_EQ(m->additionals[2].address[0], 10);
  EXPECT_EQ(m->additionals[2].address[3], 2);
}

// Reading must undo appending exactly, escapes included, and leave `pos` just past the name. The
// empty name is the root and has to survive as well.
TEST(DnsCodec, PresentationNamesRoundTripThroughTheWire) {
  for (const std::string n : {"a.b.c", "Office\\. Print._ipp._tcp.local", "back\\\\slash.local", ""}) {
    Bytes b;
    ASSERT_TRUE(appendDnsName(b, n)) << n;
    size_t pos = 0;
    auto back = readDnsName(b.data(), b.size(), pos);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, n);
    EXPECT_EQ(pos, b.size());
  }
  // Case and one trailing dot make no difference.
  EXPECT_TRUE(dnsNameEquals("Host.Local.", "host.local"));
  EXPECT_FALSE(dnsNameEquals("host.local", "host.lan"));
}

// The counts in the header promise five entries and the last one ends with the message, so a cut
// at any point leaves something missing.
TEST(DnsCodec, EveryTruncationIsRefused) {
  const Bytes m = mdnsAnswer();
  for (size_t n = 0; n < m.size(); ++n) EXPECT_FALSE(parseDnsMessage(m.data(), n)) << "length " << n;
}

TEST(DnsCodec, CompressionLoopsAndHostileNamesAreRefused) {
  // Type and class complete a question, so that in those cases the name is what's wrong.
  const Bytes qtail = cat({be16(12), be16(1)});
  // The names start at offset 12, right after the header. In "pointer forward" the target, 14,
  // holds a valid root name, so it is refused for its direction. In "label then pointer back to
  // it" the pointer at 14 leads to 12, and following it would read "a" again without end.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"pointer to itself", cat({dnsHeader(1, 0x8400, 1, 0, 0, 0), hex("c0 0c"), qtail})},
      {"pointer forward", cat({dnsHeader(1, 0x8400, 1, 0, 0, 0), hex("c0 0e 00"), qtail})},
      {"label then pointer back to it", cat({dnsHeader(1, 0x8400, 1, 0, 0, 0), hex("01 61 c0 0c"), qtail})},
      {"two pointers at each other",
       cat({dnsHeader(1, 0x8400, 2, 0, 0, 0), hex("01 61 00"), qtail, hex("c0 15"), qtail, hex("c0 11"), qtail})},
      {"pointer beyond the end", cat({dnsHeader(1, 0x8400, 1, 0, 0, 0), hex("c7 ff"), qtail})},
      {"pointer cut in half", cat({dnsHeader(1, 0x8400, 1, 0, 0, 0), hex("c0")})},
      {"reserved label type", cat({dnsHeader(1, 0x8400, 1, 0, 0, 0), hex("41 61 00"), qtail})},
      {"label beyond the end", cat({dnsHeader(1, 0x8400, 1, 0, 0, 0), hex("3f 61 62")})},
      {"more records than anyone sends", dnsHeader(1, 0x8400, 0, 0xffff, 0, 0)},
      {"A record of 5 bytes", cat({dnsHeader(1, 0x8400, 0, 1, 0, 0), dnsRecord(dnsName("h"), 1, 1, 0, hex("01 02 03 04 05"))})},
      {"rdata length beyond the end", cat({dnsHeader(1, 0x8400, 0, 1, 0, 0), dnsName("h"), be16(1), be16(1), be32(0), be16(200)})},
      {"SRV target beyond its rdata",
       cat({dnsHeader(1, 0x8400, 0, 1, 0, 0), dnsRecord(dnsName("s"), 33, 1, 0, cat({be16(0), be16(0), be16(1), hex("05 61")}))})},
      {"TXT string beyond its rdata", cat({dnsHeader(1, 0x8400, 0, 1, 0, 0), dnsRecord(dnsName("t"), 16, 1, 0, hex("05 61 62"))})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDnsMessage(c.bytes)) << c.what;

  // A name longer than 255 bytes built from a chain of backward pointers.
  Bytes chain = dnsHeader(1, 0x8400, 1, 0, 0, 0);
  // The base name is 1 + 63 + 1 bytes and ends at 77. Each link then adds a label of 64 bytes and
  // a two-byte pointer to the link before it, 66 in total.
  chain.push_back(63);
  chain.insert(chain.end(), 63, 'x');
  chain.push_back(0);
  for (int i = 0; i < 5; ++i) {
    // At size 77 no link exists yet, so the target is the base name at 12; later it is the start
    // of the previous link.
    const size_t prev = chain.size() == 77 ? 12 : chain.size() - 66;
    chain.push_back(63);
    chain.insert(chain.end(), 63, 'y');
    // Later targets exceed 255, so the upper bits go into the first byte: 275 is 0x113 and gives
    // C1 13.
    chain.push_back(uint8_t(0xC0 | prev >> 8));
    chain.push_back(uint8_t(prev));
  }
  // The start of the last link, 341. From there the labels add up to 6 * 64 = 384 bytes, although
  // each pointer goes backward and the chain does end.
  size_t pos = chain.size() - 66;
  EXPECT_FALSE(readDnsName(chain.data(), chain.size(), pos));
}

TEST(DnsCodec, ReverseNames) {
  const uint8_t v4[4] = {192, 168, 1, 7};
  EXPECT_EQ(reverseDnsName(v4, 4), "7.1.168.192.in-addr.arpa");
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 0x1f;
  // Each byte gives two hex digits, the low one first, starting from the last byte: 0x1f becomes
  // "f.1".
  EXPECT_EQ(reverseDnsName(v6, 16), "f.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  // Three bytes are no address of either family, and the result is empty.
  EXPECT_EQ(reverseDnsName(v4, 3), "");
}
