// SSDP answers, description URLs and the device description XML.
#include <string_view>

#include "tarnwick/discovery/wire/ssdp.h"

using namespace tarnwick::discovery::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = parseSsdpMessage(text)) fetchableLocation(r->location, 0x0A000002, Ipv4Network{0x0A000000, 24});
  parseHttpUrl(text);
  parseUpnpDescription(text);
  return 0;
}
