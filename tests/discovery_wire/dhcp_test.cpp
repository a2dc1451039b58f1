/*
 * Checks the DHCPv4 and DHCPv6 parsers against messages assembled byte by byte. discover() and
 * solicit() give one complete client message per version; the tests read facts from them, then cut
 * them short or overwrite single bytes to see them refused. The fixed offsets in the tests depend
 * on the layout and option order of these builders, so a change there moves them. The last test
 * wraps both messages in Ethernet, IP and UDP and goes through parseDhcpFrame instead.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tarnwick/discovery/wire/dhcp.h"

using namespace tarnwick::discovery::wire;
using namespace wirefix;

namespace {

const Bytes kMac = hex("02 aa bb cc dd 01");

// The length is a single byte, so `v` may hold at most 255 bytes; a longer one would wrap.
Bytes option(uint8_t code, const Bytes& v) { return cat({Bytes{code, uint8_t(v.size())}, v}); }

// The fields before the cookie add up to 4 + 4 + 20 + 6 + 10 + 64 + 128 = 236 bytes, so the cookie
// sits at 236 and the options start at 240. `sname` and `file` must be passed at their full 64 and
// 128 bytes, or both offsets shift. The closing 0xff ends the options.
Bytes bootp(const Bytes& options, const Bytes& file = Bytes(128, 0), const Bytes& sname = Bytes(64, 0)) {
  return cat({hex("01 01 06 00"), be32(0x11223344), Bytes(20, 0), kMac, Bytes(10, 0), sname, file, be32(0x63825363),
              options, Bytes{0xff}});
}

// The option order matters: one test expects the codes back in exactly this sequence.
Bytes discover() {
  return bootp(cat({option(53, {1}), option(61, cat({Bytes{1}, kMac})), option(50, hex("0a 09 00 33")),
                    option(12, str("laptop-9")), option(60, str("udhcp 1.35.0")), option(55, hex("01 03 06 0c 0f 1c 2a"))}));
}

// Unlike in version 4, code and length take two bytes each, high byte first.
Bytes option6(uint16_t code, const Bytes& v) { return cat({be16(code), be16(unsigned(v.size())), v}); }

// A 4-byte header, then options 1, 8, 6, 3, 16 and 39. Option 16 carries its number followed by
// strings with their own two-byte lengths; option 39 has a flag byte before the name in DNS wire
// form.
Bytes solicit() {
  return cat({hex("01 0a 0b 0c"), option6(1, cat({be16(1), be16(1), be32(0x2a000000), kMac})), option6(8, be16(0)),
              option6(6, hex("00 17 00 18 00 27")), option6(3, Bytes(12, 0)),
              option6(16, cat({be32(311), be16(8), str("MSFT 5.0"), be16(3), str("xyz")})),
              option6(39, cat({Bytes{0x01}, dnsName("host6.example")}))});
}

}  // namespace

TEST(DhcpCodec, Dhcp4DiscoverGivesClientFacts) {
  const Bytes d = discover();
  auto p = parseDhcp4(d.data(), d.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->op, 1);
  EXPECT_EQ(p->messageType, 1);
  EXPECT_EQ(p->xid, 0x11223344u);
  EXPECT_EQ(macText(p->clientMac), "02:aa:bb:cc:dd:01");
  EXPECT_EQ(p->hostname, "laptop-9");
  EXPECT_EQ(p->vendorClass, "udhcp 1.35.0");
  // The request list is printed in decimal: 0x2a becomes 42.
  EXPECT_EQ(p->parameterText(), "1,3,6,12,15,28,42");
  EXPECT_EQ(p->options, (std::vector<uint8_t>{53, 61, 50, 12, 60, 55}));
  ASSERT_TRUE(p->requestedAddress);
  EXPECT_EQ((*p->requestedAddress)[3], 0x33);
}

TEST(DhcpCodec, Dhcp4SplitOverloadedAndFqdnOptions) {
  // Option 60 split in two (joined), the host name only in option 81 (wire
  // form), the parameter list in the overloaded file field.
  Bytes file = cat({option(55, hex("01 79 03")), Bytes{0xff}});
  // Padded to the full field, since a shorter one would pull the cookie and the options forward.
  file.resize(128, 0);
  // Option 52 with value 1 announces that the file field holds options as well. The name in option
  // 81 follows three leading bytes, which must be skipped.
  const Bytes d = bootp(cat({option(53, {3}), option(52, {1}), option(60, str("vend")), option(60, str("or-x")),
                             option(81, cat({Bytes{0x04, 0, 0}, dnsName("pc.lan")}))}),
                        file);
  auto p = parseDhcp4(d.data(), d.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->vendorClass, "vendor-x");
  EXPECT_EQ(p->hostname, "pc.lan");
  EXPECT_EQ(p->parameterText(), "1,121,3");
}

TEST(DhcpCodec, Dhcp4HostileInputsAreRefused) {
  const Bytes good = discover();
  // Anything below 240 bytes lacks part of the fixed fields or of the cookie.
  for (size_t n = 0; n < 240; ++n) EXPECT_FALSE(parseDhcp4(good.data(), n)) << "length " << n;
  // Cut inside an option: refused; cut between options: what is there is read.
  size_t parsedCuts = 0;
  for (size_t n = 240; n < good.size(); ++n) {
    auto p = parseDhcp4(good.data(), n);
    if (p) {
      // The n-th cut that parses, counted from zero, must show exactly n options.
      EXPECT_EQ(p->options.size(), parsedCuts);
      ++parsedCuts;
    }
  }
  // The last of these cuts drops just the 0xff, so a missing end mark alone is no reason to
  // refuse.
  EXPECT_EQ(parsedCuts, 7u);  // before the first option and after each of the six
  Bytes badCookie = good;
  // The first byte of the cookie.
  badCookie[236] = 0;
  EXPECT_FALSE(parseDhcp4(badCookie.data(), badCookie.size()));
  Bytes token = good;
  token[1] = 6;  // not Ethernet
  EXPECT_FALSE(parseDhcp4(token.data(), token.size()));
  const Bytes overrun = bootp(option(12, str("abc")));
  Bytes lying = overrun;
  // The options start at 240 with the code, so 241 is the length of this first one.
  lying[241] = 250;  // option 12 claims 250 bytes
  EXPECT_FALSE(parseDhcp4(lying.data(), lying.size() - 1));
  // Control bytes in texts are blanked and long texts capped.
  const Bytes dirty = bootp(cat({option(12, str("a\nb\x01")), option(60, Bytes(255, 'v'))}));
  auto p = parseDhcp4(dirty.data(), dirty.size());
  ASSERT_TRUE(p);
  // The newline became a space, while the control byte at the end left nothing behind.
  EXPECT_EQ(p->hostname, "a b");
  // 255 is the most that one option can carry, and it is kept whole.
  EXPECT_EQ(p->vendorClass.size(), 255u);
}

TEST(DhcpCodec, Dhcp6SolicitGivesClientFacts) {
  const Bytes s = solicit();
  auto p = parseDhcp6(s.data(), s.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->messageType, 1);
  EXPECT_EQ(p->transactionId, 0x0a0b0cu);
  EXPECT_EQ(p->optionText(), "1,8,6,3,16,39");
  // Two bytes per entry: 00 17, 00 18 and 00 27 are 23, 24 and 39.
  EXPECT_EQ(p->optionRequestText(), "23,24,39");
  EXPECT_EQ(p->enterpriseNumber, 311u);
  // The two strings of option 16 are joined with a space.
  EXPECT_EQ(p->vendorClass, "MSFT 5.0 xyz");
  EXPECT_EQ(p->hostname, "host6.example");
  ASSERT_TRUE(p->duidMac);
  EXPECT_EQ(macText(*p->duidMac), "02:aa:bb:cc:dd:01");
  // The same message relayed twice.
  Bytes relayed = s;
  // Each round puts a 34-byte relay header in front and the previous message into option 9, so the
  // parser has to descend two levels to reach the client's options.
  for (int i = 0; i < 2; ++i) relayed = cat({Bytes{12, uint8_t(i)}, Bytes(32, 0), option6(9, relayed)});
  auto r = parseDhcp6(relayed.data(), relayed.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hostname, "host6.example");
  // Relays nested beyond any real path are refused.
  Bytes deep = s;
  // Twelve levels are too many where two were accepted; the depth is bounded, so nesting can't
  // drive the descent on without end.
  for (int i = 0; i < 12; ++i) deep = cat({Bytes{12, 0}, Bytes(32, 0), option6(9, deep)});
  EXPECT_FALSE(parseDhcp6(deep.data(), deep.size()));
}

TEST(DhcpCodec, Dhcp6TruncationsAndLiesAreRefused) {
  const Bytes s = solicit();
  // Every cut inside an option is refused; cuts at option ends parse.
  size_t parsedCuts = 0;
  for (size_t n = 0; n < s.size(); ++n)
    if (parseDhcp6(s.data(), n)) ++parsedCuts;
  // The complete message is not among these cuts, hence six and not seven.
  EXPECT_EQ(parsedCuts, 6u);  // after the header and after each of the first five options
  Bytes lying = s;
  // Option 1 starts at 4 with its code, so its length is at 6 and 7; the low byte changes from 14
  // to 255.
  lying[7] = 0xff;  // option 1 claims 255 bytes
  EXPECT_FALSE(parseDhcp6(lying.data(), lying.size()));
  // Two bytes of data can't hold the four-byte number that option 16 begins with.
  const Bytes shortVendor = cat({hex("01 00 00 01"), option6(16, hex("00 00"))});
  EXPECT_FALSE(parseDhcp6(shortVendor.data(), shortVendor.size()));
}

TEST(DhcpCodec, CapturedFramesOfBothVersions) {
  const MacAddress mac{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
  const MacAddress bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t any4[4] = {0, 0, 0, 0}, all4[4] = {255, 255, 255, 255};
  const Bytes f4 = buildUdpFrame(mac, bcast, 4, any4, all4, 68, 67, discover());
  auto c4 = parseDhcpFrame(f4.data(), f4.size());
  ASSERT_TRUE(c4);
  ASSERT_TRUE(c4->v4);
  EXPECT_EQ(c4->frame.srcMac, mac);
  EXPECT_EQ(c4->v4->hostname, "laptop-9");
  // Ethernet padding after the datagram is ignored.
  Bytes padded = f4;
  // The end of the message must come from the lengths in the headers, not from the size of the
  // frame.
  padded.insert(padded.end(), 20, 0);
  EXPECT_TRUE(parseDhcpFrame(padded.data(), padded.size()));

  // Filled in below to fe80::1 and ff02::1:2; the destination MAC is 33:33 followed by the last
  // four bytes of the group.
  uint8_t ll[16] = {0xfe, 0x80}, group[16] = {0xff, 0x02};
  ll[15] = 1;
  group[13] = 1;
  group[15] = 2;
  const Bytes f6 = buildUdpFrame(mac, {0x33, 0x33, 0, 1, 0, 2}, 6, ll, group, 546, 547, solicit());
  auto c6 = parseDhcpFrame(f6.data(), f6.size());
  ASSERT_TRUE(c6);
  ASSERT_TRUE(c6->v6);
  EXPECT_EQ(c6->v6->enterpriseNumber, 311u);

  // Truncated frames, other ports, a fragment: nothing.
  for (size_t n = 0; n < f4.size(); ++n) EXPECT_FALSE(parseDhcpFrame(f4.data(), n)) << "v4 length " << n;
  for (size_t n = 0; n < f6.size(); ++n) EXPECT_FALSE(parseDhcpFrame(f6.data(), n)) << "v6 length " << n;
  // The same datagram to port 53 instead of 67.
  const Bytes other = buildUdpFrame(mac, bcast, 4, any4, all4, 68, 53, discover());
  EXPECT_FALSE(parseDhcpFrame(other.data(), other.size()));
  Bytes frag = f4;
  // Byte 6 of the IP header, which follows 14 bytes of Ethernet.
  frag[14 + 6] = 0x20;  // more fragments
  EXPECT_FALSE(parseDhcpFrame(frag.data(), frag.size()));
  Bytes badUdpLen = f4;
  // The high byte of the UDP length, after 14 bytes of Ethernet and 20 of IP. It now claims at
  // least 65280 bytes, more than the frame has.
  badUdpLen[14 + 20 + 4] = 0xff;
  EXPECT_FALSE(parseDhcpFrame(badUdpLen.data(), badUdpLen.size()));
  // A VLAN tag in front of the IP header is stepped over.
  Bytes tagged(f4.begin(), f4.begin() + 12);
  // The tag goes between the two MAC addresses, 12 bytes together, and the original EtherType.
  tagged = cat({tagged, hex("81 00 00 05"), Bytes(f4.begin() + 12, f4.end())});
  EXPECT_TRUE(parseDhcpFrame(tagged.data(), tagged.size()));
}
