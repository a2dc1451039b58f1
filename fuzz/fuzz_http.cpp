// HTTP request heads from captured payloads and fetched responses.
#include <string_view>

#include "tarnwick/discovery/wire/http.h"

using namespace tarnwick::discovery::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parseHttpRequestHead(text);
  parseHttpResponse(text, 4096);
  return 0;
}
