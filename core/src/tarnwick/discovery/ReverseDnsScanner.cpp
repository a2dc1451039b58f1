// Reverse lookups: a PTR query per address, sent with recursion to the name
// servers in their configured order. A server that does not answer at all
// hands the address on to the next one; any answer ends the lookup, also one
// that says there is no such name.
#include <algorithm>

#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/dns.h"
#include "tarnwick/net/DnsConfig.h"

namespace tarnwick::discovery {
namespace {

constexpr size_t kNameCap = 255;
// The system resolver reads no more servers than these. Each server asked has
// the loop's session limit (3 s) to itself, and a silent one is left sooner,
// once both sends of its query, a second apart, went unanswered (2 s): one
// address takes kMaxServers x 3 s = 9 s at most, 6 s when all are silent.
constexpr size_t kMaxServers = 3;

class PtrSession : public ResultSession<std::string> {
 public:
  // servers: at least one.
  PtrSession(net::InetAddressPtr address, std::vector<net::InetAddressPtr> servers)
      : ResultSession(std::move(address)),
        m_servers(std::move(servers)),
        m_question(wire::reverseDnsName(this->address()->data(), this->address()->getAddressLength())) {}
  net::InetAddressPtr peer() const override { return m_servers[m_current]; }
  uint16_t port() const override { return 53; }

  std::vector<Query> start(QueryIds& ids) override {
    const auto id = uint16_t(ids.next());
    return {Query{id, wire::encodeDnsQuery(id, {{m_question, wire::dnstype::PTR, wire::kDnsClassIn}}, true)}};
  }

  std::vector<Query> unanswered(QueryIds& ids) override {
    if (m_current + 1 >= m_servers.size()) return {};
    ++m_current;
    return start(ids);
  }

  bool answer(uint32_t id, const uint8_t* data, size_t size, QueryIds&, std::vector<Query>&) override {
    auto m = wire::parseDnsMessage(data, size);
    if (!m || !m->isResponse() || m->id != id) return false;
    if (m->rcode() != 0) return true;  // no such name, or the server failed: no name
    for (const auto& a : m->answers)
      if (a.type == wire::dnstype::PTR && wire::dnsNameEquals(a.name, m_question) && !a.target.empty()) {
        m_name = wire::cleanText(a.target, kNameCap);
        break;
      }
    return true;
  }

  std::optional<std::string> result() override {
    if (m_name.empty()) return std::nullopt;
    return m_name;
  }

 private:
  std::vector<net::InetAddressPtr> m_servers;
  size_t m_current = 0;
  std::string m_question;
  std::string m_name;
};

class PtrProtocol : public AddressResolver<std::string>::Protocol {
 public:
  explicit PtrProtocol(const std::vector<net::InetAddressPtr>& servers)
      : m_servers(servers.begin(), servers.begin() + std::min(servers.size(), kMaxServers)) {}
  QueryLoopOptions options() const override {
    QueryLoopOptions o;
    o.resend = std::chrono::milliseconds(1000);  // a recursive server may have to ask further
    return o;
  }
  std::optional<uint32_t> idOf(const uint8_t* data, size_t size) const override {
    return leadingId16(data, size, 12);  // a DNS header at least
  }
  std::unique_ptr<ResultSession<std::string>> open(const net::InetAddressPtr& address) override {
    if (m_servers.empty()) return nullptr;
    return std::make_unique<PtrSession>(address, m_servers);
  }

 private:
  std::vector<net::InetAddressPtr> m_servers;
};

std::vector<net::InetAddressPtr> configuredServers() {
  std::vector<net::InetAddressPtr> servers;
  net::DnsConfig::getDnsServers(servers);
  return servers;
}

}  // namespace

ReverseDnsScanner::ReverseDnsScanner(net::InetNetworkPtr network)
    : ReverseDnsScanner(std::move(network), configuredServers()) {}

ReverseDnsScanner::ReverseDnsScanner(net::InetNetworkPtr network, std::vector<net::InetAddressPtr> servers)
    : AddressResolver(std::make_unique<PtrProtocol>(servers)),
      m_network(std::move(network)),
      m_servers(std::move(servers)) {}

}  // namespace tarnwick::discovery
