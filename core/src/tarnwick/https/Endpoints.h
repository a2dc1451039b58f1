// Where the kit's remote services live. Each endpoint has a production and a
// test value; both are installation settings kept in the process-wide property
// store, read at the moment of use so that a later configuration takes effect:
//
//   tarnwick.box.endpoint.production.host / .path    identification service
//   tarnwick.box.endpoint.test.host       / .path
//   tarnwick.internetcheck.production.host / .path   internet-check service
//   tarnwick.internetcheck.test.host       / .path
//
// A host may carry a port ("name:port"). No host is built in: an endpoint
// without a configured host is empty, and its caller sends nothing.
#pragma once
#include <string>

namespace tarnwick::box {

// A value read from the current endpoint choice; converts to a text so it can
// be passed where a host or path text is expected.
class EndpointValue {
 public:
  enum Which { IDENTIFY_HOST, IDENTIFY_PATH, INTERNETCHECK_HOST, INTERNETCHECK_PATH };
  constexpr explicit EndpointValue(Which which) : m_which(which) {}
  std::string get() const;
  operator std::string() const { return get(); }

 private:
  Which m_which;
};

// Host and path of the identification service.
extern const EndpointValue SERVER_HOST;
extern const EndpointValue OP_KITIDENTIFYNETWORK;
// Host and path of the internet-check service.
extern const EndpointValue INTERNETCHECK_HOST;
extern const EndpointValue INTERNETCHECK_PATH;

// Chooses the production (true, the initial choice) or the test endpoints.
void initEndpointAndOp(bool production);
bool isProductionEndpoint();

}  // namespace tarnwick::box
