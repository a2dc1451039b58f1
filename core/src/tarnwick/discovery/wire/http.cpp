/*
 * Reads HTTP heads from raw bytes: a request head is picked apart here, while a response goes to
 * the shared reply parser under limits set here. Both give an empty result instead of a partial
 * one when the input is refused.
 */
#include "tarnwick/discovery/wire/http.h"

#include "tarnwick/discovery/wire/bytes.h"
#include "tarnwick/discovery/wire/textproto.h"

namespace tarnwick::discovery::wire {

std::optional<HttpRequestHead> parseHttpRequestHead(std::string_view payload) {
  std::string_view first;
  HttpRequestHead h;
  bool haveUa = false, haveHost = false;
  // Runs while splitHead walks the head, before the request line is checked; if that line fails,
  // the collected values are dropped with h. The first header of a name wins, even if its cleaned
  // value is empty.
  auto onHeader = [&](std::string_view name, std::string_view value) {
    if (!haveUa && equalsIgnoreCase(name, "User-Agent")) {
      h.userAgent = cleanText(value, kHttpUserAgentCap);
      haveUa = true;
    } else if (!haveHost && equalsIgnoreCase(name, "Host")) {
      h.host = cleanText(value, kHttpHostCap);
      haveHost = true;
    }
  };
  HeadLimits limits;
  limits.maxLines = 100;
  if (!splitHead(payload, first, onHeader, limits)) return std::nullopt;
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.rfind(' ');
  // The outer spaces delimit the target: in "GET /a HTTP/1.1" they are at 3 and 6, leaving two
  // characters. A single space makes both positions equal and is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0 || sp1 > 16) return std::nullopt;
  for (char c : first.substr(0, sp1))
    if (c < 'A' || c > 'Z') return std::nullopt;
  const std::string_view version = first.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  const std::string_view target = trimBlanks(first.substr(sp1 + 1, sp2 - sp1 - 1));
  if (target.empty()) return std::nullopt;
  h.method = std::string(first.substr(0, sp1));
  h.target = cleanText(target, kHttpTargetCap);
  h.version = std::string(version);
  return h;
}

net::http::ReplyLimits httpFetchLimits(size_t maxBody) {
  net::http::ReplyLimits limits;
  // The head limit is fixed at 16384 bytes, whatever body size the caller allows.
  limits.maxHeadBytes = 16 * 1024;
  limits.maxBodyBytes = maxBody;
  return limits;
}

std::optional<HttpResponse> parseHttpResponse(std::string_view raw, size_t maxBody) {
  HttpResponse r;
  std::string error;
  if (!net::http::parseHttpReply(raw, httpFetchLimits(maxBody), r, error)) return std::nullopt;
  return r;
}

}  // namespace tarnwick::discovery::wire
