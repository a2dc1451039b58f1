#include "tarnwick/box/RemoteWexoBox.h"

#include <google/protobuf/io/coded_stream.h>

#include <new>
#include <vector>

#include "tarnwick/https/Endpoints.h"
#include "tarnwick/https/HttpsAsyncClient.h"
#include "tarnwick/net/HardwareAddress.h"

namespace tarnwick::box {
namespace {

using google::protobuf::io::CodedInputStream;

// The failure texts of one message read: size prefix missing, size beyond the
// bytes left, bytes that do not parse.
struct ReadTexts {
  const char* sizeRead;
  const char* size;
  const char* parse;
};

void readMessage(CodedInputStream& in, google::protobuf::MessageLite& message, const ReadTexts& texts) {
  uint32_t size = 0;
  if (!in.ReadVarint32(&size)) TARNWICK_THROW(BoxException, texts.sizeRead);
  const void* data = nullptr;
  int available = 0;
  if (!in.GetDirectBufferPointer(&data, &available)) {
    data = "";
    available = 0;
  }
  if (static_cast<uint64_t>(available) < size) TARNWICK_THROW(BoxException, texts.size);
  if (!message.ParseFromArray(data, static_cast<int>(size))) TARNWICK_THROW(BoxException, texts.parse);
  in.Skip(static_cast<int>(size));
}

bool validHardwareAddress(const pb::NetHardwareAddress& a) {
  return a.address().size() <= net::HardwareAddress::MAX_LENGTH;
}

// The family decides how many bytes the address must have (the reading side
// takes IPv4 for family 1 and IPv6 for anything else).
bool validInetAddress(const pb::NetInetAddress& a) {
  const size_t expected = a.family() == pb::NetInetAddress::IPV4 ? 4 : 16;
  return a.inetaddress().size() == expected;
}

bool validNodeAddresses(const pb::NetNode& node) {
  if (node.has_hwaddress() && !validHardwareAddress(node.hwaddress())) return false;
  for (const auto& a : node.ipaddresses())
    if (!validInetAddress(a)) return false;
  if (node.has_netbiosinfo() && node.netbiosinfo().has_mac() && !validHardwareAddress(node.netbiosinfo().mac()))
    return false;
  return true;
}

}  // namespace

std::shared_ptr<net::http::HttpResponse> RemoteWexoBox::callTransport(
    const std::function<std::shared_ptr<net::http::HttpResponse>()>& transport) {
  std::shared_ptr<net::http::HttpResponse> response;
  try {
    response = transport();
  } catch (const ResetContentException&) {
    throw;  // the caller tells this one apart from a lost connection
  } catch (const base::Exception& e) {
    TARNWICK_THROW(ConnectivityException, e.what(false));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Whatever the transport raised from the standard family (system errors
    // of sockets or threads) is still a failed connection.
    TARNWICK_THROW(ConnectivityException, e.what());
  }
  if (!response) TARNWICK_THROW(ConnectivityException, "no reply");
  return response;
}

std::shared_ptr<BoxBundle> RemoteWexoBox::enrichNetwork(const std::string& klid, const std::string& ci,
                                                        const std::string& kcid, const rawdata::ReadBuffer& body,
                                                        const std::string& s) {
  const std::vector<net::http::HttpParam> params{{"ci", ci}, {"s", s}, {"kcid", kcid}, {"klid", klid}};
  auto response = callTransport([&] {
    return net::http::HttpsAsyncClient::post(SERVER_HOST, OP_KITIDENTIFYNETWORK, params, "f", body,
                                             REQUEST_TIMEOUT_MS);
  });
  if (response->getStatus() != 200)
    TARNWICK_THROW(BoxException, "HTTP error: " + std::to_string(response->getStatus()));
  return decodeEnrichedNetwork(response);
}

std::shared_ptr<BoxBundle> RemoteWexoBox::decodeEnrichedNetwork(std::shared_ptr<net::http::HttpResponse> response) {
  if (!response) TARNWICK_THROW(BoxException, "remote server error (no reply)");
  const std::string& content = response->getBody();
  CodedInputStream in(reinterpret_cast<const uint8_t*>(content.data()), static_cast<int>(content.size()));

  pb::Response status;
  readMessage(in, status,
              {"remote server error (read msg size)", "remote server error (msg size)",
               "remote server error (parse API Response msg)"});
  switch (status.statuscode()) {
    case 200: break;
    case 401: TARNWICK_THROW(AuthenticationException, "auth error");
    case 402: TARNWICK_THROW(AccountExpiredException, "account expired");
    default: TARNWICK_THROW(BoxException, "error code: " + std::to_string(status.statuscode()));
  }

  auto bundle = std::make_shared<BoxBundle>();
  bundle->m_discovery = std::make_shared<pb::NetDiscovery>();
  readMessage(in, *bundle->m_discovery,
              {"remote server error (read msg size)", "remote server error (msg size)",
               "remote server error (parse NetDiscovery msg)"});

  // The count only bounds the loop: nothing is reserved from it, so a huge
  // or negative count costs nothing before the bytes run out.
  const int32_t n = bundle->m_discovery->network().nodecount();
  for (int32_t i = 0; i < n; ++i) {
    auto node = std::make_shared<pb::NetNode>();
    readMessage(in, *node,
                {"remote server error (read node size)", "remote server error (node size)",
                 "remote server error (parse node)"});
    if (!validNodeAddresses(*node)) TARNWICK_THROW(BoxException, "remote server error (bad node address)");
    bundle->m_nodes.push_back(std::move(node));
  }
  return bundle;
}

}  // namespace tarnwick::box
