#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <sstream>
#include <vector>

#include "tarnwick/box/RemoteWexoBox.h"
#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/system/FormatPropertiesHelper.h"
#include "tarnwick/system/NumberFormat.h"
#include "tarnwick/system/System.h"

namespace tarnwick::wexo::kit {
namespace {

using boost::property_tree::ptree;
using system::NumberFormat;

using PageSettings = WexoKitOutputProcessor::PageSettings;

// Appends a member (or, with an empty key, an array element) without reading
// the key as a path.
ptree& add(ptree& tree, const std::string& key, ptree child = ptree()) {
  return tree.push_back(ptree::value_type(key, std::move(child)))->second;
}
void add(ptree& tree, const std::string& key, const std::string& value) { add(tree, key, ptree(value)); }

template <class T>
std::string decimal(T value) {
  return NumberFormat::format(value);
}

// General notation with up to 17 significant digits, whatever the locale.
std::string doubleText(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
  return std::string(buf, r.ptr);
}

// A rank in percent as a decimal integer (truncated after adding offset). The
// service sends ranks as any double: NaN counts as 0 and the value is held
// inside what an integer percentage can show before it is multiplied.
std::string percentText(double rank, double offset) {
  constexpr double kLimit = 21474836.0;
  if (std::isnan(rank)) rank = 0.0;
  rank = std::clamp(rank, -kLimit, kLimit);
  return decimal(static_cast<int64_t>(rank * 100.0 + offset));
}

std::string hardwareText(const pb::NetHardwareAddress& a) { return fromNetHardwareAddress(a)->toString(); }

// TXT keys nest at their dots. Entries that JSON cannot show beside the ones
// already placed are left out: a key with an empty part, a key that is both a
// value and the parent of another key, and a repeated key (the first wins).
class TxtObject {
 public:
  explicit TxtObject(ptree& tree) : m_tree(tree) {}

  void put(const std::string& key, const std::string& value) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
      size_t dot = key.find('.', begin);
      parts.push_back(key.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
      if (parts.back().empty()) return;
      if (dot == std::string::npos) break;
      begin = dot + 1;
    }
    std::string path;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path += parts[i];
      if (m_leaves.count(path)) return;
      path += '.';
    }
    if (m_leaves.count(key) || m_parents.count(key)) return;

    ptree* node = &m_tree;
    path.clear();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path += parts[i];
      m_parents.insert(path);
      path += '.';
      auto it = node->find(parts[i]);
      node = it == node->not_found() ? &add(*node, parts[i]) : &it->second;
    }
    add(*node, parts.back(), value);
    m_leaves.insert(key);
  }

 private:
  ptree& m_tree;
  std::set<std::string> m_leaves;
  std::set<std::string> m_parents;
};

void addProtocolDetails(ptree& n, const pb::NetNode& node) {
  if (node.has_netbiosinfo()) {
    const auto& m = node.netbiosinfo();
    ptree& g = add(n, "netbios");
    add(g, "name", m.name());
    if (m.has_domain()) add(g, "domain", m.domain());
    if (m.has_user()) add(g, "user", m.user());
    if (m.fileserver()) add(g, "is_file_server", "1");
    if (m.domaincontroller()) add(g, "is_domain_controller", "1");
    if (m.has_mac()) add(g, "mac", hardwareText(m.mac()));
  }
  if (node.has_bonjourinfo()) {
    const auto& m = node.bonjourinfo();
    ptree& g = add(n, "bonjour");
    add(g, "name", m.name());
    if (m.has_model()) add(g, "model", m.model());
    if (m.has_os()) add(g, "os", m.os());
    if (m.serviceinfos_size() > 0) {
      ptree& list = add(g, "serviceinfo_list");
      for (const auto& s : m.serviceinfos()) {
        ptree& entry = add(list, "");
        add(entry, "name", s.name());
        ptree& addinfos = add(entry, "addinfos");
        TxtObject txt(addinfos);
        for (const auto& a : s.addinfos()) txt.put(a.key(), a.value());
      }
    }
  }
  if (node.has_upnpinfo()) {
    const auto& m = node.upnpinfo();
    ptree& g = add(n, "upnp");
    if (m.has_name()) add(g, "name", m.name());
    if (m.has_make()) add(g, "make", m.make());
    if (m.has_model()) add(g, "model", m.model());
    if (m.devicetype_size() > 0) {
      ptree& list = add(g, "type_list");
      for (const auto& t : m.devicetype()) add(list, "", t);
    }
    if (m.servicetypes_size() > 0) {
      ptree& list = add(g, "service_list");
      for (const auto& t : m.servicetypes()) add(list, "", t);
    }
  }
  if (node.has_dhcpinfo()) {
    const auto& m = node.dhcpinfo();
    ptree& g = add(n, "dhcp");
    if (m.has_hostname()) add(g, "name", m.hostname());
    if (m.has_vendor()) add(g, "vendor", m.vendor());
    add(g, "params", m.params());
  }
  if (node.has_dhcp6info()) {
    const auto& m = node.dhcp6info();
    ptree& g = add(n, "dhcp6");
    if (m.has_hostname()) add(g, "name", m.hostname());
    if (m.has_vendor()) add(g, "vendor", m.vendor());
    add(g, "options", m.options());
    add(g, "params", m.optionrequest());
    if (m.has_enterprisenumber()) add(g, "enterpriseid", decimal(m.enterprisenumber()));
  }
  if (node.httpuseragentinfos_size() > 0) {
    ptree& list = add(add(n, "http"), "useragent_list");
    for (const auto& ua : node.httpuseragentinfos()) add(list, "", ua.useragent());
  }
  if (node.has_snmpinfo()) {
    const auto& m = node.snmpinfo();
    ptree& g = add(n, "snmp");
    add(g, "sysoid", m.sysoid());
    if (m.has_name()) add(g, "name", m.name());
    if (m.has_services()) add(g, "services", decimal(m.services()));
    if (m.has_description()) add(g, "description", m.description());
    if (m.has_contact()) add(g, "contact", m.contact());
    if (m.has_location()) add(g, "location", m.location());
  }
}

ptree renderNode(const pb::NetNode& node, const PageSettings& settings) {
  ptree n;
  if (node.has_hwaddress()) add(n, "mac_address", hardwareText(node.hwaddress()));
  ptree& addresses = add(n, "address_list");
  for (const auto& a : node.ipaddresses()) add(addresses, "", fromNetInetAddress(a)->toString());
  add(n, "state", node.has_state() && node.state() == pb::NetNode::STATE_UP ? "up" : "down");

  const std::string bestName = WexoKitOutputProcessor::selectBestName(node);
  if (!bestName.empty()) add(n, "best_name", bestName);
  const auto best = WexoKitOutputProcessor::selectBestIdentity(node);
  const std::pair<const char*, const std::string*> bestMembers[] = {
      {"best_type", &best.type}, {"best_make", &best.make},   {"best_model", &best.model},
      {"best_os", &best.osName}, {"best_osver", &best.osVersion}, {"recog_rank", &best.recogRank}};
  for (const auto& [key, text] : bestMembers)
    if (!text->empty()) add(n, key, *text);
  if (node.has_hostname()) add(n, "host_name", node.hostname());
  if (node.has_vendor()) add(n, "mac_vendor", node.vendor());

  if (settings.dumpLeads) {
    ptree& leads = add(n, "leads");
    for (const auto& id : node.deviceids()) {
      ptree& lead = add(leads, "lead");
      add(lead, "recog_type", id.type());
      if (id.has_device_type()) add(lead, "type", id.device_type());
      if (id.has_market_brand()) add(lead, "market_make", id.market_brand());
      if (id.has_make()) add(lead, "make", id.make());
      if (id.has_market_model()) add(lead, "market_model", id.market_model());
      if (id.has_model()) add(lead, "model", id.model());
      if (id.has_os_name()) add(lead, "os", id.os_name());
      if (id.has_os_version()) add(lead, "osver", id.os_version());
      if (id.has_rank()) add(lead, "recog_rank", percentText(id.rank(), 0.0));
    }
  }
  if (settings.fullProtocolInfo) addProtocolDetails(n, node);
  return n;
}

void putHeader(ptree& page, const KitNetwork& network, const pb::DiscoveredNetwork& d, bool enriched,
               const std::string& timeZone) {
  add(page, "result_state", enriched ? "enriched" : "discovery");
  add(page, "last_scan_timestamp", network.m_startTime.toStrftimeString(0, "%Y-%m-%d %H:%M:%S"));
  add(page, "time_zone", timeZone);
  add(page, "nodes_count", decimal(d.nodecount()));
  add(page, "nodes_up_count", decimal(static_cast<int64_t>(d.nodecount()) - static_cast<int64_t>(d.nodesdowncount())));

  ptree& net = add(page, "network");
  add(net, "address_type", "IPv4");
  add(net, "name", network.m_interfaceName);
  add(net, "address", network.m_network->toString());
  add(net, "mask_prefix_length", decimal(network.m_network->getPrefixLength()));
  if (network.m_gateway) add(net, "gateway_ip_address", network.m_gateway->toString());
  if (network.m_dnsServer) add(net, "dns_address", network.m_dnsServer->toString());

  const net::InternetInfo& info = network.m_internetInfo;
  if (info.valid) {
    ptree& isp = add(page, "isp");
    add(isp, "country_city", info.countryCity);
    add(isp, "address", info.address ? info.address->toString() : std::string());
    add(isp, "host_name", info.hostName);
    add(isp, "latitude", doubleText(info.latitude));
    add(isp, "longitude", doubleText(info.longitude));
    add(isp, "timezone", info.timezone);
    add(isp, "organization", info.organization);
    add(isp, "country_name", info.countryName);
    add(isp, "country_code", info.countryCode);
    add(isp, "continent_code", info.continentCode);
  }
}

void appendPage(const ptree& page, rawdata::OutputBuffer& out) {
  std::ostringstream text;
  boost::property_tree::write_json(text, page, true);
  const std::string s = text.str();
  if (s.size() > UINT32_MAX) TARNWICK_THROW(rawdata::BufferOverflowException, "page too large");
  out.writeLengthPrefixed(rawdata::ReadBuffer(s.data(), static_cast<uint32_t>(s.size())));
}

}  // namespace

DiscoveryOutputProcessor::~DiscoveryOutputProcessor() = default;

void DiscoveryOutputProcessor::process(const std::shared_ptr<KitNetwork>&, bool, const std::string&,
                                       const std::string&, rawdata::OutputBuffer&) {}

WexoKitOutputProcessor::WexoKitOutputProcessor(const std::string& userAgent)
    : m_timeZone(base::TimeStamp::now().toStrftimeString(1, "%Z")),
      m_userAgent(userAgent),
      m_logger(system::Logger::getLogger("tarnwick.wexo.kit")) {}

bool WexoKitOutputProcessor::translateDiscovery(const std::shared_ptr<KitNetwork>& network, bool encode,
                                                const std::shared_ptr<box::BoxBundle>& bundle,
                                                rawdata::OutputBuffer& out) const {
  return kit::translateDiscovery(TranslationContext{m_timeZone, m_userAgent, m_logger}, network, encode, bundle,
                                 out);
}

WexoKitOutputProcessor::PageSettings WexoKitOutputProcessor::PageSettings::fromProperties() {
  const system::FormatPropertiesHelper props(system::System::getProperties());
  PageSettings settings;
  settings.fullProtocolInfo = props.getBoolean(FULL_PROTOCOL_INFO, false);
  settings.dumpLeads = props.getBoolean(DUMP_LEADS, false);
  settings.chunkSize = props.getInt32(CHUNK_SIZE, DEFAULT_CHUNK_SIZE);
  return settings;
}

void WexoKitOutputProcessor::process(const std::shared_ptr<KitNetwork>& network, bool enrich,
                                     const std::string& accountId, const std::string& clientId,
                                     rawdata::OutputBuffer& out) {
  const PageSettings settings = PageSettings::fromProperties();
  auto bundle = std::make_shared<box::BoxBundle>();
  rawdata::AutoResizeStackBuffer<128> request;
  translateDiscovery(network, enrich, bundle, request);

  bool enriched = false;
  if (enrich)
    enriched = enrichDiscovery(accountId, network->interfaceHardwareAddressText(), clientId, bundle,
                               request.getWriteBuffer().toReadBuffer());
  writePages(*network, *bundle, enriched, settings, out);
}

void WexoKitOutputProcessor::writePages(const KitNetwork& network, const box::BoxBundle& bundle, bool enriched,
                                        const PageSettings& settings, rawdata::OutputBuffer& out) const {
  if (!network.m_network) TARNWICK_THROW(base::IllegalArgumentException, "a round without a network");
  const pb::DiscoveredNetwork& d =
      bundle.m_discovery ? bundle.m_discovery->network() : pb::DiscoveredNetwork::default_instance();
  ptree page;
  putHeader(page, network, d, enriched, m_timeZone);

  // A negative size means no paging, like 0.
  const uint64_t k = settings.chunkSize > 0 ? static_cast<uint64_t>(settings.chunkSize) : 0;
  const uint64_t count = bundle.m_nodes.size();
  const uint64_t total = k == 0 ? 1 : count / k + 1;
  uint64_t taken = 0;
  for (uint64_t current = 1;; ++current) {
    ptree nodes;
    while (taken < count) {
      add(nodes, "", renderNode(*bundle.m_nodes[taken], settings));
      ++taken;
      if (k != 0 && taken % k == 0) break;
    }
    add(page, "page_current", decimal(current));
    add(page, "page_total", decimal(total));
    add(page, "page_is_first", current == 1 ? "true" : "false");
    add(page, "page_is_last", current == total ? "true" : "false");
    add(page, "nodes", std::move(nodes));
    appendPage(page, out);
    if (current == total) break;
    page.clear();
  }
}

bool WexoKitOutputProcessor::enrichDiscovery(const std::string& accountId, const std::string& ci,
                                             const std::string& clientId, std::shared_ptr<box::BoxBundle>& bundle,
                                             rawdata::ReadBuffer body) {
  const base::TimeStamp t0 = base::TimeStamp::now();
  try {
    bundle = box::RemoteWexoBox::enrichNetwork(accountId, ci, clientId, body, bundle->m_networkId);
    m_logger->info("Enrichment completed in %s", (base::TimeStamp::now() - t0).toDurationString().c_str());
    return true;
  } catch (const box::ResetContentException& e) {
    reportEnrichmentFailure(e.what(false));
  } catch (const box::ConnectivityException&) {
    reportEnrichmentFailure("communication error with remote server");
  } catch (const box::AccountExpiredException&) {
    reportEnrichmentFailure("account expired");
  } catch (const box::AuthenticationException&) {
    reportEnrichmentFailure("authentication failure");
  } catch (const box::BoxException& e) {
    reportEnrichmentFailure(e.what(false));
  }
  return false;
}

void WexoKitOutputProcessor::reportEnrichmentFailure(const std::string& reason) const {
  // The reason may come from the network: it is only ever an argument.
  m_logger->error("Network enrichment failed: %s", reason.c_str());
  system::System::out("Network enrichment failed: %s\n", reason.c_str());
}

std::string WexoKitOutputProcessor::selectBestName(const pb::NetNode& node) {
  if (node.has_upnpinfo() && node.upnpinfo().has_name()) return node.upnpinfo().name();
  if (node.has_bonjourinfo() && node.bonjourinfo().has_name()) return node.bonjourinfo().name();
  if (node.has_snmpinfo() && node.snmpinfo().has_name()) return node.snmpinfo().name();
  if (node.has_netbiosinfo() && node.netbiosinfo().has_name()) return node.netbiosinfo().name();
  if (node.has_hostname()) return node.hostname();
  if (node.has_dhcpinfo() && node.dhcpinfo().has_hostname()) return node.dhcpinfo().hostname();
  return std::string();
}

WexoKitOutputProcessor::BestIdentity WexoKitOutputProcessor::selectBestIdentity(const pb::NetNode& node) {
  BestIdentity best;
  if (node.deviceids_size() == 0) return best;

  struct Candidate {
    std::string text;
    double rank = 0.0;
  };
  enum { TYPE, MAKE, BRAND, MODEL, MARKET_MODEL, OS_NAME, OS_VERSION, COUNT };
  Candidate c[COUNT];
  for (const auto& id : node.deviceids()) {
    const double r = id.has_rank() ? id.rank() : 0.0;
    const std::pair<bool, const std::string*> fields[COUNT] = {
        {id.has_device_type(), &id.device_type()}, {id.has_make(), &id.make()},
        {id.has_market_brand(), &id.market_brand()}, {id.has_model(), &id.model()},
        {id.has_market_model(), &id.market_model()}, {id.has_os_name(), &id.os_name()},
        {id.has_os_version(), &id.os_version()}};
    for (int i = 0; i < COUNT; ++i) {
      if (r > c[i].rank && fields[i].first) {
        c[i].text = *fields[i].second;
        c[i].rank = r;
      }
    }
  }
  if (c[MAKE].rank <= c[BRAND].rank) c[MAKE] = c[BRAND];
  if (c[MODEL].rank <= c[MARKET_MODEL].rank) c[MODEL] = c[MARKET_MODEL];

  double sum = 0.0;
  int known = 0;
  for (int i : {TYPE, MAKE, MODEL}) {
    if (c[i].text.empty()) continue;
    sum += c[i].rank;
    ++known;
  }
  const double mean = known ? sum / known : 0.01;
  best.type = c[TYPE].text;
  best.make = c[MAKE].text;
  best.model = c[MODEL].text;
  best.osName = c[OS_NAME].text;
  best.osVersion = c[OS_VERSION].text;
  best.recogRank = percentText(mean, 0.5);
  return best;
}

}  // namespace tarnwick::wexo::kit
