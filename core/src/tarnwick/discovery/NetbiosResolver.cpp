// NetBIOS node status: one 50-byte query to UDP 137 of each address, the name
// table of the answer read by the wire codec.
#include "tarnwick/discovery/Resolvers.h"
#include "tarnwick/discovery/wire/netbios.h"

namespace tarnwick::discovery {
namespace {

class NodeStatusSession : public RecordSession<NetbiosInfoPtr> {
 public:
  using RecordSession::RecordSession;
  uint16_t port() const override { return wire::kNetbiosNamePort; }

  std::vector<Query> start(QueryIds& ids) override {
    const auto id = uint16_t(ids.next());
    return {Query{id, wire::encodeNodeStatusQuery(id)}};
  }

  bool answer(uint32_t id, const uint8_t* data, size_t size, QueryIds&, std::vector<Query>&) override {
    auto status = wire::parseNodeStatusResponse(data, size, uint16_t(id));
    if (!status) return false;
    if (status->name.empty()) return true;  // a host without a workstation name: nothing to tell
    NetbiosInfoPtr info(new NetbiosInfo);
    info->address = address();
    info->name = status->name;
    info->domain = status->domain;
    info->user = status->user;
    if (status->mac) info->hardwareAddress = new net::HardwareAddress(status->mac->data(), status->mac->size());
    info->fileServer = status->fileServer;
    info->domainController = status->domainController;
    info->time = base::TimeStamp::now();
    m_record = info;
    return true;
  }

};

class NodeStatusProtocol : public AddressResolver<NetbiosInfoPtr>::Protocol {
 public:
  std::optional<uint32_t> idOf(const uint8_t* data, size_t size) const override {
    return leadingId16(data, size, 2);
  }
  std::unique_ptr<ResultSession<NetbiosInfoPtr>> open(const net::InetAddressPtr& address) override {
    if (address->getFamily() != net::InetAddress::IPv4) return nullptr;  // NetBIOS over TCP/IP is IPv4 only
    return std::make_unique<NodeStatusSession>(address);
  }
};

}  // namespace

NetbiosResolver::NetbiosResolver() : AddressResolver(std::make_unique<NodeStatusProtocol>()) {}

}  // namespace tarnwick::discovery
