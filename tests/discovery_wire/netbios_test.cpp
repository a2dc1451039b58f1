/*
 * Checks the NetBIOS node status query and the parsing of its answer on packets built in memory,
 * without a socket. statusAnswer() turns a list of Entry values and a block of statistics bytes
 * into a complete answer, and the parsing tests each vary one part of it: the names, the
 * statistics, the transaction id, the length or a single byte. The adapter address is expected
 * from the first six statistics bytes.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tarnwick/discovery/wire/netbios.h"

using namespace tarnwick::discovery::wire;
using namespace wirefix;

namespace {

struct Entry {
  const char* name;
  uint8_t suffix;
  bool group;
};

// First-level encoding of "*" followed by 15 zero bytes: "CK" then 30 'A'.
Bytes wildcardName() { return cat({Bytes{32}, str("CK"), str(std::string(30, 'A')), Bytes{0}}); }

// The record data is one count byte, 18 bytes for each entry and then the statistics. Two entries
// with kStats give 1 + 36 + 46 = 83 bytes, and the record length is taken from the finished data,
// so it fits whatever was passed.
Bytes statusAnswer(uint16_t id, const std::vector<Entry>& entries, const Bytes& stats) {
  Bytes rdata{uint8_t(entries.size())};
  for (const auto& e : entries) {
    std::string n = e.name;
    // Pads with blanks, or cuts, to 15 characters; the suffix is the 16th byte of the name.
    n.resize(15, ' ');
    rdata = cat({rdata, str(n), Bytes{e.suffix}, be16(e.group ? 0x8400 : 0x0400)});
  }
  rdata = cat({rdata, stats});
  return cat({dnsHeader(id, 0x8400, 0, 1, 0, 0), wildcardName(), be16(0x21), be16(1), be32(0),
              be16(unsigned(rdata.size())), rdata});
}

const Bytes kStats = cat({hex("00 1b 21 3a 4f 5e"), Bytes(40, 0)});

}  // namespace

TEST(NetbiosCodec, QueryIsTheWildcardNodeStatusRequest) {
  const Bytes q = encodeNodeStatusQuery(0x4711);
  EXPECT_EQ(q, cat({dnsHeader(0x4711, 0, 1, 0, 0, 0), wildcardName(), be16(0x21), be16(1)}));
  // 12 bytes of header, 34 of encoded name, 2 of type and 2 of class.
  EXPECT_EQ(q.size(), 50u);
}

TEST(NetbiosCodec, NameTableGivesNameDomainUserAndRoles) {
  // The same name may stand under several suffixes. PC-7 appears under 0x03 as well but isn't the
  // user, because it is the machine's own name; ALICE is. NAS has no 0x00 entry, so its name comes
  // from 0x20.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char *name, *domain, *user;
    bool fileServer, dc;
  } cases[] = {
      {"workstation with a logged-on user",
       {{"PC-7", 0x00, false}, {"PC-7", 0x03, false}, {"OFFICE", 0x00, true}, {"ALICE", 0x03, false}},
       "PC-7", "OFFICE", "ALICE", false, false},
      {"file server and domain controller",
       {{"DC1", 0x00, false}, {"CORP", 0x00, true}, {"CORP", 0x1c, true}, {"DC1", 0x20, false}, {"CORP", 0x1b, false}},
       "DC1", "CORP", "", true, true},
      {"only a server name", {{"NAS", 0x20, false}, {"NAS", 0x03, false}}, "NAS", "", "", true, false},
      {"group names only", {{"WORKGROUP", 0x00, true}, {"WORKGROUP", 0x1e, true}}, "", "WORKGROUP", "", false, false},
  };
  for (const auto& c : cases) {
    const Bytes a = statusAnswer(9, c.entries, kStats);
    auto s = parseNodeStatusResponse(a.data(), a.size(), 9);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->names.size(), c.entries.size()) << c.what;
    EXPECT_EQ(s->name, c.name) << c.what;
    EXPECT_EQ(s->domain, c.domain) << c.what;
    EXPECT_EQ(s->user, c.user) << c.what;
    EXPECT_EQ(s->fileServer, c.fileServer) << c.what;
    EXPECT_EQ(s->domainController, c.dc) << c.what;
    ASSERT_TRUE(s->mac) << c.what;
    EXPECT_EQ(macText(*s->mac), "00:1b:21:3a:4f:5e");
  }
}

TEST(NetbiosCodec, MissingOrZeroMacIsAbsent) {
  const std::vector<Entry> e{{"HOST", 0, false}};
  // No statistics, an all-zero address, and half an address. The record length matches each time,
  // so the names must still be read.
  for (const Bytes& stats : {Bytes{}, Bytes(46, 0), hex("00 11 22")}) {
    const Bytes a = statusAnswer(1, e, stats);
    auto s = parseNodeStatusResponse(a.data(), a.size());
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->mac);
    EXPECT_EQ(s->name, "HOST");
  }
}

TEST(NetbiosCodec, WrongOrBrokenAnswersAreRefused) {
  const Bytes good = statusAnswer(7, {{"HOST", 0, false}, {"WG", 0, true}}, kStats);
  EXPECT_FALSE(parseNodeStatusResponse(good.data(), good.size(), 8)) << "other transaction";
  // Here the record length still counts the bytes that were cut off, so every shorter prefix must
  // be refused.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parseNodeStatusResponse(good.data(), n)) << "length " << n;
  Bytes query = encodeNodeStatusQuery(7);
  EXPECT_FALSE(parseNodeStatusResponse(query.data(), query.size())) << "a query";
  Bytes lying = good;
  // The count byte follows the header (12), the name (34), and the type, class, TTL and length (2
  // + 2 + 4 + 2 = 10), which puts it at offset 56.
  lying[12 + 34 + 10] = 200;  // claims 200 names in a short record
  EXPECT_FALSE(parseNodeStatusResponse(lying.data(), lying.size()));
  Bytes negative = good;
  // Byte 3 is the low half of the flags, whose last four bits are the response code.
  negative[3] = 0x03;  // name error
  EXPECT_FALSE(parseNodeStatusResponse(negative.data(), negative.size()));
}

TEST(NetbiosCodec, NamesAreCleaned) {
  // The 0x01 inside the name must become a blank, while the 0x7f at its end must vanish together
  // with the six blanks of padding.
  const Bytes a = statusAnswer(1, {{"BAD\x01NAME\x7f", 0, false}}, kStats);
  auto s = parseNodeStatusResponse(a.data(), a.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "BAD NAME");
}
