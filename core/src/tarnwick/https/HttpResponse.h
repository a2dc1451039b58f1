#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/rawdata/ReadBuffer.h"

namespace tarnwick::net::http {

// A complete reply: status line, headers in the order received, and the body
// with any chunked transfer coding already removed.
class HttpResponse {
 public:
  HttpResponse(int status, std::string reason, std::vector<std::pair<std::string, std::string>> headers,
               std::string body)
      : m_status(status), m_reason(std::move(reason)), m_headers(std::move(headers)),
        m_body(std::move(body)) {}

  int getStatus() const { return m_status; }
  const std::string& getReason() const { return m_reason; }
  const std::vector<std::pair<std::string, std::string>>& getHeaders() const { return m_headers; }
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> getHeader(const std::string& name) const;

  // A reader over the body; it views the bytes held by this response, which
  // must outlive it.
  rawdata::InputBuffer getContent() const {
    return rawdata::InputBuffer(rawdata::ReadBuffer(m_body.data(), static_cast<uint32_t>(m_body.size())));
  }
  const std::string& getBody() const { return m_body; }

 private:
  int m_status;
  std::string m_reason;
  std::vector<std::pair<std::string, std::string>> m_headers;
  std::string m_body;
};

}  // namespace tarnwick::net::http
