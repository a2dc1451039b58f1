// HTTP/1.x heads: requests seen in captured TCP payloads (for user agents) and
// the response of a description fetch.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/https/HttpReply.h"

namespace tarnwick::discovery::wire {

struct HttpRequestHead {
  std::string method, target, version;  // "GET", "/index.html", "HTTP/1.1"
  std::string userAgent, host;
};

constexpr size_t kHttpUserAgentCap = 512;
constexpr size_t kHttpHostCap = 255;
constexpr size_t kHttpTargetCap = 1024;

// The head of a request at the start of a TCP payload. Empty unless the payload
// starts with a request line: a method of 1 to 16 upper-case letters, a target,
// and "HTTP/1.0" or "HTTP/1.1". Headers cut off by the end of the segment are
// not read. Texts are cleaned and capped at the sizes above.
std::optional<HttpRequestHead> parseHttpRequestHead(std::string_view payload);

using HttpResponse = net::http::ParsedReply;
// A complete response as read from a connection closed by the server (or cut at
// its Content-Length): status line, headers, and the body, chunked transfer
// coding undone. Empty when malformed or when the body would exceed maxBody.
std::optional<HttpResponse> parseHttpResponse(std::string_view raw, size_t maxBody);
// The limits of a fetch of a document of at most maxBody bytes.
net::http::ReplyLimits httpFetchLimits(size_t maxBody);

}  // namespace tarnwick::discovery::wire
