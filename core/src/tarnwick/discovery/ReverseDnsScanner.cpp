// Reverse lookups: a PTR query per address, sent with recursion to a name server.
#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/dns.h"
#include "tarnwick/net/DnsConfig.h"

namespace tarnwick::discovery {
namespace {

constexpr size_t kNameCap = 255;

class PtrSession : public ResultSession<std::string> {
 public:
  PtrSession(net::InetAddressPtr address, net::InetAddressPtr server)
      : ResultSession(std::move(address)),
        m_server(std::move(server)),
        m_question(wire::reverseDnsName(this->address()->data(), this->address()->getAddressLength())) {}
  net::InetAddressPtr peer() const override { return m_server; }
  uint16_t port() const override { return 53; }

  std::vector<Query> start(QueryIds& ids) override {
    const auto id = uint16_t(ids.next());
    return {Query{id, wire::encodeDnsQuery(id, {{m_question, wire::dnstype::PTR, wire::kDnsClassIn}}, true)}};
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
  net::InetAddressPtr m_server;
  std::string m_question;
  std::string m_name;
};

class PtrProtocol : public AddressResolver<std::string>::Protocol {
 public:
  explicit PtrProtocol(net::InetAddressPtr server) : m_server(std::move(server)) {}
  QueryLoopOptions options() const override {
    QueryLoopOptions o;
    o.resend = std::chrono::milliseconds(1000);  // a recursive server may have to ask further
    return o;
  }
  std::optional<uint32_t> idOf(const uint8_t* data, size_t size) const override {
    return leadingId16(data, size, 12);  // a DNS header at least
  }
  std::unique_ptr<ResultSession<std::string>> open(const net::InetAddressPtr& address) override {
    if (!m_server) return nullptr;
    return std::make_unique<PtrSession>(address, m_server);
  }

 private:
  net::InetAddressPtr m_server;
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
    : AddressResolver(std::make_unique<PtrProtocol>(servers.empty() ? nullptr : servers.front())),
      m_network(std::move(network)),
      m_servers(std::move(servers)) {}

}  // namespace tarnwick::discovery
