// DHCPv4 and DHCPv6 messages, alone and inside captured Ethernet frames.
#include "tarnwick/discovery/wire/dhcp.h"

using namespace tarnwick::discovery::wire;

// The first input byte modulo 3 picks the parser and the remaining bytes are the message. An empty
// input has no selector byte; the default case runs both frame parsers over the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0:
      if (auto d = parseDhcp4(p, n)) d->parameterText();
      break;
    case 1:
      if (auto d = parseDhcp6(p, n)) d->optionText();
      break;
    default:
      parseDhcpFrame(p, n);
      parseEthernetFrame(p, n);
      break;
  }
  return 0;
}
