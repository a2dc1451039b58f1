// SNMP v2c: one GET of the system group to UDP 161 of each address.
#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/snmp.h"

namespace tarnwick::discovery {
namespace {

class SystemGroupSession : public RecordSession<SnmpInfoPtr> {
 public:
  // The string is not copied: it belongs to the protocol object that opens the session and must
  // outlive it.
  SystemGroupSession(net::InetAddressPtr address, const std::string& community)
      : RecordSession(std::move(address)), m_community(community) {}
  uint16_t port() const override { return wire::kSnmpPort; }

  std::vector<Query> start(QueryIds& ids) override {
    // One number serves as the query's key and as the request id in the packet, which lets idOf()
    // lead a response back to this session.
    const auto id = ids.next();
    return {Query{id, wire::encodeSystemQuery(m_community, int32_t(id))}};
  }

  bool answer(uint32_t id, const uint8_t* data, size_t size, QueryIds&, std::vector<Query>&) override {
    auto sys = wire::parseSystemResponse(data, size, m_community, int32_t(id));
    if (!sys) return false;
    SnmpInfoPtr info(new SnmpInfo);
    info->address = address();
    info->sysOid = sys->sysObjectId;
    info->name = sys->name;
    info->description = sys->description;
    info->contact = sys->contact;
    info->location = sys->location;
    // An agent that leaves the value out is stored as 0, the same as one that reports 0.
    info->services = sys->services.value_or(0);
    info->time = base::TimeStamp::now();
    m_record = info;
    return true;
  }

 private:
  const std::string& m_community;
};

class SystemGroupProtocol : public AddressResolver<SnmpInfoPtr>::Protocol {
 public:
  explicit SystemGroupProtocol(std::string community) : m_community(std::move(community)) {}
  QueryLoopOptions options() const override {
    QueryLoopOptions o;
    o.idMask = 0x7FFFFFFF;  // request ids are positive 32-bit integers
    return o;
  }
  std::optional<uint32_t> idOf(const uint8_t* data, size_t size) const override {
    auto m = wire::parseSnmpMessage(data, size);
    // A negative id cannot belong to a query under the 31-bit mask; cast to unsigned, -1 would
    // become 0xFFFFFFFF.
    if (!m || m->pduType != wire::ber::Response || m->requestId < 0) return std::nullopt;
    return uint32_t(m->requestId);
  }
  std::unique_ptr<ResultSession<SnmpInfoPtr>> open(const net::InetAddressPtr& address) override {
    return std::make_unique<SystemGroupSession>(address, m_community);
  }

 private:
  std::string m_community;
};

}  // namespace

// The base is initialised before the member, so the protocol gets a copy and only then is the
// string moved. Moving it in the first step would leave getCommunity() with a moved-from string.
SnmpResolver::SnmpResolver(std::string community)
    : AddressResolver(std::make_unique<SystemGroupProtocol>(community)), m_community(std::move(community)) {}

}  // namespace tarnwick::discovery
