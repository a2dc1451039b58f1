/*
 * Checks the step that turns a network round into protobuf messages, field by field, against
 * values known from the fixture. The tests that need a round pass it to the translate helper and
 * read the network message and the nodes from the bundle it returns; one also asks for the encoded
 * body and reads it back. The last two call the address and interface converters directly, without
 * a round. Presence checks stand beside value checks because a protobuf getter returns the default
 * for an unset field, so the value alone cannot tell zero from missing.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "fixture_network.h"
#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/net/NetworkInterfaceDetails.h"
#include "tarnwick/wexo/kit/DiscoveryTranslation.h"

using namespace kittest;
using kit::pb::DiscoveredNetwork;
using kit::pb::NetDiscovery;
using kit::pb::NetInetAddress;
using kit::pb::NetNode;
using kit::pb::NICInfo;

namespace {

// Shared by the tests that translate a round. The first text must come back as the time zone id
// and the second, quotes included, as the author of the last change.
const kit::TranslationContext kContext{"CET", "wexo-kit-embedded \"1.3.0\" linux lib", nullptr};

// Runs one translation and returns its bundle. Passing a buffer also turns encoding on; without
// one the flag is false and a local buffer fills the argument.
std::shared_ptr<tarnwick::box::BoxBundle> translate(const std::shared_ptr<kit::KitNetwork>& n,
                                                    tarnwick::rawdata::OutputBuffer* out = nullptr) {
  auto bundle = std::make_shared<tarnwick::box::BoxBundle>();
  tarnwick::rawdata::AutoResizeStackBuffer<16> unused;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so work only
  // in void functions.
  EXPECT_TRUE(kit::translateDiscovery(kContext, n, out != nullptr, bundle, out ? *out : unused));
  // Holds in both modes: with encoding off nothing may be written, and with it on the bytes go to
  // the caller's buffer.
  EXPECT_EQ(unused.getSize(), 0u);
  return bundle;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

}  // namespace

TEST(Translate, NetworkMessageFollowsTheRound) {
  auto bundle = translate(fixtureNetwork());
  const NetDiscovery& m = *bundle->m_discovery;
  EXPECT_EQ(m.header().magic(), "tarnwick wexo network");
  EXPECT_EQ(m.header().version(), 1.0);

  const DiscoveredNetwork& d = m.network();
  // The id is the network in prefix form, a dash, then the gateway's hardware address.
  EXPECT_EQ(bundle->m_networkId, "192.168.1.0/24-02:00:00:00:00:FE");
  EXPECT_EQ(d.networkid(), bundle->m_networkId);
  EXPECT_TRUE(d.has_active() && d.active());
  // Both times are the round's start in milliseconds; the fixture's duration of 12 seconds is not
  // added to the last one.
  EXPECT_EQ(d.firstseen(), kStartMillis);
  EXPECT_EQ(d.lastseen(), kStartMillis);
  EXPECT_EQ(d.nodecount(), 5);
  // The three counters must be written even though they are zero. The sum on the next line would
  // also be 0 if they were unset, so presence is checked first.
  for (bool set : {d.has_nodesdowncount(), d.has_nodesaddedcount(), d.has_nodesremovedcount()}) EXPECT_TRUE(set);
  EXPECT_EQ(d.nodesdowncount() + d.nodesaddedcount() + d.nodesremovedcount(), 0);
  EXPECT_EQ(d.timezoneid(), "CET");
  EXPECT_EQ(d.nettype(), DiscoveredNetwork::NETTYPE_PRIVATE);
  EXPECT_EQ(d.keytype(), 1);
  EXPECT_EQ(d.sortorder(), 4);
  EXPECT_EQ(d.name(), "eth0/192.168.1.0/24");
  EXPECT_EQ(d.network().address().family(), NetInetAddress::IPV4);
  EXPECT_EQ(d.network().address().inetaddress(), bytes({192, 168, 1, 0}));
  EXPECT_EQ(d.network().prefixlength(), 24);
  EXPECT_EQ(d.revision(), -1);
  EXPECT_TRUE(d.has_lastchangetime());
  EXPECT_EQ(d.lastchangetime(), 0);
  EXPECT_EQ(d.lastchangeauthor(), kContext.userAgent);
  // Readonly must be present and false, not merely unset.
  EXPECT_TRUE(d.has_readonly() && !d.readonly());
  EXPECT_EQ(d.gateway().inetaddress(), bytes({192, 168, 1, 1}));
  EXPECT_EQ(d.gatewayhwaddress().address(), bytes({2, 0, 0, 0, 0, 0xFE}));
  EXPECT_EQ(d.dns().inetaddress(), bytes({192, 168, 1, 53}));
  EXPECT_FALSE(d.has_nicinfo());  // the fixture has no interface details

  const auto& g = d.internetinfo();
  EXPECT_EQ(g.address().inetaddress(), bytes({203, 0, 113, 7}));
  EXPECT_EQ(g.hostname(), "host-7.isp.example");
  EXPECT_EQ(g.country_code(), "IT");
  EXPECT_EQ(g.country_code3(), "ITA");
  EXPECT_EQ(g.country_name(), "Italy");
  // The fixture gives no region code and no postal code, so both must stay unset rather than
  // become empty text.
  EXPECT_FALSE(g.has_country_region_code());
  EXPECT_EQ(g.country_region(), "Lombardy");
  EXPECT_EQ(g.country_city(), "Milan");
  EXPECT_FALSE(g.has_postal_code());
  EXPECT_EQ(g.latitude(), 45.4642);
  EXPECT_EQ(g.longitude(), 9.19);
  // The fixture's -1 means unknown here and is dropped, while the area code 2 is passed on.
  EXPECT_FALSE(g.has_metro_code());
  EXPECT_EQ(g.area_code(), 2);
  EXPECT_EQ(g.timezone(), "Europe/Rome");
  EXPECT_EQ(g.organization(), "Example \"ISP\" / Net");
}

// Strips one fixture round of its optional parts and translates it again after each further
// change. The changes add up, so the order of the steps matters.
TEST(Translate, NetworkVariants) {
  auto n = fixtureNetwork();
  n->m_internetInfo.valid = false;
  n->m_gateway = nullptr;
  n->m_dnsServer = nullptr;
  n->m_network = tarnwick::net::InetNetwork::parse("203.0.113.0/24");
  n->m_devices.clear();
  auto bundle = translate(n);
  const DiscoveredNetwork& d = bundle->m_discovery->network();
  EXPECT_FALSE(d.has_internetinfo());
  EXPECT_FALSE(d.has_gateway());
  EXPECT_FALSE(d.has_dns());
  // Only the gateway's IP address was cleared. Its hardware address is translated on its own and
  // must still appear.
  EXPECT_TRUE(d.has_gatewayhwaddress());
  EXPECT_EQ(d.nettype(), DiscoveredNetwork::NETTYPE_PUBLIC);
  EXPECT_EQ(d.nodecount(), 0);

  // Interface details with a hardware address give the NIC part.
  n->m_interfaceDetails = tarnwick::net::NetworkInterfaceDetails::getDetails("lo", false);
  // Needs an interface named lo on the machine that runs the test. ASSERT stops here if there is
  // none, because the next line follows the pointer.
  ASSERT_TRUE(n->m_interfaceDetails);
  // The NIC checks run only if the system reports a hardware address for lo. The expected bytes
  // are read from the same details object, so no fixed value is assumed.
  if (n->m_interfaceDetails->getHardwareAddress()) {
    auto withNic = translate(n);
    const DiscoveredNetwork& dd = withNic->m_discovery->network();
    EXPECT_EQ(dd.nicinfo().type(), NICInfo::NICTYPE_LOOPBACK);
    EXPECT_EQ(dd.nicinfo().hardwareaddress().address(),
              std::string(reinterpret_cast<const char*>(n->m_interfaceDetails->getHardwareAddress()->data()),
                          n->m_interfaceDetails->getHardwareAddress()->size()));
  }

  // No round network is a clear error, not a crash.
  n->m_network = nullptr;
  tarnwick::rawdata::AutoResizeStackBuffer<16> out;
  EXPECT_THROW(kit::translateDiscovery(kContext, n, true, bundle, out), tarnwick::base::IllegalArgumentException);
}

// Walks through the four combinations of the two hardware addresses. The gateway's wins when both
// are set, the interface's is the fallback, and with neither the id is empty instead of the bare
// network.
TEST(Translate, NetworkIdTakesGatewayThenInterfaceHardwareAddress) {
  struct Case {
    bool gatewayMac, interfaceMac;
    std::string id;
  } cases[] = {
      {true, true, "192.168.1.0/24-02:00:00:00:00:FE"},
      {true, false, "192.168.1.0/24-02:00:00:00:00:FE"},
      {false, true, "192.168.1.0/24-02:00:00:00:00:01"},
      {false, false, ""},
  };
  for (const auto& c : cases) {
    auto n = fixtureNetwork();
    // Clears only the network's own field. The gateway device stays in the map under its address,
    // so the node list does not change.
    if (!c.gatewayMac) n->m_gatewayHardwareAddress = nullptr;
    if (!c.interfaceMac) n->m_interfaceHardwareAddress = nullptr;
    auto bundle = translate(n);
    EXPECT_EQ(bundle->m_networkId, c.id) << c.gatewayMac << c.interfaceMac;
    EXPECT_EQ(bundle->m_discovery->network().networkid(), c.id);
    // Without the interface's address no node is marked as the own interface.
    for (const auto& node : bundle->m_nodes)
      EXPECT_EQ(node->has_localinterface(), c.interfaceMac && !node->hwaddress().address().empty());
  }
}

// Nodes come out sorted by hardware address, with the null key first: none, :01, :20, :40, :FE.
// The fixture adds its devices in another order, so the fixed indexes below rely on the map's
// sorting.
TEST(Translate, NodesFollowTheDevicesInMapOrder) {
  auto bundle = translate(fixtureNetwork());
  ASSERT_EQ(bundle->m_nodes.size(), 5u);
  const NetNode& noMac = *bundle->m_nodes[0];
  const NetNode& own = *bundle->m_nodes[1];
  const NetNode& printer = *bundle->m_nodes[2];
  const NetNode& dual = *bundle->m_nodes[3];
  const NetNode& gw = *bundle->m_nodes[4];
  for (const auto& node : bundle->m_nodes) EXPECT_EQ(node->state(), NetNode::STATE_UP);

  // A device without hardware address: empty bytes, no own-interface flag.
  EXPECT_TRUE(noMac.has_hwaddress());
  EXPECT_EQ(noMac.hwaddress().address(), "");
  EXPECT_FALSE(noMac.has_localinterface());
  EXPECT_EQ(noMac.ipaddresses(0).inetaddress(), bytes({192, 168, 1, 30}));
  EXPECT_FALSE(noMac.has_vendor() || noMac.has_hostname() || noMac.has_netbiosinfo() || noMac.has_dhcpinfo());

  // The flag has three outcomes: true for the own interface, present but false for other devices
  // with a hardware address, and absent for a device without one.
  EXPECT_TRUE(own.localinterface());
  EXPECT_FALSE(printer.localinterface());
  EXPECT_TRUE(printer.has_localinterface());

  // The own device's platform identity.
  ASSERT_EQ(own.deviceids_size(), 1);
  const auto& sure = own.deviceids(0);
  EXPECT_EQ(sure.type(), "SURE");
  // Device type, make and model are turned to upper case; the OS name and the market model keep
  // their spelling.
  EXPECT_EQ(sure.device_type(), "DESKTOP");
  EXPECT_EQ(sure.os_name(), "Debian GNU/Linux");
  EXPECT_EQ(sure.os_version(), "12");
  EXPECT_EQ(sure.make(), "ACME COMPUTERS");
  EXPECT_FALSE(sure.has_market_brand());  // only on macOS
  EXPECT_EQ(sure.model(), "DESK 5");
  EXPECT_EQ(sure.market_model(), "Desk Series");
  // The serial number comes before the UUID, each as a key and value pair.
  ASSERT_EQ(sure.product_ids_size(), 2);
  EXPECT_EQ(sure.product_ids(0).key(), "SNO");
  EXPECT_EQ(sure.product_ids(0).value(), "SN-42");
  EXPECT_EQ(sure.product_ids(1).key(), "UUID");
  EXPECT_EQ(sure.product_ids(1).value(), "4c4c4544-0000-1010-8000-b7c04f4e4e31");
  EXPECT_EQ(sure.rank(), 1.0);

  // The printer: both addresses in order, NetBIOS, Bonjour, SNMP.
  ASSERT_EQ(printer.ipaddresses_size(), 2);
  // Sorted by address: .20 leads although the fixture created the device with .21.
  EXPECT_EQ(printer.ipaddresses(0).inetaddress(), bytes({192, 168, 1, 20}));
  EXPECT_EQ(printer.ipaddresses(1).inetaddress(), bytes({192, 168, 1, 21}));
  EXPECT_EQ(printer.vendor(), "Printer Maker");
  EXPECT_EQ(printer.hostname(), "printer.lan");
  const auto& nb = printer.netbiosinfo();
  EXPECT_EQ(nb.name(), "PRN1");
  EXPECT_EQ(nb.domain(), "WORKGROUP");
  EXPECT_FALSE(nb.has_user());
  EXPECT_EQ(nb.mac().address(), bytes({2, 0, 0, 0, 0, 0x20}));
  EXPECT_TRUE(nb.has_fileserver() && nb.fileserver());
  // A false NetBIOS flag is still written, unlike the missing user name, which stays unset.
  EXPECT_TRUE(nb.has_domaincontroller() && !nb.domaincontroller());
  const auto& bj = printer.bonjourinfo();
  EXPECT_EQ(bj.name(), "Office Printer");
  EXPECT_EQ(bj.lastseen(), kStartMillis);
  EXPECT_FALSE(bj.has_model() || bj.has_os());
  ASSERT_EQ(bj.serviceinfos_size(), 2);
  // Services follow the order of their names, so _http comes before _ipp although the fixture
  // fills _ipp first.
  EXPECT_EQ(bj.serviceinfos(0).name(), "_http._tcp");
  EXPECT_EQ(bj.serviceinfos(0).addinfos_size(), 0);
  const auto& ipp = bj.serviceinfos(1);
  EXPECT_EQ(ipp.name(), "_ipp._tcp");
  std::string keys;
  // Joining the pairs into one string checks keys, values, order and count in a single comparison.
  // Keys with a dot, such as a.b, must arrive whole and not be split.
  for (const auto& e : ipp.addinfos()) keys += e.key() + "=" + e.value() + ";";
  EXPECT_EQ(keys, "a=plain;a.b=nested;note=B\xC3\xBCro 2;ty=Laser 9;x.y=1;x.z=2;");
  const auto& sn = printer.snmpinfo();
  EXPECT_EQ(sn.sysoid(), "1.3.6.1.4.1.11.2.3.9.1");
  EXPECT_EQ(sn.name(), "prn1");
  EXPECT_EQ(sn.description(), "Laser 9\tv2");
  EXPECT_FALSE(sn.has_contact() || sn.has_location());
  EXPECT_EQ(sn.services(), 72);
  EXPECT_EQ(sn.lastseen(), kStartMillis);

  // The gateway: UPnP, DHCP, DHCPv6 without enterprise number, user agents.
  const auto& up = gw.upnpinfo();
  EXPECT_EQ(up.name(), "Home Router");
  EXPECT_EQ(up.make(), "RouterCo");
  EXPECT_FALSE(up.has_model());
  ASSERT_EQ(up.devicetype_size(), 1);
  ASSERT_EQ(up.servicetypes_size(), 2);
  EXPECT_EQ(up.servicetypes(1), "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(up.lastseen(), kStartMillis);
  EXPECT_EQ(gw.dhcpinfo().params(), "1,3,6,15,252");
  EXPECT_EQ(gw.dhcpinfo().hostname(), "router");
  // A missing DHCP vendor stays unset, whereas the DHCPv6 options and option request checked
  // further down are written even when empty.
  EXPECT_FALSE(gw.dhcpinfo().has_vendor());
  EXPECT_EQ(gw.dhcp6info().options(), "1,3,8");
  EXPECT_EQ(gw.dhcp6info().optionrequest(), "23,24");
  // The fixture's enterprise number is 0, which must not be sent; 311 on the dual-stack device is.
  EXPECT_FALSE(gw.dhcp6info().has_enterprisenumber());
  ASSERT_EQ(gw.httpuseragentinfos_size(), 2);
  EXPECT_EQ(gw.httpuseragentinfos(0).useragent(), "Mozilla/5.0 (X11)");
  EXPECT_EQ(gw.httpuseragentinfos(1).lastseen(), kStartMillis);
  // The gateway has no platform facts, so it gets no device id, however much its UPnP and DHCP
  // answers reveal.
  EXPECT_EQ(gw.deviceids_size(), 0);

  // Dual stack: IPv4 first, the IPv6 address as 16 bytes of family 2.
  ASSERT_EQ(dual.ipaddresses_size(), 2);
  EXPECT_EQ(dual.ipaddresses(0).family(), NetInetAddress::IPV4);
  EXPECT_EQ(dual.ipaddresses(1).family(), NetInetAddress::IPV6);
  // The two colons in fe80::1:2 stand for five zero groups; the last two groups, 1 and 2, become
  // the bytes 0, 1, 0, 2.
  EXPECT_EQ(dual.ipaddresses(1).inetaddress(), bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}));
  EXPECT_EQ(dual.dhcp6info().enterprisenumber(), 311u);
  EXPECT_EQ(dual.dhcp6info().vendor(), "MSFT 5.0");
  EXPECT_EQ(dual.dhcp6info().options(), "");
  EXPECT_TRUE(dual.dhcp6info().has_options() && dual.dhcp6info().has_optionrequest());
}

// A device id appears only when OS name and version are both filled. Make and model are optional:
// the last row still gives one id, with the make unset.
TEST(Translate, PlatformIdentityNeedsOsNameAndVersion) {
  struct Case {
    std::string osName, osVersion, manufacturer, model;
    int ids;
    std::string make, modelOut;
  } cases[] = {
      {"Debian", "12", "Acme Computers", "Desk 5", 1, "ACME COMPUTERS", "DESK 5"},
      {"Debian", "", "Acme", "Desk", 0, "", ""},
      {"", "12", "Acme", "Desk", 0, "", ""},
      {"Debian", "12", "", "", 1, "", ""},
  };
  for (const auto& c : cases) {
    auto n = fixtureNetwork();
    // A reference into the round itself, so the edits below are what gets translated. The own
    // device is found by the interface's hardware address.
    auto& p = *n->m_devices.at(n->m_interfaceHardwareAddress)->m_platform;
    // Clears what the fixture filled in, which is why device type, market model and product ids
    // must be missing further down.
    p = {};
    p.osName = c.osName;
    p.osVersion = c.osVersion;
    p.manufacturer = c.manufacturer;
    p.model = c.model;
    auto bundle = translate(n);
    const NetNode& own = *bundle->m_nodes[1];
    ASSERT_EQ(own.deviceids_size(), c.ids) << c.osName << "/" << c.osVersion;
    // Rows without an id end here, because index 0 would not exist.
    if (!c.ids) continue;
    const auto& id = own.deviceids(0);
    EXPECT_EQ(id.has_make(), !c.make.empty());
    EXPECT_EQ(id.make(), c.make);
    EXPECT_EQ(id.model(), c.modelOut);
    EXPECT_FALSE(id.has_device_type() || id.has_market_model());
    EXPECT_EQ(id.product_ids_size(), 0);
  }
}

// The request body: the network message, then every node, each preceded by
// its size; protobuf's own delimited reader takes it apart.
TEST(Translate, EncodedBodyReadsBackWithTheDelimitedReader) {
  // With five devices the body holds six messages; with none it holds just the network message.
  for (unsigned devices : {5u, 0u}) {
    auto n = devices ? fixtureNetwork() : bulkNetwork(0);
    tarnwick::rawdata::AutoResizeStackBuffer<128> body;
    auto bundle = translate(n, &body);
    // Taken after the translation, because the buffer may move to the heap while it grows and an
    // earlier view would point at the old bytes. The streams read this memory without copying it,
    // so body must outlive them.
    auto view = body.getWriteBuffer();
    google::protobuf::io::ArrayInputStream raw(view.getData(), static_cast<int>(view.getSize()));
    google::protobuf::io::CodedInputStream in(&raw);
    NetDiscovery discovery;
    bool eof = false;
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromCodedStream(&discovery, &in, &eof));
    // Equals also tells an unset field from one set to its default, so lost presence would show up
    // here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(discovery, *bundle->m_discovery));
    EXPECT_EQ(discovery.network().nodecount(), static_cast<int>(devices));
    for (unsigned i = 0; i < devices; ++i) {
      NetNode node;
      ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromCodedStream(&node, &in, &eof)) << i;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(node, *bundle->m_nodes[i])) << i;
    }
    NetNode extra;
    // One read too many must fail with eof set. The reader sets that flag only when the input ends
    // before a new size begins, so this also proves that no stray bytes follow the last node.
    EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromCodedStream(&extra, &in, &eof));
    EXPECT_TRUE(eof);
    // The body moved from the inline bytes to the heap on its way.
    EXPECT_TRUE(body.isOnHeap());
  }
}

TEST(Translate, AddressConversions) {
  // Each text is already in its shortest form, because the way back is compared as text. The
  // all-zero address of both families is included, as it must not be taken for a missing one.
  for (const char* text : {"192.168.1.7", "0.0.0.0", "2001:db8::7", "fe80::1:2", "::"}) {
    auto a = ip(text);
    NetInetAddress m;
    kit::toNetInetAddress(a, m);
    EXPECT_EQ(m.family(), a->getFamily() == net::InetAddress::IPv4 ? NetInetAddress::IPV4 : NetInetAddress::IPV6);
    EXPECT_EQ(m.inetaddress().size(), a->getAddressLength());
    auto back = kit::fromNetInetAddress(m);
    EXPECT_EQ(back->toString(), text);
    EXPECT_EQ(back->getFamily(), a->getFamily());
    // The way back must also build the right class, not just report the right family.
    EXPECT_EQ(dynamic_cast<const net::Inet6Address*>(back.get()) != nullptr, a->getFamily() == net::InetAddress::IPv6);
  }
  NetInetAddress shortV4;
  shortV4.set_family(NetInetAddress::IPV4);
  shortV4.set_inetaddress(bytes({10, 0, 0}));
  // Three bytes are too few for an IPv4 address and must throw instead of being padded. The same
  // holds below for four bytes declared as IPv6.
  EXPECT_THROW(kit::fromNetInetAddress(shortV4), tarnwick::rawdata::BufferOverflowException);
  shortV4.set_family(NetInetAddress::IPV6);
  shortV4.set_inetaddress(bytes({10, 0, 0, 1}));
  EXPECT_THROW(kit::fromNetInetAddress(shortV4), tarnwick::rawdata::BufferOverflowException);

  kit::pb::NetHardwareAddress hw;
  kit::toNetHardwareAddress(nullptr, hw);
  // A null address is written as present but empty bytes, and reading that back gives an object
  // with empty text, not null.
  EXPECT_TRUE(hw.has_address());
  EXPECT_EQ(hw.address(), "");
  EXPECT_EQ(kit::fromNetHardwareAddress(hw)->toString(), "");
  kit::toNetHardwareAddress(mac("de:ad:c0:de:ca:fe"), hw);
  // Text comes back in upper case whatever the input's case. The message is reused, so the new
  // bytes must also replace the empty ones.
  EXPECT_EQ(kit::fromNetHardwareAddress(hw)->toString(), "DE:AD:C0:DE:CA:FE");
}

TEST(Translate, NicInfoFromInterfaceFacts) {
  // The interface type map, every library value and two outside it.
  const std::pair<int, int> types[] = {{1, 9}, {2, 5}, {3, 3}, {4, 2}, {5, 4}, {6, 6},
                                       {7, 7}, {8, 8}, {0, 1}, {9, 1}, {-1, 1}};
  // The two numberings differ, so a plain cast would be wrong: 1 becomes 9 and 4 becomes 2, while
  // 3 stays 3. Values outside the map fall back to 1.
  for (auto [library, message] : types) {
    kit::NicFacts f;
    f.type = library;
    NICInfo info;
    kit::fillNicInfo(f, info);
    EXPECT_EQ(info.type(), message) << library;
  }

  struct Case {
    const char* name;
    kit::NicFacts facts;
    int state;
    int addrMode;  // 0: unset
  };
  // Names the five inputs that decide state and address mode; the other facts keep their defaults.
  auto facts = [](bool active, bool inactive, int mode, bool isStatic, bool isDhcp) {
    kit::NicFacts f;
    f.active = active;
    f.inactive = inactive;
    f.addrMode = mode;
    f.isStatic = isStatic;
    f.isDhcp = isDhcp;
    return f;
  };
  // State is 2 for active, 3 for inactive and 1 for neither, with active checked first. A static
  // or DHCP flag beats the mode number: mode 2 with the static flag gives 1. A mode outside the
  // known ones, such as 7, leaves the field unset.
  const Case cases[] = {
      {"active static", facts(true, false, 1, false, false), 2, 1},
      {"inactive dhcp", facts(false, true, 2, false, false), 3, 2},
      {"unknown, no mode", facts(false, false, 0, false, false), 1, 0},
      {"flags override mode", facts(true, false, 2, true, false), 2, 1},
      {"dhcp flag alone", facts(true, false, 0, false, true), 2, 2},
      {"active wins over inactive", facts(true, true, 7, false, false), 2, 0},
  };
  for (const auto& c : cases) {
    NICInfo info;
    kit::fillNicInfo(c.facts, info);
    EXPECT_EQ(info.state(), c.state) << c.name;
    EXPECT_EQ(info.has_addrmode(), c.addrMode != 0) << c.name;
    if (c.addrMode) {
      EXPECT_EQ(info.addrmode(), c.addrMode) << c.name;
    }
  }

  kit::NicFacts f;
  f.hardwareAddress = mac("02:00:00:00:00:01");
  // The four rates all differ, so a mix-up of uplink and downlink or of nominal and effective
  // cannot pass.
  f.uplinkNominalRate = 1000000000;
  f.downlinkNominalRate = 100000000;
  f.uplinkEffectiveRate = 3;
  f.downlinkEffectiveRate = 4;
  f.ssid = "home";
  f.bssid = mac("02:00:00:00:00:AA");
  f.signalStrength = -40;
  NICInfo wired;
  kit::fillNicInfo(f, wired);  // not Wi-Fi: no access point facts
  EXPECT_EQ(wired.hardwareaddress().address(), bytes({2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(wired.uplinknominalrate(), 1000000000u);
  EXPECT_EQ(wired.downlinknominalrate(), 100000000u);
  EXPECT_EQ(wired.uplinkeffectiverate(), 3u);
  EXPECT_EQ(wired.downlinkeffectiverate(), 4u);
  EXPECT_FALSE(wired.has_apssid() || wired.has_apbssid() || wired.has_signalstrength());

  // Only this flag changes, so the access point fields that now appear depend on it alone.
  f.wifi = true;
  NICInfo wifi;
  kit::fillNicInfo(f, wifi);
  EXPECT_EQ(wifi.apssid(), "home");
  EXPECT_EQ(wifi.apbssid().address(), bytes({2, 0, 0, 0, 0, 0xAA}));
  EXPECT_EQ(wifi.signalstrength(), -40);

  // Here -1 means the signal is unknown and is left out, although a real reading such as -40 is
  // negative too. The Wi-Fi flag stays on, so the fields are missing for lack of data.
  f.signalStrength = -1;
  f.ssid.clear();
  f.bssid = nullptr;
  NICInfo unknownSignal;
  kit::fillNicInfo(f, unknownSignal);
  EXPECT_FALSE(unknownSignal.has_signalstrength() || unknownSignal.has_apssid() || unknownSignal.has_apbssid());

  NICInfo untouched;
  // The typed null pointer selects the overload that takes interface details. It must return
  // without setting a field, which a serialized size of 0 confirms.
  kit::fillNicInfo(std::shared_ptr<tarnwick::net::NetworkInterfaceDetails>(), untouched);
  EXPECT_EQ(untouched.ByteSizeLong(), 0u);
}
