// NetBIOS node status answers.
#include "tarnwick/discovery/wire/netbios.h"

using namespace tarnwick::discovery::wire;

// Hands the raw input to the node status parser and ignores its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseNodeStatusResponse(data, size);
  return 0;
}
