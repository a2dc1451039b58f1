/*
 * Checks the JSON pages that the output processor writes for a discovery round. There are two ways
 * in: process runs the whole path from a network, with the settings taken from system properties,
 * while render gives hand-made nodes and explicit settings straight to writePages. Both cut the
 * output buffer into page texts, which the tests compare with golden files, with literal fragments
 * and with the summary lines of a Python script. The choice of the best name and identity is
 * tested directly on single nodes, through static methods that need no pages.
 */
#include <cmath>
#include <limits>

#include "fixture_network.h"
#include "pages_support.h"
#include "tarnwick/system/System.h"
#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"

using namespace kittest;
using kit::pb::DeviceIdentifier;
using kit::pb::NetNode;
using Processor = kit::WexoKitOutputProcessor;

namespace {

constexpr const char* kUserAgent = "wexo-kit-embedded \"1.3.0\" linux lib";

class PagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useUtc(); }
  // The settings are properties of the whole process, so they are cleared on both sides: before a
  // test, to drop what others left, and after it, which gtest does even when an ASSERT ended the
  // test early.
  void SetUp() override { setSettings("", "", ""); }
  void TearDown() override { setSettings("", "", ""); }

  // Empty texts remove the setting, so its default applies.
  static void setSettings(const std::string& full, const std::string& leads, const std::string& chunk) {
    auto& p = tarnwick::system::System::getProperties();
    // The table points at the arguments instead of copying them, which is fine as it does not
    // outlive the call.
    const std::pair<const char*, const std::string*> s[] = {
        {Processor::FULL_PROTOCOL_INFO, &full}, {Processor::DUMP_LEADS, &leads}, {Processor::CHUNK_SIZE, &chunk}};
    for (const auto& [key, value] : s) {
      // For example, ("", "", "2") removes the first two settings and sets just the page size.
      if (value->empty())
        p.removeProperty(key);
      else
        p.setProperty(key, *value);
    }
  }

  std::vector<std::string> process(const std::shared_ptr<kit::KitNetwork>& n) {
    // 512 is merely the size to start with; the buffer has to grow for a page of a thousand nodes.
    tarnwick::rawdata::AutoResizeStackBuffer<512> out;
    processor.process(n, false, "account", "client", out);
    return pagesIn(out);
  }

  // Only the bundle and the settings vary here: the network passed along is the one from
  // fixtureNetwork, whatever nodes the bundle holds.
  std::vector<std::string> render(const tarnwick::box::BoxBundle& bundle, const Processor::PageSettings& settings,
                                  bool enriched = false) {
    tarnwick::rawdata::AutoResizeStackBuffer<512> out;
    processor.writePages(*fixtureNetwork(), bundle, enriched, settings, out);
    return pagesIn(out);
  }

  // gtest creates a new fixture object for each test, so no processor is shared between tests.
  Processor processor{kUserAgent};
};

// A bundle of hand-made nodes under an empty network message.
tarnwick::box::BoxBundle bundleOf(std::vector<NetNode> nodes) {
  // The node count in the message is set to the size of the list. A test that wants the two to
  // differ overwrites the count afterwards.
  tarnwick::box::BoxBundle b;
  b.m_discovery = std::make_shared<kit::pb::NetDiscovery>();
  b.m_discovery->mutable_network()->set_nodecount(static_cast<int32_t>(nodes.size()));
  // nodes was taken by value, so moving its elements out does not touch the caller's list.
  for (auto& n : nodes) b.m_nodes.push_back(std::make_shared<NetNode>(std::move(n)));
  return b;
}

NetNode nodeAt(const std::string& hw, const std::string& address) {
  NetNode n;
  kit::toNetHardwareAddress(mac(hw), *n.mutable_hwaddress());
  kit::toNetInetAddress(ip(address), *n.add_ipaddresses());
  n.set_state(NetNode::STATE_UP);
  return n;
}

// An identifier with the fields named in "type make brand model mmodel os osver" order; "-" leaves one out.
DeviceIdentifier* addId(NetNode& n, std::initializer_list<const char*> fields, double rank, bool withRank = true) {
  // The list may stop early: {"-", "Acme"} sets the make and leaves everything else unset. With
  // withRank false the rank field stays unset, which is not the same message as one with a rank of
  // 0.
  DeviceIdentifier* id = n.add_deviceids();
  id->set_type("TEST");
  int i = 0;
  for (const char* f : fields) {
    const std::string v = f;
    if (v != "-") {
      switch (i) {
        case 0: id->set_device_type(v); break;
        case 1: id->set_make(v); break;
        case 2: id->set_market_brand(v); break;
        case 3: id->set_model(v); break;
        case 4: id->set_market_model(v); break;
        case 5: id->set_os_name(v); break;
        case 6: id->set_os_version(v); break;
      }
    }
    // Counts skipped fields too, since the position in the list decides which field a text belongs
    // to.
    ++i;
  }
  if (withRank) id->set_rank(rank);
  return id;
}

}  // namespace

TEST_F(PagesTest, FixtureRoundWithDefaultSettings) {
  auto pages = process(fixtureNetwork());
  ASSERT_EQ(pages.size(), 1u);
  expectGolden("fixture_default.json", pages[0]);
  // An empty from is not the "-" of a page without nodes: there are five nodes here, and the first
  // one shows no hardware address.
  EXPECT_EQ(pythonSummary(pages),
            std::vector<std::string>{"1/1 first=true last=true header=True nodes=5 from= to=02:00:00:00:00:FE "
                                     "net=192.168.1.0/24"});
}

TEST_F(PagesTest, FixtureRoundWithProtocolDetailsAndLeads) {
  // A chunk of "0" turns paging off, so the longer output still comes as one page for the golden.
  setSettings("true", "true", "0");
  auto pages = process(fixtureNetwork());
  ASSERT_EQ(pages.size(), 1u);
  expectGolden("fixture_full.json", pages[0]);
  // The golden pins the content; this adds that Python's json module can read it.
  EXPECT_EQ(pythonSummary(pages).size(), 1u);
}

TEST_F(PagesTest, RoundWithoutDevicesOrInternetInformation) {
  auto n = bulkNetwork(0);
  auto pages = process(n);
  // A round without devices still gives one page, which carries the header.
  ASSERT_EQ(pages.size(), 1u);
  expectGolden("empty_round.json", pages[0]);
  EXPECT_EQ(pages[0].find("\"isp\""), std::string::npos);
  EXPECT_EQ(pythonSummary(pages),
            std::vector<std::string>{"1/1 first=true last=true header=True nodes=0 from=- to=- net=10.20.0.0/16"});
}

// A page that is filled exactly is followed by another, even if nothing is left for it: 1000 nodes
// give pages of 1000 and 0, and 2000 give 1000, 1000 and 0, while 2500 end with a page of 500. A
// chunk of "0" puts all 2500 nodes on one page. Three nodes stay together on one page for "-5" and
// for "junk".
TEST_F(PagesTest, PagingSpreadsNodesOverPages) {
  struct Case {
    unsigned nodes;
    std::string chunk;  // "" = default
    std::vector<unsigned> perPage;
  } cases[] = {
      {1000, "", {1000, 0}},         {1500, "", {1000, 500}},     {2500, "1000", {1000, 1000, 500}},
      {2500, "0", {2500}},           {2000, "1000", {1000, 1000, 0}}, {5, "2", {2, 2, 1}},
      {3, "-5", {3}},                {0, "7", {0}},              {3, "junk", {3}},
  };
  // Every page's exact bytes, by digest: the small goldens show the layout,
  // this pins the large rounds to it.
  std::string digests;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, chunk " + c.chunk);
    setSettings("", "", c.chunk);
    auto pages = process(bulkNetwork(c.nodes));
    // Fatal on purpose, because the loop below uses the page index on perPage and summary.
    ASSERT_EQ(pages.size(), c.perPage.size());
    auto summary = pythonSummary(pages, true);
    ASSERT_EQ(summary.size(), pages.size());
    digests += std::to_string(c.nodes) + " nodes, chunk \"" + c.chunk + "\":\n";
    for (auto& line : summary) {
      // The digest goes into the golden text and is then cut from the line, so the comparison
      // below sees the readable part alone.
      digests += line.substr(line.find(" sha256=") + 1) + "\n";
      line.erase(line.find(" sha256="));
    }
    // Index of the first node on the current page. bulkNetwork numbers its nodes in the last three
    // address bytes, so for 1500 nodes the second page starts at 1000, or 0x3E8, which is
    // 02:00:00:00:03:E8, and ends at 1499, which is 02:00:00:00:05:DB.
    unsigned first = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const unsigned count = c.perPage[i];
      auto hw = [](unsigned k) {
        char b[32];
        std::snprintf(b, sizeof b, "02:00:00:%02X:%02X:%02X", (k >> 16) & 255, (k >> 8) & 255, k & 255);
        return std::string(b);
      };
      const std::string total = std::to_string(pages.size());
      // An empty page must show "-" for both ends, as first + count - 1 would name a node of the
      // page before, or wrap around when first is 0. The network is expected on the first page
      // alone, because it is part of the header.
      std::string expected = std::to_string(i + 1) + "/" + total + " first=" + (i == 0 ? "true" : "false") +
                             " last=" + (i + 1 == pages.size() ? "true" : "false") +
                             " header=" + (i == 0 ? "True" : "False") + " nodes=" + std::to_string(count) +
                             " from=" + (count ? hw(first) : "-") + " to=" + (count ? hw(first + count - 1) : "-") +
                             " net=" + (i == 0 ? "10.20.0.0/16" : "-");
      EXPECT_EQ(summary[i], expected);
      first += count;
    }
    // Guards the table itself: the page sizes of a row have to add up to its number of nodes.
    EXPECT_EQ(first, c.nodes);
    // Only the first page has the header; a closing empty page is nothing but
    // its page members.
    if (c.perPage.back() == 0 && pages.size() > 1) {
      // The condition on the number of pages keeps out the round of 0 nodes, whose single page is
      // empty as well but has the header.
      EXPECT_EQ(pages.back(), "{\n    \"page_current\": \"" + std::to_string(pages.size()) + "\",\n    \"page_total\": \"" +
                                  std::to_string(pages.size()) +
                                  "\",\n    \"page_is_first\": \"false\",\n    \"page_is_last\": \"true\",\n    "
                                  "\"nodes\": \"\"\n}\n");
    }
  }
  // Compared once after all rows, so adding, removing or reordering rows changes this golden too.
  expectGolden("paging_digests.txt", digests);
}

TEST_F(PagesTest, LeadsAndBestGuesses) {
  std::vector<NetNode> nodes;
  {
    NetNode n = nodeAt("02:00:00:00:01:01", "192.168.1.101");  // type, make, model 1.0, 0.5, 0.75
    addId(n, {"Printer"}, 1.0);
    addId(n, {"-", "Acme"}, 0.5);
    addId(n, {"-", "-", "-", "LX-1", "-", "Linux", "5.10"}, 0.75);
    // The lead rank is cut off and not rounded: 0.756 is 75.6 percent and shows as 75.
    addId(n, {"Scanner", "Other"}, 0.756);  // loses on type, wins on make; lead rank 75
    nodes.push_back(n);
  }
  {
    NetNode n = nodeAt("02:00:00:00:01:02", "192.168.1.102");  // 0.5 then 0.9: the second make
    addId(n, {"-", "First"}, 0.5);
    addId(n, {"-", "Second"}, 0.9);
    nodes.push_back(n);
  }
  {
    NetNode n = nodeAt("02:00:00:00:01:03", "192.168.1.103");  // equal ranks: the first make
    addId(n, {"-", "First"}, 0.6);
    addId(n, {"-", "Second"}, 0.6);
    nodes.push_back(n);
  }
  {
    NetNode n = nodeAt("02:00:00:00:01:04", "192.168.1.104");  // market names win a tie
    addId(n, {"Phone", "ACME", "Acme Mobile", "AX1", "Acme X One"}, 0.8);
    nodes.push_back(n);
  }
  {
    NetNode n;  // down, no addresses, no identifiers
    n.set_state(NetNode::STATE_DOWN);
    n.set_hostname("quiet");
    n.set_vendor("Quiet Co");
    nodes.push_back(n);
  }
  {
    NetNode n = nodeAt("02:00:00:00:01:06", "192.168.1.106");  // ranks the service should not send
    // These ranks are hard to turn into a whole number: 1e300 and infinity fit no integer type,
    // where a plain conversion is undefined in C++, and NaN makes every ordered comparison false.
    // The golden holds the text expected for each of them.
    addId(n, {"Huge"}, 1e300);
    addId(n, {"-", "Nan"}, std::nan(""));
    addId(n, {"-", "-", "-", "Neg"}, -2.5);
    addId(n, {"-", "Unranked"}, 0.0, false);
    addId(n, {"-", "-", "-", "-", "-", "Inf"}, std::numeric_limits<double>::infinity());
    nodes.push_back(n);
  }
  // render does not go through the properties, so the leads are switched on in the settings
  // object.
  Processor::PageSettings settings;
  settings.dumpLeads = true;
  auto pages = render(bundleOf(nodes), settings);
  ASSERT_EQ(pages.size(), 1u);
  expectGolden("leads.json", pages[0]);
  EXPECT_EQ(pythonSummary(pages).size(), 1u);
}

// Type, make and model are chosen separately, each from the identifier with the highest rank that
// has it. In the rows that have identifiers, recogRank is a percentage that does not drop below 1:
// it reads 1 when just the operating system is known and when the only rank is 0. The 0.125 row
// gives exactly 12.5 percent, a value without binary rounding error, so it really tests the half,
// which becomes 13.
TEST_F(PagesTest, SelectBestIdentity) {
  struct Case {
    const char* name;
    std::function<void(NetNode&)> ids;
    Processor::BestIdentity best;
  } cases[] = {
      {"none", [](NetNode&) {}, {}},
      {"ranks 1.0 0.5 0.75", [](NetNode& n) {
         // Each field comes from another identifier here, and the expected 75 is the mean of 100,
         // 50 and 75.
         addId(n, {"T"}, 1.0);
         addId(n, {"-", "M"}, 0.5);
         addId(n, {"-", "-", "-", "X"}, 0.75);
       }, {"T", "M", "X", "", "", "75"}},
      {"half rounds up", [](NetNode& n) { addId(n, {"T", "M"}, 0.125); }, {"T", "M", "", "", "", "13"}},
      {"only os known", [](NetNode& n) { addId(n, {"-", "-", "-", "-", "-", "Linux", "6"}, 0.9); },
       {"", "", "", "Linux", "6", "1"}},
      {"zero rank contributes nothing", [](NetNode& n) { addId(n, {"T", "M"}, 0.0); }, {"", "", "", "", "", "1"}},
      {"market model beats a lower model", [](NetNode& n) {
         // Model and market model compete for the same place, and the loser does not count towards
         // the rank: the result is 95, not a mean of 90 and 95.
         addId(n, {"-", "-", "-", "m1"}, 0.9);
         addId(n, {"-", "-", "-", "-", "Market"}, 0.95);
       }, {"", "", "Market", "", "", "95"}},
      {"model kept over a lower market model", [](NetNode& n) {
         // The same pair with the ranks turned round: the market name gets no preference when its
         // rank is lower.
         addId(n, {"-", "-", "-", "m1"}, 0.9);
         addId(n, {"-", "-", "-", "-", "Market"}, 0.5);
       }, {"", "", "m1", "", "", "90"}},
      {"infinite rank is held", [](NetNode& n) { addId(n, {"T"}, std::numeric_limits<double>::infinity()); },
       {"T", "", "", "", "", "2147483600"}},
  };
  for (const auto& c : cases) {
    NetNode n;
    c.ids(n);
    auto b = Processor::selectBestIdentity(n);
    // Fields are compared one by one, so that a failure names the field as well as the case.
    EXPECT_EQ(b.type, c.best.type) << c.name;
    EXPECT_EQ(b.make, c.best.make) << c.name;
    EXPECT_EQ(b.model, c.best.model) << c.name;
    EXPECT_EQ(b.osName, c.best.osName) << c.name;
    EXPECT_EQ(b.osVersion, c.best.osVersion) << c.name;
    EXPECT_EQ(b.recogRank, c.best.recogRank) << c.name;
  }
}

TEST_F(PagesTest, SelectBestNameOrder) {
  // The same node is used throughout and earlier names stay set, so each check shows that the new
  // source wins over all those before it. From best to last the order is UPnP, Bonjour, SNMP,
  // NetBIOS, the node's own host name and the DHCP host name.
  NetNode n;
  EXPECT_EQ(Processor::selectBestName(n), "");
  // Filled from the last choice up; each new source takes over.
  n.mutable_dhcpinfo()->set_hostname("dhcp");
  EXPECT_EQ(Processor::selectBestName(n), "dhcp");
  n.set_hostname("dns");
  EXPECT_EQ(Processor::selectBestName(n), "dns");
  n.mutable_netbiosinfo()->set_name("netbios");
  EXPECT_EQ(Processor::selectBestName(n), "netbios");
  n.mutable_snmpinfo()->set_name("snmp");
  EXPECT_EQ(Processor::selectBestName(n), "snmp");
  n.mutable_bonjourinfo();  // present without a name: skipped
  EXPECT_EQ(Processor::selectBestName(n), "snmp");
  n.mutable_bonjourinfo()->set_name("bonjour");
  EXPECT_EQ(Processor::selectBestName(n), "bonjour");
  n.mutable_upnpinfo()->set_name("upnp");
  EXPECT_EQ(Processor::selectBestName(n), "upnp");
}

// TXT keys that JSON cannot show beside the others are left out; the rest
// nest at their dots in the order first seen.
TEST_F(PagesTest, TxtKeysThatCannotBeShownAreSkipped) {
  NetNode n = nodeAt("02:00:00:00:02:01", "192.168.1.201");
  auto* service = n.mutable_bonjourinfo()->add_serviceinfos();
  n.mutable_bonjourinfo()->set_name("svc");
  service->set_name("_x._tcp");
  // The order of the entries matters. "a.b" comes first and makes "a" an object, so a plain "a"
  // has no place any more. "a.b.c" would need "b" to be an object, but it already holds a value.
  // "a.c" fits beside "b" and appears there, ahead of "k", although it comes last in the list. The
  // second "k" is dropped and the first value stays.
  const std::pair<const char*, const char*> entries[] = {
      {"", "empty key"}, {".lead", "empty first part"}, {"trail.", "empty last part"}, {"m..n", "empty inner part"},
      {"a.b", "nested"},  {"a", "conflicts with a.b"},  {"a.b.c", "under a value"},   {"k", "first"},
      {"k", "repeated"},  {"z", "plain"},              {"a.c", "joins a"},
  };
  for (const auto& [k, v] : entries) {
    auto* e = service->add_addinfos();
    e->set_key(k);
    e->set_value(v);
  }
  Processor::PageSettings settings;
  settings.fullProtocolInfo = true;
  auto pages = render(bundleOf({n}), settings);
  ASSERT_EQ(pages.size(), 1u);
  // The indentation is part of the expected text, so the depth at which the block sits in the page
  // is checked along with its content.
  const std::string addinfos =
      "\"addinfos\": {\n"
      "                            \"a\": {\n"
      "                                \"b\": \"nested\",\n"
      "                                \"c\": \"joins a\"\n"
      "                            },\n"
      "                            \"k\": \"first\",\n"
      "                            \"z\": \"plain\"\n"
      "                        }\n";
  EXPECT_NE(pages[0].find(addinfos), std::string::npos) << pages[0];
  EXPECT_EQ(pythonSummary(pages).size(), 1u);
}

// The number of nodes up is the count minus those down, and the extreme rows leave the 32-bit
// range: the smallest int32 minus 1 is -2147483649, and the largest minus -1 is 2147483648. The
// subtraction therefore has to be done in a wider type.
TEST_F(PagesTest, HeaderCountsFromTheNetworkMessage) {
  struct Case {
    int32_t count, down;
    const char* countText;
    const char* upText;
  } cases[] = {
      {7, 2, "7", "5"},
      {std::numeric_limits<int32_t>::min(), 1, "-2147483648", "-2147483649"},
      {std::numeric_limits<int32_t>::max(), -1, "2147483647", "2147483648"},
  };
  for (const auto& c : cases) {
    // There are no nodes in this bundle, so the numbers in the header can come only from the
    // message and not from counting.
    auto bundle = bundleOf({});
    bundle.m_discovery->mutable_network()->set_nodecount(c.count);
    bundle.m_discovery->mutable_network()->set_nodesdowncount(c.down);
    auto pages = render(bundle, {}, true);
    ASSERT_EQ(pages.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // result_state is the first member of an enriched page.
    EXPECT_EQ(pages[0].rfind("{\n    \"result_state\": \"enriched\",\n", 0), 0u);
    EXPECT_NE(pages[0].find(std::string("    \"nodes_count\": \"") + c.countText + "\",\n    \"nodes_up_count\": \"" +
                            c.upText + "\",\n"),
              std::string::npos)
        << pages[0];
  }
  // A bundle without a network message counts nothing.
  tarnwick::box::BoxBundle none;
  auto pages = render(none, {});
  EXPECT_NE(pages[0].find("\"nodes_count\": \"0\",\n    \"nodes_up_count\": \"0\""), std::string::npos);
}
