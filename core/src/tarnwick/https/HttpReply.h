// Reading an HTTP/1.x reply off a byte stream. One reader serves the HTTPS
// client and the plain-HTTP fetches of the discovery resolvers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::net::http {

struct ReplyLimits {
  size_t maxHeadBytes = 64 * 1024;         // status line and headers, each reply
  size_t maxBodyBytes = 16 * 1024 * 1024;  // the body after transfer decoding
};

struct ParsedReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received, values trimmed
  std::string body;                                          // chunked coding removed
};

// Where the reply's bytes come from. read may throw (a deadline, a broken
// connection); such exceptions pass through the reader unchanged.
class ReplySource {
 public:
  // Up to len bytes into buf; 0 at the end of the stream.
  virtual size_t read(char* buf, size_t len) = 0;
  // Called once the stream has ended while its end delimits the body: null
  // when that end is a proper one, else why it may have cut the body short.
  virtual const char* improperEnd() const { return nullptr; }

 protected:
  ~ReplySource() = default;
};

// Reads one reply. Interim 1xx replies are passed over. The body is framed by
// "Transfer-Encoding: chunked", else by Content-Length, else by the end of the
// stream; 204 and 304 replies have none. Lines end with CRLF or a bare LF,
// and header lines without a colon are passed over. Bytes after the body are
// left unread. False with `error` set when the reply is malformed, cut off or
// larger than the limits.
bool readHttpReply(ReplySource& source, const ReplyLimits& limits, ParsedReply& out, std::string& error);

// The same over a reply received whole, the stream having ended after it.
bool parseHttpReply(std::string_view bytes, const ReplyLimits& limits, ParsedReply& out, std::string& error);

// ASCII case-insensitive comparison (header names, coding names).
bool headerNameEquals(std::string_view a, std::string_view b);

}  // namespace tarnwick::net::http
