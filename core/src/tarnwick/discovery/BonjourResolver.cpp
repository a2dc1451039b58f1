// mDNS / DNS-SD of one host, asked by unicast DNS queries to its port 5353 (the
// host answers such one-shot queries directly, RFC 6762 6.7): the reverse name
// of its address gives its mDNS name, the service type enumeration its types,
// each type its instances, and each instance its SRV and TXT records. Records
// that come along in an answer's other sections are used as they come.
#include <set>

#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/dns.h"

namespace tarnwick::discovery {
namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kServiceTypes = "_services._dns-sd._udp.local";
constexpr const char* kDeviceInfo = "_device-info._tcp.local";
constexpr size_t kNameCap = 255;
constexpr size_t kKeyCap = 64;
constexpr size_t kValueCap = 255;
constexpr size_t kMaxTypes = 16;
constexpr size_t kMaxServices = 32;
constexpr size_t kMaxTxtKeys = 64;
// Counts the queries of one session. The other caps keep it from being reached: 2 opening queries,
// at most 16 for types and 2 for each of 32 instances make 82. Raising those caps can make this
// one bind.
constexpr size_t kMaxQueries = 96;

// Folds ASCII letters only and leaves other bytes alone, so UTF-8 instance names survive and the
// locale plays no part.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

class MdnsSession : public ResultSession<BonjourInfoPtr> {
 public:
  // The parameter has been moved into the base by the time m_reverse is built, so the address is
  // read back through this->address().
  explicit MdnsSession(net::InetAddressPtr address)
      : ResultSession(std::move(address)),
        m_reverse(wire::reverseDnsName(this->address()->data(), this->address()->getAddressLength())) {}
  uint16_t port() const override { return kMdnsPort; }

  std::vector<Query> start(QueryIds& ids) override {
    std::vector<Query> out;
    ask(out, ids, m_reverse, wire::dnstype::PTR);
    ask(out, ids, kServiceTypes, wire::dnstype::PTR);
    return out;
  }

  // False means the datagram is not an answer to this query: unreadable, itself a query, or under
  // another id. Otherwise records of all sections go through take(), which may add further queries
  // to followUps.
  bool answer(uint32_t id, const uint8_t* data, size_t size, QueryIds& ids, std::vector<Query>& followUps) override {
    auto m = wire::parseDnsMessage(data, size);
    if (!m || !m->isResponse() || m->id != id) return false;
    for (const auto* r : m->allRecords()) take(*r, followUps, ids);
    return true;
  }

  // Gives no result unless a name or a service was learnt; an operating system alone is not
  // enough. Without a reverse name, the host of the first SRV record that had one stands in.
  std::optional<BonjourInfoPtr> result() override {
    if (m_name.empty() && m_services.empty()) return std::nullopt;
    BonjourInfoPtr info(new BonjourInfo);
    info->address = address();
    info->name = !m_name.empty() ? m_name : m_srvHost;
    for (auto& [key, s] : m_services) {
      // The keys are whole instance names, such as "desk._device-info._tcp.local", so the type is
      // matched as a suffix. The leading dot makes it match at a label boundary.
      if (lower(key).ends_with("." + std::string(kDeviceInfo))) {
        auto model = s.txt.find("model");
        if (model != s.txt.end()) info->model = model->second;
      }
      info->services[s.name] = s;
    }
    info->os = m_os;
    info->time = base::TimeStamp::now();
    return info;
  }

 private:
  void ask(std::vector<Query>& out, QueryIds& ids, const std::string& name, uint16_t type) {
    // The key joins the folded name and the type, as in "_http._tcp.local/12" for PTR, so names
    // differing only in case are asked once. The cap is tested first, so a refused query is not
    // recorded as asked.
    if (m_asked.size() >= kMaxQueries || !m_asked.insert(lower(name) + "/" + std::to_string(type)).second) return;
    const auto id = uint16_t(ids.next());
    auto q = wire::encodeDnsQuery(id, {{name, type, wire::kDnsClassIn}}, false);
    if (!q.empty()) out.push_back(Query{id, std::move(q)});
  }

  void take(const wire::DnsRecord& r, std::vector<Query>& out, QueryIds& ids) {
    const std::string name = lower(r.name);
    // What a PTR record means depends on its owner: the reverse name gives the host name, the
    // enumeration name gives a type, and a type already in m_types gives an instance. PTR records
    // of other owners are ignored.
    if (r.type == wire::dnstype::PTR && !r.target.empty()) {
      if (wire::dnsNameEquals(r.name, m_reverse)) {
        m_name = wire::cleanText(r.target, kNameCap);
      } else if (wire::dnsNameEquals(r.name, kServiceTypes)) {
        if (m_types.size() < kMaxTypes && m_types.insert(lower(r.target)).second)
          ask(out, ids, r.target, wire::dnstype::PTR);
      } else if (m_types.count(name) && m_services.size() < kMaxServices) {
        const std::string key = lower(r.target);
        // An instance announced again keeps the data it has and starts no new queries.
        if (!m_services.count(key)) {
          m_services[key].name = wire::cleanText(r.target, kNameCap);
          ask(out, ids, r.target, wire::dnstype::SRV);
          ask(out, ids, r.target, wire::dnstype::TXT);
        }
      }
      return;
    }
    // SRV and TXT records count only for an instance that a PTR record has introduced. One that
    // comes before its PTR is dropped here, and the queries sent when the instance is added fetch
    // it again.
    auto s = m_services.find(name);
    if (r.type == wire::dnstype::SRV && s != m_services.end()) {
      s->second.host = wire::cleanText(r.target, kNameCap);
      s->second.port = r.port;
      if (m_srvHost.empty()) m_srvHost = s->second.host;
    } else if (r.type == wire::dnstype::TXT && s != m_services.end()) {
      // A later TXT record replaces the earlier one as a whole. Within one record emplace() keeps
      // the first value of a repeated key.
      s->second.txt.clear();
      for (const auto& [k, v] : wire::txtKeyValues(r.txt)) {
        if (s->second.txt.size() >= kMaxTxtKeys) break;
        const std::string key = wire::cleanText(k, kKeyCap);
        if (!key.empty()) s->second.txt.emplace(key, wire::cleanText(v, kValueCap));
      }
    } else if (r.type == wire::dnstype::HINFO && m_os.empty()) {
      m_os = wire::cleanText(r.os, kNameCap);
    }
  }

  std::string m_reverse;
  std::string m_name, m_srvHost, m_os;
  std::set<std::string> m_asked, m_types;            // names folded to lower case
  std::map<std::string, BonjourService> m_services;  // by the folded instance name
};

class MdnsProtocol : public AddressResolver<BonjourInfoPtr>::Protocol {
 public:
  QueryLoopOptions options() const override {
    QueryLoopOptions o;
    o.sessionLimit = std::chrono::milliseconds(4000);
    return o;
  }
  std::optional<uint32_t> idOf(const uint8_t* data, size_t size) const override {
    return leadingId16(data, size, 12);  // a DNS header at least
  }
  std::unique_ptr<ResultSession<BonjourInfoPtr>> open(const net::InetAddressPtr& address) override {
    return std::make_unique<MdnsSession>(address);
  }
};

}  // namespace

BonjourResolver::BonjourResolver(net::InetNetworkPtr network, Listener* owner)
    : AddressResolver(std::make_unique<MdnsProtocol>()), m_network(std::move(network)), m_owner(owner) {}

// The worker calls resultStored(), which this class overrides, so it must end before this part of
// the object is gone. The base destructor would join it too late.
BonjourResolver::~BonjourResolver() { stopWorker(); }

// Runs on the worker thread after setResult() has released the lock, so the owner can already get
// this record through getResult().
void BonjourResolver::resultStored(const net::InetAddressPtr&, const BonjourInfoPtr& info) {
  if (m_owner) m_owner->bonjourInfoReceived(*this, info);
}

}  // namespace tarnwick::discovery
