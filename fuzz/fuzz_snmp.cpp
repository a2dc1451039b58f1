// SNMP BER decoding; what decodes must survive encoding and decoding again.
#include <cstdlib>

#include "tarnwick/discovery/wire/snmp.h"

using namespace tarnwick::discovery::wire;

// Decodes the input, encodes the result and decodes that again, aborting when the request id, the
// community or the bindings differ.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = parseSnmpMessage(data, size);
  if (m) {
    const Bytes again = encodeSnmpMessage(*m);
    auto m2 = parseSnmpMessage(again.data(), again.size());
    if (!m2 || m2->requestId != m->requestId || m2->community != m->community ||
        m2->bindings.size() != m->bindings.size())
      std::abort();
    // The binding counts were compared above, so one index is valid in both lists.
    for (size_t i = 0; i < m->bindings.size(); ++i)
      if (m2->bindings[i].oid != m->bindings[i].oid || m2->bindings[i].value.octets != m->bindings[i].value.octets ||
          m2->bindings[i].value.integer != m->bindings[i].value.integer)
        std::abort();
    // The expected community and id come from the decoded message itself.
    parseSystemResponse(data, size, m->community, m->requestId);
  }
  return 0;
}
