// The client side of the identification service: posts a round's messages and
// reads back the identified network.
//
// Request: a multipart/form-data POST to SERVER_HOST / OP_KITIDENTIFYNETWORK
// with the text fields "ci", "s", "kcid", "klid" and the binary part "f" (the
// length-delimited NetDiscovery and NetNode messages). Reply: length-delimited
// messages too: a Response, then, when its status is 200, a NetDiscovery and
// as many NetNode messages as that network's node count announces.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "tarnwick/box/BoxBundle.h"
#include "tarnwick/box/BoxException.h"
#include "tarnwick/https/HttpResponse.h"
#include "tarnwick/https/ResetContentException.h"
#include "tarnwick/rawdata/ReadBuffer.h"

namespace tarnwick::box {

class RemoteWexoBox {
 public:
  // The whole request, connect to last byte, ends within this time.
  static constexpr uint32_t REQUEST_TIMEOUT_MS = 30000;

  // klid, kcid: the account and client ids; ci: the scanning interface's
  // hardware address text; s: the bundle's network id; body: the encoded
  // messages. Returns the service's network, or throws a BoxException kind
  // (ResetContentException passes through as it came).
  static std::shared_ptr<BoxBundle> enrichNetwork(const std::string& klid, const std::string& ci,
                                                  const std::string& kcid, const rawdata::ReadBuffer& body,
                                                  const std::string& s);

  // Runs one transport call. Whatever it raises becomes a
  // ConnectivityException with the same message, except a
  // ResetContentException and memory exhaustion, which pass unchanged.
  static std::shared_ptr<net::http::HttpResponse> callTransport(
      const std::function<std::shared_ptr<net::http::HttpResponse>()>& transport);

  // Reads a reply whose HTTP status was 200. Every node address is checked
  // here, so that nothing built from the bundle later trips over one.
  static std::shared_ptr<BoxBundle> decodeEnrichedNetwork(std::shared_ptr<net::http::HttpResponse> response);
};

}  // namespace tarnwick::box
