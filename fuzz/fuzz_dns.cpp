// DNS and mDNS messages, names with compression, TXT records.
#include <cstdlib>

#include "tarnwick/discovery/wire/dns.h"

using namespace tarnwick::discovery::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = parseDnsMessage(data, size);
  if (!m) return 0;
  for (const auto* r : m->allRecords()) {
    txtKeyValues(r->txt);
    // A name read from the wire, written back uncompressed, reads the same.
    Bytes b;
    if (appendDnsName(b, r->name)) {
      size_t pos = 0;
      auto back = readDnsName(b.data(), b.size(), pos);
      if (!back || !dnsNameEquals(*back, r->name) || pos != b.size()) std::abort();
    }
  }
  return 0;
}
