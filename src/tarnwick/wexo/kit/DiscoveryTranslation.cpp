/*
 * Builds the messages for one discovery round and, on request, writes them out as a byte stream.
 * translateDiscovery drives it: it checks its inputs, fills the network message, calls toNetNode
 * for each device, and then passes the finished messages to writeDelimited, network first. Source
 * values that are empty, null or marked as unset are mostly left out, so a receiver can tell an
 * absent field from a real value. The functions keep no state between calls; results go into the
 * bundle, the message or the buffer the caller hands in, and failures leave as exceptions.
 */
#include "tarnwick/wexo/kit/DiscoveryTranslation.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <limits>
#include <locale>

#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/net/NetworkInterfaceDetails.h"
#include "tarnwick/rawdata/ReadBuffer.h"
#include "tarnwick/system/System.h"

namespace tarnwick::wexo::kit {
namespace {

// Case conversion follows the global locale at the time of the call, so changing that locale can
// change the identifiers sent for letters outside ASCII.
std::string upper(const std::string& text) { return boost::algorithm::to_upper_copy(text, std::locale()); }

// Copies only what the lookup supplied. The address needs its null check because toNetInetAddress
// throws on a null pointer.
void fillGeolocation(const net::InternetInfo& info, pb::GeolocationInfo& geo) {
  if (info.address) toNetInetAddress(info.address, *geo.mutable_address());
  if (!info.hostName.empty()) geo.set_hostname(info.hostName);
  if (!info.countryCode.empty()) geo.set_country_code(info.countryCode);
  if (!info.countryCode3.empty()) geo.set_country_code3(info.countryCode3);
  if (!info.countryName.empty()) geo.set_country_name(info.countryName);
  if (!info.countryRegionCode.empty()) geo.set_country_region_code(info.countryRegionCode);
  if (!info.countryRegion.empty()) geo.set_country_region(info.countryRegion);
  if (!info.countryCity.empty()) geo.set_country_city(info.countryCity);
  if (!info.postalCode.empty()) geo.set_postal_code(info.postalCode);
  // For the numbers, -1 means unset. Zero is a real coordinate and is still sent, so don't turn
  // these tests into a check for non-zero.
  if (info.longitude != -1.0) geo.set_longitude(info.longitude);
  if (info.latitude != -1.0) geo.set_latitude(info.latitude);
  if (!info.timezone.empty()) geo.set_timezone(info.timezone);
  if (info.metroCode != -1) geo.set_metro_code(info.metroCode);
  if (info.areaCode != -1) geo.set_area_code(info.areaCode);
  if (!info.organization.empty()) geo.set_organization(info.organization);
}

// Describes the device's own platform as one identifier entry. Type, make and model are
// upper-cased, while the OS fields, market names, serial number and UUID keep their spelling.
void addPlatformIdentity(const system::System::InfoPlatform& platform, pb::NetNode& node) {
  // Both the OS name and the version are required. The test comes before add_deviceids, which
  // would otherwise leave an empty entry in the node.
  if (platform.osName.empty() || platform.osVersion.empty()) return;
  pb::DeviceIdentifier* id = node.add_deviceids();
  id->set_type("SURE");
  if (!platform.deviceType.empty()) id->set_device_type(upper(platform.deviceType));
  id->set_os_name(platform.osName);
  id->set_os_version(platform.osVersion);
  if (!platform.manufacturer.empty()) {
    // The market brand is the manufacturer in its original case and is set only on a Mac; the
    // upper-cased make is set on every platform.
    if (system::System::isMac()) id->set_market_brand(platform.manufacturer);
    id->set_make(upper(platform.manufacturer));
  }
  if (!platform.model.empty()) id->set_model(upper(platform.model));
  if (!platform.marketModel.empty()) id->set_market_model(platform.marketModel);
  // The serial number and the UUID are separate key/value entries, so a platform with only one of
  // them yields a single product id.
  if (!platform.serialNumber.empty()) {
    pb::ProductIdentifier* p = id->add_product_ids();
    p->set_key("SNO");
    p->set_value(platform.serialNumber);
  }
  if (!platform.uuid.empty()) {
    pb::ProductIdentifier* p = id->add_product_ids();
    p->set_key("UUID");
    p->set_value(platform.uuid);
  }
  id->set_rank(1.0);
}

}  // namespace

// The nanosecond part is cut, not rounded: 12 s and 345,678,901 ns give 12,000 + 345 = 12,345.
int64_t toMessageTime(const base::TimeStamp& t) {
  return t.getSeconds() * 1000 + t.getNanoSeconds() / 1000000;
}

void toNetHardwareAddress(const net::HardwareAddressPtr& address, pb::NetHardwareAddress& out) {
  // The null case writes an explicit empty value, so bytes from an earlier use of the message
  // cannot remain.
  if (address)
    out.set_address(reinterpret_cast<const char*>(address->data()), address->size());
  else
    out.set_address(std::string());
}

// The length is taken from the message rather than assumed. An empty field is not turned back into
// a null pointer, so a null address does not survive the trip through toNetHardwareAddress and
// back.
net::HardwareAddressPtr fromNetHardwareAddress(const pb::NetHardwareAddress& address) {
  const std::string& bytes = address.address();
  rawdata::ReadBuffer view(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return net::HardwareAddressPtr(new net::HardwareAddress(view.getData(), view.getSize()));
}

void toNetInetAddress(const net::InetAddressPtr& address, pb::NetInetAddress& out) {
  // Unlike the hardware address, a null here is an error, so callers must test optional addresses
  // first.
  if (!address) TARNWICK_THROW(base::NullPointerException, "no address to convert");
  // 32 bytes are enough for the longest address, the 16 of IPv6. The length sent is what the
  // buffer reports after the write, not the size of this array.
  uint8_t area[32];
  rawdata::FixedSizeOutputBuffer buffer(rawdata::WriteBuffer(area, sizeof area));
  address->getAddress(buffer);
  out.set_inetaddress(reinterpret_cast<const char*>(area), buffer.getSize());
  out.set_family(address->getFamily() != net::InetAddress::IPv4 ? pb::NetInetAddress::IPV6
                                                                : pb::NetInetAddress::IPV4);
}

// Only as many bytes as the family needs are read, and further ones are ignored: 16 bytes marked
// IPv4 give an address made of the first 4.
net::InetAddressPtr fromNetInetAddress(const pb::NetInetAddress& address) {
  const std::string& bytes = address.inetaddress();
  rawdata::InputBuffer in(rawdata::ReadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  if (address.family() == pb::NetInetAddress::IPV4)
    return net::InetAddressPtr(new net::Inet4Address(in.read(net::Inet4Address::LENGTH).getData()));
  return net::InetAddressPtr(new net::Inet6Address(in.read(net::Inet6Address::LENGTH).getData()));
}

// Copies the getters one to one without interpreting them. Contradictory facts, such as active and
// inactive both being true, are settled later in fillNicInfo.
NicFacts NicFacts::from(const net::NetworkInterfaceDetails& d) {
  NicFacts f;
  f.hardwareAddress = d.getHardwareAddress();
  f.type = d.getType();
  f.active = d.isActive();
  f.inactive = d.isInactive();
  f.addrMode = d.getAddrMode();
  f.isStatic = d.isStatic();
  f.isDhcp = d.isDhcp();
  f.uplinkNominalRate = d.getUplinkNominalRate();
  f.downlinkNominalRate = d.getDownlinkNominalRate();
  f.uplinkEffectiveRate = d.getUplinkEffectiveRate();
  f.downlinkEffectiveRate = d.getDownlinkEffectiveRate();
  f.wifi = d.isWifi();
  f.bssid = d.getBSSID();
  f.ssid = d.getSSID();
  f.signalStrength = d.getSignalStrength();
  return f;
}

// A number outside 1 to 8, including the 0 a fresh NicFacts starts with, becomes NICTYPE_UNKNOWN
// rather than an error.
pb::NICInfo::NICType toNicType(int libraryType) {
  switch (libraryType) {
    case 1: return pb::NICInfo::NICTYPE_ETHERNET;
    case 2: return pb::NICInfo::NICTYPE_WIFI;
    case 3: return pb::NICInfo::NICTYPE_LOOPBACK;
    case 4: return pb::NICInfo::NICTYPE_PPP;
    case 5: return pb::NICInfo::NICTYPE_TUNNEL;
    case 6: return pb::NICInfo::NICTYPE_MOBILE;
    case 7: return pb::NICInfo::NICTYPE_BRIDGE;
    case 8: return pb::NICInfo::NICTYPE_VIRTUAL;
    default: return pb::NICInfo::NICTYPE_UNKNOWN;
  }
}

void fillNicInfo(const NicFacts& f, pb::NICInfo& info) {
  toNetHardwareAddress(f.hardwareAddress, *info.mutable_hardwareaddress());
  info.set_type(toNicType(f.type));
  // Active wins when both flags are set; with neither set the state is sent as unknown.
  info.set_state(f.active ? pb::NICInfo::NICSTATE_ACTIVE
                          : (f.inactive ? pb::NICInfo::NICSTATE_INACTIVE : pb::NICInfo::NICSTATE_UNKNOWN));
  // Other modes leave the field unset here, so only the flags tested at the end can still fill it.
  if (f.addrMode == 1) info.set_addrmode(pb::NICInfo::ADDRMODE_STATIC);
  else if (f.addrMode == 2) info.set_addrmode(pb::NICInfo::ADDRMODE_DHCP);
  info.set_uplinknominalrate(f.uplinkNominalRate);
  info.set_downlinknominalrate(f.downlinkNominalRate);
  info.set_uplinkeffectiverate(f.uplinkEffectiveRate);
  info.set_downlinkeffectiverate(f.downlinkEffectiveRate);
  // Access point data is written for Wi-Fi interfaces only. A null BSSID is skipped, because
  // toNetHardwareAddress would otherwise send it as a present but empty address.
  if (f.wifi) {
    if (f.bssid) toNetHardwareAddress(f.bssid, *info.mutable_apbssid());
    if (!f.ssid.empty()) info.set_apssid(f.ssid);
    if (f.signalStrength != -1) info.set_signalstrength(f.signalStrength);
  }
  // The flags come last because they override addrMode: mode 2 (DHCP) with isStatic set ends as
  // static. Static also wins if both flags are set, and with neither the earlier choice stands.
  if (f.isStatic) info.set_addrmode(pb::NICInfo::ADDRMODE_STATIC);
  else if (f.isDhcp) info.set_addrmode(pb::NICInfo::ADDRMODE_DHCP);
}

void fillNicInfo(const std::shared_ptr<net::NetworkInterfaceDetails>& details, pb::NICInfo& info) {
  if (details) fillNicInfo(NicFacts::from(*details), info);
}

// Network and device must not be null. The node should be empty on entry, since addresses,
// identifiers and user agents are appended to what it already holds.
void toNetNode(pb::NetNode& node, const std::shared_ptr<KitNetwork>& network, const DevicePtr& device) {
  // The start of the round serves as the last-seen time in every part below, so all nodes of one
  // round carry the same time.
  const int64_t time = toMessageTime(network->m_startTime);
  const net::HardwareAddressPtr& hw = device->getHardwareAddress();
  toNetHardwareAddress(hw, *node.mutable_hwaddress());
  for (const auto& a : device->getAddresses()) toNetInetAddress(a, *node.add_ipaddresses());
  // Left unset when either address is unknown, so false means a different device and not a missing
  // comparison.
  if (network->m_interfaceHardwareAddress && hw)
    node.set_localinterface(network->m_interfaceHardwareAddress->equals(*hw));
  node.set_state(pb::NetNode::STATE_UP);
  if (!device->m_vendor.empty()) node.set_vendor(device->m_vendor);
  if (!device->m_name.empty()) node.set_hostname(device->m_name);

  // Calling a mutable_ accessor makes a sub-message present, so each one is called only inside the
  // check for its data. Text fields within are skipped when empty, while flags and counters are
  // written even when false or zero.
  if (const auto& nb = device->m_netbiosInfo) {
    pb::NetbiosInfo* m = node.mutable_netbiosinfo();
    m->set_name(nb->name);
    if (!nb->domain.empty()) m->set_domain(nb->domain);
    if (!nb->user.empty()) m->set_user(nb->user);
    if (nb->hardwareAddress) toNetHardwareAddress(nb->hardwareAddress, *m->mutable_mac());
    m->set_fileserver(nb->fileServer);
    m->set_domaincontroller(nb->domainController);
  }
  if (const auto& bj = device->m_bonjourInfo) {
    pb::BonjourInfo* m = node.mutable_bonjourinfo();
    m->set_name(bj->name);
    m->set_lastseen(time);
    // A service is listed even if it has no TXT pairs; it then has a name and no additional
    // entries.
    for (const auto& [serviceName, service] : bj->services) {
      pb::BonjourService* s = m->add_serviceinfos();
      s->set_name(serviceName);
      for (const auto& [key, value] : service.txt) {
        pb::BonjourSrvAddTxt* e = s->add_addinfos();
        e->set_key(key);
        e->set_value(value);
      }
    }
  }
  if (const auto& sn = device->m_snmpInfo) {
    pb::SnmpInfo* m = node.mutable_snmpinfo();
    m->set_sysoid(sn->sysOid);
    if (!sn->name.empty()) m->set_name(sn->name);
    if (!sn->description.empty()) m->set_description(sn->description);
    if (!sn->contact.empty()) m->set_contact(sn->contact);
    if (!sn->location.empty()) m->set_location(sn->location);
    m->set_services(sn->services);
    m->set_lastseen(time);
  }
  if (const auto& dh = device->m_dhcpInfo) {
    pb::DhcpInfo* m = node.mutable_dhcpinfo();
    m->set_params(dh->params);
    if (!dh->vendor.empty()) m->set_vendor(dh->vendor);
    if (!dh->hostname.empty()) m->set_hostname(dh->hostname);
  }
  if (const auto& d6 = device->m_dhcp6Info) {
    pb::Dhcp6Info* m = node.mutable_dhcp6info();
    m->set_options(d6->options);
    m->set_optionrequest(d6->optionRequest);
    if (d6->enterpriseNumber != 0) m->set_enterprisenumber(static_cast<uint64_t>(d6->enterpriseNumber));
    if (!d6->vendor.empty()) m->set_vendor(d6->vendor);
    if (!d6->hostname.empty()) m->set_hostname(d6->hostname);
  }
  if (const auto& up = device->m_upnpInfo) {
    pb::UPnPInfo* m = node.mutable_upnpinfo();
    if (!up->name.empty()) m->set_name(up->name);
    if (!up->make.empty()) m->set_make(up->make);
    if (!up->model.empty()) m->set_model(up->model);
    for (const auto& t : up->deviceTypes) m->add_devicetype(t);
    for (const auto& t : up->serviceTypes) m->add_servicetypes(t);
    m->set_lastseen(time);
  }
  if (device->m_userAgents) {
    for (const auto& ua : *device->m_userAgents) {
      // The list may hold null entries; they are skipped before a message is added for them.
      if (!ua) continue;
      pb::HttpUserAgentInfo* m = node.add_httpuseragentinfos();
      m->set_useragent(ua->userAgent);
      m->set_lastseen(time);
    }
  }
  if (device->m_platform) addPlatformIdentity(*device->m_platform, node);
}

// The gateway's address is preferred because different devices scanning the same network then
// arrive at the same id. With the interface's address as substitute, the id depends on which
// device did the scan.
std::string networkIdOf(const KitNetwork& network) {
  const net::HardwareAddressPtr& h =
      network.m_gatewayHardwareAddress ? network.m_gatewayHardwareAddress : network.m_interfaceHardwareAddress;
  // Without any hardware address the network cannot be told apart from
  // another one with the same range, so it gets no id at all.
  if (!h || !network.m_network) return std::string();
  return network.m_network->toString() + "-" + h->toString();
}

void writeDelimited(const google::protobuf::MessageLite& message, rawdata::OutputBuffer& out) {
  const size_t size = message.ByteSizeLong();
  // SerializeToArray takes its size as an int, so a larger message is refused before anything is
  // written.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()))
    TARNWICK_THROW(rawdata::BufferOverflowException, "message too large to encode");
  const uint32_t n = static_cast<uint32_t>(size);
  out.writeVarint(n);
  // The offset is read after the prefix is written, so the body lands behind it. A 300-byte
  // message appended at offset 10 has a 2-byte prefix, starts at 12 and ends at 312.
  const uint32_t offset = out.getWriteBuffer().getSize();
  out.resize(rawdata::detail::grownSize(offset, n, "writeDelimited"));
  // Fetched again after the resize, because a view taken earlier would not cover the new space.
  rawdata::WriteBuffer area = out.getWriteBuffer();
  area.checkOffsetSpace(offset, n);
  // The prefix and the reserved space are already in the buffer at this point, so after an
  // exception the output ends in an incomplete record and must not be sent.
  if (!message.SerializeToArray(area.getData() + offset, static_cast<int>(n)))
    TARNWICK_THROW(base::IllegalStateException, "cannot serialise " + message.GetTypeName());
}

bool translateDiscovery(const TranslationContext& context, const std::shared_ptr<KitNetwork>& network,
                        bool encode, const std::shared_ptr<box::BoxBundle>& bundle, rawdata::OutputBuffer& out) {
  if (!network || !network->m_network) TARNWICK_THROW(base::IllegalArgumentException, "a round without a network");
  if (!bundle) TARNWICK_THROW(base::NullPointerException, "no bundle to fill");
  const KitNetwork& kn = *network;
  const int64_t start = toMessageTime(kn.m_startTime);

  // A new message replaces the old one instead of being cleared, so anyone still holding the
  // earlier pointer keeps an unchanged message.
  bundle->m_discovery = std::make_shared<pb::NetDiscovery>();
  pb::NetDiscovery& discovery = *bundle->m_discovery;
  discovery.mutable_header()->set_magic(NETWORK_MAGIC);
  discovery.mutable_header()->set_version(1.0);

  bundle->m_networkId = networkIdOf(kn);
  pb::DiscoveredNetwork& d = *discovery.mutable_network();
  d.set_networkid(bundle->m_networkId);
  d.set_active(true);
  // A single round knows no history: first and last seen are both its start, and the down, added
  // and removed counts are zero.
  d.set_firstseen(start);
  d.set_lastseen(start);
  d.set_nodecount(static_cast<int32_t>(kn.m_devices.size()));
  d.set_nodesdowncount(0);
  d.set_nodesaddedcount(0);
  d.set_nodesremovedcount(0);
  d.set_timezoneid(context.timeZone);
  d.set_nettype(kn.m_network->getKind() == 2 ? pb::DiscoveredNetwork::NETTYPE_PRIVATE
                                             : pb::DiscoveredNetwork::NETTYPE_PUBLIC);
  d.set_keytype(pb::DiscoveredNetwork::KEY_HWADDRESS);
  d.set_sortorder(pb::DiscoveredNetwork::SORT_BY_HWADDRESS);
  d.set_name(kn.m_interfaceName + "/" + kn.m_network->toString());
  toNetInetAddress(kn.m_network->front(), *d.mutable_network()->mutable_address());
  d.mutable_network()->set_prefixlength(static_cast<int32_t>(kn.m_network->getPrefixLength()));
  d.set_revision(-1);
  d.set_lastchangetime(0);
  d.set_lastchangeauthor(context.userAgent);
  d.set_readonly(false);

  if (kn.m_gateway) toNetInetAddress(kn.m_gateway, *d.mutable_gateway());
  if (kn.m_gatewayHardwareAddress) toNetHardwareAddress(kn.m_gatewayHardwareAddress, *d.mutable_gatewayhwaddress());
  if (kn.m_dnsServer) toNetInetAddress(kn.m_dnsServer, *d.mutable_dns());
  if (kn.m_internetInfo.valid) fillGeolocation(kn.m_internetInfo, *d.mutable_internetinfo());
  // Without a hardware address the whole NIC part is omitted; fillNicInfo would otherwise send an
  // empty one.
  if (kn.m_interfaceDetails && kn.m_interfaceDetails->getHardwareAddress())
    fillNicInfo(kn.m_interfaceDetails, *d.mutable_nicinfo());

  // A bundle may be reused, so nodes of an earlier round are dropped first.
  bundle->m_nodes.clear();
  bundle->m_nodes.reserve(kn.m_devices.size());
  for (const auto& entry : kn.m_devices) {
    auto node = std::make_shared<pb::NetNode>();
    bundle->m_nodes.push_back(node);
    toNetNode(*node, network, entry.second);
  }

  if (encode) {
    // The logger may be null. Testing once also spares the size calculations for the log when
    // debug output is off.
    const bool debug = context.logger && context.logger->isDebugEnabled();
    const char* where = __PRETTY_FUNCTION__;
    if (debug)
      context.logger->logf(system::Logger::Level::Debug, where, "encoding header/network %zu",
                           discovery.ByteSizeLong());
    writeDelimited(discovery, out);
    if (debug)
      context.logger->logf(system::Logger::Level::Debug, where, "encoding %zu nodes", bundle->m_nodes.size());
    // Nodes follow in bundle order with no end mark. The node count in the network message matches
    // their number, since both come from m_devices.
    for (const auto& node : bundle->m_nodes) {
      if (debug)
        context.logger->logf(system::Logger::Level::Debug, where, "encoding node %zu", node->ByteSizeLong());
      writeDelimited(*node, out);
    }
  }
  return true;
}

}  // namespace tarnwick::wexo::kit
