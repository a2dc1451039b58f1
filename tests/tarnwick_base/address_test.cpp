/*
 * Checks the address value types from their text form to their bytes and back. Tables of inputs go
 * through parse, where a null expected text means the result must be an empty pointer, and the
 * canonical text of the others is compared with toString. Small local buffer types then feed the
 * same classes from raw bytes and collect what they write, to show that the templates need no
 * particular buffer class. The network tests build on parsed addresses and check masking,
 * membership, range ends and classification. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "tarnwick/net/HardwareAddress.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/net/InetNetwork.h"

using namespace tarnwick::net;

// Accepted texts must come back in canonical form: lower case, with the longest run of zero groups
// shortened to "::". With two equally long runs the first is shortened, so 2001:db8:0:0:1:0:0:1
// becomes 2001:db8::1:0:0:1. Rejected rows include blanks, a final newline, an octal-looking 01,
// hexadecimal, a prefix length and host names, so parse must not resolve or trim.
TEST(InetAddress, ParseTable) {
  struct Case {
    const char* text;
    const char* want;  // canonical text, or null for "no address"
    // Some rows use the named constants and others a plain 0 or 1, so the table passes only while
    // IPv4 is 0 and IPv6 is 1. Rows without an address never use this value.
    int family;
  } cases[] = {
      {"192.168.1.7", "192.168.1.7", InetAddress::IPv4},
      {"0.0.0.0", "0.0.0.0", 0},
      {"255.255.255.255", "255.255.255.255", 0},
      {"::", "::", InetAddress::IPv6},
      {"::1", "::1", 1},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 1},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 1},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 1},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 1},
      {"fe80::1%1", "fe80::1", 1},
      {"fe80::1%lo", "fe80::1", 1},
      {"", nullptr, 0},
      {" 1.2.3.4", nullptr, 0},
      {"1.2.3.4 ", nullptr, 0},
      {"1.2.3.4\n", nullptr, 0},
      {"256.1.1.1", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"1.2.3.4.5", nullptr, 0},
      {"01.2.3.4", nullptr, 0},
      {"0x7f.0.0.1", nullptr, 0},
      {"1.2.3.4/24", nullptr, 0},
      {"1::2::3", nullptr, 0},
      {"::g", nullptr, 0},
      {"fe80::1%", nullptr, 0},
      {"fe80::1%no-such-if0", nullptr, 0},
      {"localhost", nullptr, 0},
      {"1111:2222:3333:4444:5555:6666:7777:8888:9999", nullptr, 0},
  };
  for (const auto& c : cases) {
    InetAddressPtr a = InetAddress::parse(c.text);
    // The message calls a->toString(), but gtest evaluates it only after the expectation failed,
    // which means a is not null there.
    if (!c.want) {
      EXPECT_FALSE(a) << "'" << c.text << "' gave " << a->toString();
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->toString(), c.want);
    EXPECT_EQ(a->getFamily(), c.family) << c.text;
    EXPECT_EQ(a->getAddressLength(), c.family == 0 ? 4u : 16u);
  }
  // The scope is no part of the text, as the rows with %1 and %lo show, so it has to be read
  // through Inet6Address. The cast holds because the text is an IPv6 literal.
  auto scoped = InetAddress::parse("fe80::1%7");
  EXPECT_EQ(static_cast<Inet6Address*>(scoped.get())->getScopeId(), 7u);
}

TEST(InetAddress, PredicatesAndOrder) {
  struct Case {
    const char* text;
    bool any, loop, link, site, multi;
  } cases[] = {
      {"0.0.0.0", true, false, false, false, false},     {"::", true, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false},   {"127.9.9.9", false, true, false, false, false},
      {"::1", false, true, false, false, false},         {"169.254.3.4", false, false, true, false, false},
      {"fe80::abcd", false, false, true, false, false},  {"10.1.2.3", false, false, false, true, false},
      {"172.31.0.1", false, false, false, true, false},  {"172.32.0.1", false, false, false, false, false},
      {"192.168.0.1", false, false, false, true, false}, {"fd00::1", false, false, false, true, false},
      {"224.0.0.251", false, false, false, false, true}, {"ff02::fb", false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto a = InetAddress::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->isAnyLocalAddress(), c.any) << c.text;
    EXPECT_EQ(a->isLoopbackAddress(), c.loop) << c.text;
    EXPECT_EQ(a->isLinkLocalAddress(), c.link) << c.text;
    EXPECT_EQ(a->isSiteLocalAddress(), c.site) << c.text;
    EXPECT_EQ(a->isMulticastAddress(), c.multi) << c.text;
  }
  std::set<InetAddressPtr, InetAddress::PtrLess> ordered;
  for (const char* t : {"::1", "192.168.1.8", "10.0.0.1", "192.168.1.7", "0.0.0.0", "10.0.0.1"})
    ordered.insert(InetAddress::parse(t));
  std::vector<std::string> texts;
  for (const auto& a : ordered) texts.push_back(a->toString());
  EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.0", "10.0.0.1", "192.168.1.7", "192.168.1.8", "::1"}));
  EXPECT_TRUE(InetAddress::parse("10.0.0.1")->equals(*InetAddress::parse("10.0.0.1")));
  // The integer holds the first octet in its highest byte: C0 is 192, A8 is 168, then 1 and 7.
  EXPECT_EQ(Inet4Address(0xC0A80107u).toString(), "192.168.1.7");
  EXPECT_EQ(static_cast<Inet4Address&>(*InetAddress::parse("192.168.1.7")).toUInt32(), 0xC0A80107u);
}

namespace {
// A byte sink of the shape the kit's output buffers have.
struct FixedSink {
  // Room for twice the longest address written here (16 bytes). write appends at size without
  // checking, so a test with longer data needs a larger area.
  uint8_t area[32];
  unsigned size = 0;
  void write(const uint8_t* src, unsigned len) {
    for (unsigned i = 0; i < len; ++i) area[size++] = src[i];
  }
};
// A view and a reader of the shape of the kit's rawdata buffers.
struct View {
  // Borrows the bytes and owns nothing, so the array behind it must outlive the view and whatever
  // is read through it.
  View(const void* d, uint32_t n) : data(static_cast<const uint8_t*>(d)), size(n) {}
  const uint8_t* getData() const { return data; }
  uint32_t getSize() const { return size; }
  const uint8_t* data;
  uint32_t size;
};
struct Reader {
  View all;
  uint32_t offset = 0;
  View read(uint32_t n) {
    // The check comes before offset moves, so a read that throws leaves the position where it was.
    if (offset + n > all.size) throw std::out_of_range("short");
    View v(all.data + offset, n);
    offset += n;
    return v;
  }
};
}  // namespace

// Both constructors take their bytes from one reader, so their order matters: the IPv4 address
// uses bytes 0 to 3, the IPv6 address bytes 4 to 19, and offset ends at 20.
TEST(InetAddress, BuiltFromReadersOfBufferShape) {
  const uint8_t bytes[20] = {192, 0, 2, 1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  Reader r{View(bytes, sizeof bytes)};
  InetAddressPtr v4 = new Inet4Address(r);
  InetAddressPtr v6 = new Inet6Address(r);
  EXPECT_EQ(v4->toString(), "192.0.2.1");
  EXPECT_EQ(v6->toString(), "2001:db8::7");
  EXPECT_EQ(r.offset, 20u);
  // Three bytes are one short of an IPv4 address; the reader's exception must pass through the
  // constructor unchanged.
  Reader shortReader{View(bytes, 3)};
  EXPECT_THROW(Inet4Address{shortReader}, std::out_of_range);
}

TEST(InetAddress, BytesRoundTrip) {
  for (const char* t : {"192.0.2.1", "2001:db8::7"}) {
    auto a = InetAddress::parse(t);
    FixedSink sink;
    a->getAddress(sink);
    EXPECT_EQ(sink.size, a->getFamily() == InetAddress::IPv4 ? 4u : 16u);
    auto back = InetAddress::fromBytes(sink.area, sink.size);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(*a));
    // Too small for either family. The result 0 tells the caller that no address was delivered,
    // instead of a cut one.
    uint8_t small[3];
    EXPECT_EQ(a->getAddress(small, sizeof small), 0u);
  }
  // A length other than 4 or 16 names no family, so even zero bytes give no address.
  uint8_t five[5] = {};
  EXPECT_FALSE(InetAddress::fromBytes(five, 5));
}

// Groups may have one or two digits and are written with two. Either ':' or '-' may separate them,
// but not both in one text, and the count is not fixed at six: "aa" is a valid address of one
// byte.
TEST(HardwareAddress, ParseTextAndOrder) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"de:ad:c0:de:ca:fe", "DE:AD:C0:DE:CA:FE"}, {"DE-AD-C0-DE-CA-FE", "DE:AD:C0:DE:CA:FE"},
      {"0:1:2:3:4:5", "00:01:02:03:04:05"},        {"aa", "AA"},
      {"", nullptr}, {"de:ad:c0:de:ca:", nullptr}, {"de:ad-c0", nullptr}, {"dead.beef", nullptr},
      {"123:45", nullptr}, {"gg:00", nullptr},     {":aa", nullptr},
  };
  for (const auto& c : cases) {
    auto h = HardwareAddress::parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(h) << c.text;
      continue;
    }
    ASSERT_TRUE(h) << c.text;
    EXPECT_EQ(h->toString(), c.want);
  }
  // Ordered by bytes; a shorter prefix first; a difference in the last byte counts.
  std::set<HardwareAddress> macs;
  // The set holds values, so the repeated address ending in 55 collapses and four inserts leave
  // three entries.
  for (const char* t : {"00:11:22:33:44:56", "00:11:22:33:44:55", "00:11:22:33:44", "00:11:22:33:44:55"})
    macs.insert(*HardwareAddress::parse(t));
  std::vector<std::string> texts;
  for (const auto& m : macs) texts.push_back(m.toString());
  EXPECT_EQ(texts, (std::vector<std::string>{"00:11:22:33:44", "00:11:22:33:44:55", "00:11:22:33:44:56"}));
  // A default-made address has no bytes at all, yet it counts as zero and prints as empty text.
  EXPECT_TRUE(HardwareAddress().isZero());
  EXPECT_EQ(HardwareAddress().toString(), "");
  uint8_t raw[6] = {0xde, 0xad, 0xc0, 0xde, 0xca, 0xfe};
  EXPECT_TRUE(HardwareAddress(raw, 6).equals(*HardwareAddress::parse("DE:AD:C0:DE:CA:FE")));
  FixedSink sink;
  HardwareAddress(raw, 6).writeTo(sink);
  EXPECT_EQ(sink.size, 6u);
  HardwareAddressPtr mac = new HardwareAddress(View(raw, 6));
  // The view only borrows, so mac stays in scope until v has been read.
  View v = mac->getBytes<View>();
  EXPECT_EQ(v.getSize(), 6u);
  EXPECT_EQ(HardwareAddress(v).toString(), "DE:AD:C0:DE:CA:FE");
  EXPECT_EQ(HardwareAddress().getBytes<View>().getSize(), 0u);
}

// Host bits are cleared on parsing: with /25 the last octet 129 (binary 10000001) keeps only its
// top bit and becomes 128. The prefix must be plain digits within the family's width, 32 or 128; a
// leading zero as in /08 is still decimal.
TEST(InetNetwork, ParseNormalisesAndRejects) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"169.254.0.0/16", "169.254.0.0/16"}, {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"}, {"192.168.1.77/32", "192.168.1.77/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},            {"10.9.0.129/25", "10.9.0.128/25"},
      {"fe80::1/10", "fe80::/10"},            {"2001:db8::1/64", "2001:db8::/64"},
      {"2001:db8::1/128", "2001:db8::1/128"}, {"1.2.3.4/08", "1.0.0.0/8"},
      {"1.2.3.4/33", nullptr}, {"2001:db8::/129", nullptr}, {"1.2.3.4/", nullptr},
      {"1.2.3.4", nullptr},    {"/8", nullptr},             {"1.2.3.4/-1", nullptr},
      {"1.2.3.4/+8", nullptr}, {"1.2.3.4/8 ", nullptr},     {"1.2.3.4/ 8", nullptr},
      {"1.2.3/8", nullptr},    {"1.2.3.4/8/8", nullptr},    {"1.2.3.4/1000", nullptr},
  };
  for (const auto& c : cases) {
    auto n = InetNetwork::parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(n) << c.text;
      continue;
    }
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->toString(), c.want);
  }
  EXPECT_TRUE(InetNetwork::parse("169.254.7.7/16")->equals(*InetNetwork::parse("169.254.0.0/16")));
  EXPECT_FALSE(InetNetwork::parse("169.254.0.0/16")->equals(*InetNetwork::parse("169.254.0.0/17")));
}

TEST(InetNetwork, ContainsBoundsMaskAndKind) {
  auto n = InetNetwork::parse("10.9.0.0/24");
  struct Case {
    const char* address;
    bool in;
  } cases[] = {{"10.9.0.0", true},  {"10.9.0.254", true}, {"10.9.0.255", true},
               {"10.9.1.1", false}, {"10.8.255.255", false}, {"::ffff:10.9.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(n->contains(InetAddress::parse(c.address)), c.in) << c.address;
  // A null address is answered with false, so a failed parse can be passed straight in.
  EXPECT_FALSE(n->contains(InetAddressPtr()));
  // The ends include the network and broadcast addresses: /24 leaves 8 host bits, so the range is
  // .0 to .255.
  EXPECT_EQ(n->front()->toString(), "10.9.0.0");
  EXPECT_EQ(n->back()->toString(), "10.9.0.255");
  EXPECT_EQ(n->getNetmask()->toString(), "255.255.255.0");
  EXPECT_EQ(InetNetwork::parse("2001:db8::/32")->getNetmask()->toString(), "ffff:ffff::");
  EXPECT_TRUE(InetNetwork::parse("0.0.0.0/0")->contains(InetAddress::parse("8.8.8.8")));
  EXPECT_EQ(InetNetwork::prefixLengthOfMask(*InetAddress::parse("255.255.240.0")), 20);
  EXPECT_EQ(InetNetwork::prefixLengthOfMask(*InetAddress::parse("255.0.255.0")), -1);
  EXPECT_EQ(InetNetwork::prefixLengthOfMask(*InetAddress::parse("ffff:ffff:ffff:ffff::")), 64);
  struct KindCase {
    const char* net;
    int kind;
  } kinds[] = {{"192.168.1.0/24", InetNetwork::KIND_PRIVATE}, {"10.0.0.0/8", InetNetwork::KIND_PRIVATE},
               {"10.0.0.0/7", InetNetwork::KIND_PUBLIC},      {"8.8.8.0/24", InetNetwork::KIND_PUBLIC},
               {"169.254.0.0/16", InetNetwork::KIND_LINK_LOCAL}, {"127.0.0.0/8", InetNetwork::KIND_LOOPBACK},
               {"fd12::/64", InetNetwork::KIND_PRIVATE},      {"fe80::/64", InetNetwork::KIND_LINK_LOCAL}};
  for (const auto& k : kinds) EXPECT_EQ(InetNetwork::parse(k.net)->getKind(), k.kind) << k.net;
  // 40 exceeds the 32 bits of IPv4 and gives an empty pointer; a valid length masks the host bits
  // just as parse does.
  EXPECT_FALSE(InetNetwork::create(InetAddress::parse("1.2.3.4"), 40));
  EXPECT_EQ(InetNetwork::create(InetAddress::parse("1.2.3.4"), 16)->toString(), "1.2.0.0/16");
}
