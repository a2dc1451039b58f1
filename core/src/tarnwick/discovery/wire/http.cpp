#include "tarnwick/discovery/wire/http.h"

#include "tarnwick/discovery/wire/bytes.h"
#include "tarnwick/discovery/wire/textproto.h"

namespace tarnwick::discovery::wire {

std::optional<HttpRequestHead> parseHttpRequestHead(std::string_view payload) {
  std::string_view first;
  HttpRequestHead h;
  bool haveUa = false, haveHost = false;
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

std::optional<HttpResponse> parseHttpResponse(std::string_view raw, size_t maxBody) {
  const size_t headEnd = raw.find("\r\n\r\n");
  const size_t headEndLf = raw.find("\n\n");
  size_t bodyStart;
  if (headEnd != std::string_view::npos && (headEndLf == std::string_view::npos || headEnd < headEndLf))
    bodyStart = headEnd + 4;
  else if (headEndLf != std::string_view::npos)
    bodyStart = headEndLf + 2;
  else
    return std::nullopt;
  std::string_view first;
  long long contentLength = -1;
  bool chunked = false;
  auto onHeader = [&](std::string_view name, std::string_view value) {
    if (equalsIgnoreCase(name, "Content-Length")) {
      long long n = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || n > (1ll << 40)) return;
        n = n * 10 + (c - '0');
      }
      if (!value.empty()) contentLength = n;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      chunked = value.find("chunked") != std::string_view::npos;
    }
  };
  if (!splitHead(raw.substr(0, bodyStart), first, onHeader)) return std::nullopt;
  if (!startsWithIgnoreCase(first, "HTTP/1.") || first.size() < 12 || first[8] != ' ') return std::nullopt;
  HttpResponse r;
  for (size_t i = 9; i < 12; ++i) {
    if (first[i] < '0' || first[i] > '9') return std::nullopt;
    r.status = r.status * 10 + (first[i] - '0');
  }
  std::string_view body = raw.substr(bodyStart);
  if (chunked) {
    size_t pos = 0;
    while (true) {
      const size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) return std::nullopt;
      size_t n = 0, digits = 0;
      for (size_t i = pos; i < nl; ++i) {
        const char c = body[i];
        const int d = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') ? (c | 0x20) - 'a' + 10 : -1;
        if (d < 0) break;  // chunk extensions or the CR
        if (++digits > 8) return std::nullopt;
        n = n * 16 + size_t(d);
      }
      if (digits == 0) return std::nullopt;
      pos = nl + 1;
      if (n == 0) break;
      if (n > body.size() - pos || r.body.size() + n > maxBody) return std::nullopt;
      r.body.append(body.substr(pos, n));
      pos += n;
      if (pos < body.size() && body[pos] == '\r') ++pos;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    }
    return r;
  }
  if (contentLength >= 0) {
    if (size_t(contentLength) > body.size() || size_t(contentLength) > maxBody) return std::nullopt;
    body = body.substr(0, size_t(contentLength));
  }
  if (body.size() > maxBody) return std::nullopt;
  r.body = std::string(body);
  return r;
}

}  // namespace tarnwick::discovery::wire
