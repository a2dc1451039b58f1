// HTTPS requests over OpenSSL. Each call opens one connection, sends one
// request and reads the complete reply within a single deadline that covers
// the name lookup, the connect, the TLS handshake and the whole body.
//
// The peer's certificate chain and its name (or IP address) are always
// verified, against the system's CAs plus the PEM file that the property
// "tarnwick.https.cafile" names, when it is set. Sockets are written with
// MSG_NOSIGNAL, so a peer that goes away never raises SIGPIPE in the host.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/base/Exception.h"
#include "tarnwick/https/HttpParam.h"
#include "tarnwick/https/HttpResponse.h"
#include "tarnwick/rawdata/ReadBuffer.h"

namespace tarnwick::net::http {

// Transport, TLS and protocol failures; a passed deadline is a TimeoutException.
TARNWICK_DECLARE_EXCEPTION(HttpException, ::tarnwick::base::IOException);

class HttpsAsyncClient {
 public:
  // Property naming an extra PEM file of trusted CA certificates.
  static constexpr const char* CA_FILE_PROPERTY = "tarnwick.https.cafile";
  // Replies larger than this (headers and body each) are refused.
  static constexpr uint32_t MAX_HEADER_BYTES = 64 * 1024;
  static constexpr uint32_t MAX_BODY_BYTES = 16 * 1024 * 1024;

  // host: "name", "name:port", "1.2.3.4:port", "[v6]:port" or a bare IPv6
  // literal; the port defaults to 443. path starts with '/'. Parameters are
  // sent as the percent-encoded query.
  static std::shared_ptr<HttpResponse> get(const std::string& host, const std::string& path,
                                           const std::vector<HttpParam>& params, uint32_t timeoutMs);
  static std::shared_ptr<HttpResponse> get(const std::string& host, const std::string& path,
                                           uint32_t timeoutMs) {
    return get(host, path, {}, timeoutMs);
  }

  // A multipart/form-data POST: every parameter as a text field, then the
  // body as a binary part under bodyName. Nothing of it goes into the URL.
  static std::shared_ptr<HttpResponse> post(const std::string& host, const std::string& path,
                                            const std::vector<HttpParam>& params,
                                            const std::string& bodyName, const rawdata::ReadBuffer& body,
                                            uint32_t timeoutMs);
};

}  // namespace tarnwick::net::http
