// One GET through the library's HTTPS client, for tests that must run it under
// `ip netns exec` (so that the namespace's own /etc/resolv.conf applies).
// Usage: https_probe HOST PATH TIMEOUT_MS; prints "status=N" or "exception=TYPE".
#include <cstdio>
#include <cstdlib>

#include "tarnwick/https/HttpsAsyncClient.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  try {
    auto r = tarnwick::net::http::HttpsAsyncClient::get(argv[1], argv[2], uint32_t(std::atoi(argv[3])));
    std::printf("status=%d\n", r->getStatus());
  } catch (const tarnwick::base::Exception& e) {
    std::printf("exception=%s\n%s\n", e.getType().c_str(), e.what(false).c_str());
  }
  return 0;
}
