/*
 * Parses one HTTP/1.x reply from a pull-style byte source under size limits. Reader collects
 * source bytes in a buffer, reads the head line by line, then chooses how the body is delimited.
 * Problems found in the reply are thrown as ReplyError and turned into a false result with a
 * message by readHttpReply; exceptions from the source are of other types and pass through.
 * parseHttpReply runs the same path over bytes in memory.
 */
#include "tarnwick/https/HttpReply.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnwick::net::http {
namespace {

// Sixteen 1xx replies are skipped; a seventeenth ends the read, so a peer cannot keep it going
// with them.
constexpr int kMaxInterimReplies = 16;
// The empty line that ends the trailers counts as well, leaving room for 63 headers.
constexpr int kMaxTrailerLines = 64;
constexpr size_t kMaxChunkLine = 1024;

struct ReplyError {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw ReplyError{std::move(message)}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Sixteen digits fit in 64 bits in either base, so the sum cannot overflow. Signs and inner blanks
// are refused as non-digits. In base 16, "1a" gives 1 * 16 + 10 = 26.
uint64_t parseLength(std::string_view text, int base) {
  const std::string_view t = trimBlanks(text);
  if (t.empty() || t.size() > 16) fail("bad length \"" + std::string(t.substr(0, 40)) + "\" in the reply");
  uint64_t v = 0;
  for (char c : t) {
    int d;
    if (isDigit(c)) d = c - '0';
    else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') d = lower(c) - 'a' + 10;
    else fail("bad length \"" + std::string(t) + "\" in the reply");
    v = v * uint64_t(base) + uint64_t(d);
  }
  return v;
}

// Holds the unread input as m_buf from m_pos on. It may draw more from the source than the reply
// needs, and that surplus goes away with the Reader, so it is used for a single reply.
class Reader {
 public:
  Reader(ReplySource& source, const ReplyLimits& limits) : m_source(source), m_limits(limits) {}

  void read(ParsedReply& out) {
    for (int interim = 0;; ++interim) {
      // Starts clean each round, so headers of an interim reply do not mix with those of the final
      // one.
      out = ParsedReply{};
      readHead(out);
      if (out.status >= 100 && out.status < 200) {
        if (interim == kMaxInterimReplies) fail("too many interim replies");
        continue;  // the real reply follows
      }
      const std::string* te = header(out, "Transfer-Encoding");
      const std::string* cl = header(out, "Content-Length");
      // Comes first because these replies have no body even when they carry a Content-Length;
      // waiting for one would block or fail.
      if (out.status == 204 || out.status == 304) {
        // no body
      } else if (te && !headerNameEquals(*te, "identity")) {
        // The whole header value is compared, so a list such as "gzip, chunked" is refused rather
        // than returned half decoded.
        if (!headerNameEquals(*te, "chunked")) fail("unsupported transfer coding \"" + te->substr(0, 40) + "\"");
        readChunked(out.body);
      } else if (cl) {
        out.body = readExactly(parseLength(*cl, 10));
      } else {
        readToEnd(out.body);
      }
      return;
    }
  }

 private:
  static const std::string* header(const ParsedReply& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (headerNameEquals(k, name)) return &v;
    return nullptr;
  }

  bool fill() {
    char buf[16384];
    const size_t n = m_source.read(buf, sizeof buf);
    if (n == 0) return false;
    m_buf.append(buf, n);
    return true;
  }

  // The next line without its CRLF or LF; fails with `tooLong` past limit
  // bytes, or with `closed` when the stream ends first.
  std::string readLine(size_t limit, const char* closed, const char* tooLong = "reply line too long") {
    // Search resumes where the last one ended, so a long line arriving in small pieces is not
    // scanned again from its start.
    size_t searched = m_pos;
    for (;;) {
      const size_t nl = m_buf.find('\n', searched);
      if (nl != std::string::npos) {
        size_t end = nl;
        if (end > m_pos && m_buf[end - 1] == '\r') --end;
        if (end - m_pos > limit) break;
        // The line must be copied out before consume, which may erase the bytes it lies in.
        std::string line = m_buf.substr(m_pos, end - m_pos);
        consume(nl + 1 - m_pos);
        return line;
      }
      if (m_buf.size() - m_pos > limit) break;
      searched = m_buf.size();
      if (!fill()) fail(closed);
    }
    fail(tooLong);
  }

  void consume(size_t n) {
    m_pos += n;
    // Keep the buffer from growing with what was read already.
    if (m_pos > 65536 && m_pos * 2 > m_buf.size()) {
      m_buf.erase(0, m_pos);
      m_pos = 0;
    }
  }

  void readHead(ParsedReply& out) {
    // Tells a stream that ended before any reply from one cut off inside the headers.
    const bool first = m_buf.size() == m_pos;
    if (first && !fill()) fail("connection closed without a reply");
    // One allowance for the whole head: each line reduces what the next may use.
    size_t left = m_limits.maxHeadBytes;
    const char* closed = "connection closed inside the reply headers";
    const char* tooLarge = "reply headers too large";
    std::string line = readLine(left, closed, tooLarge);
    left -= line.size();
    // "HTTP/1.x NNN reason"
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !isDigit(line[7]) || line[8] != ' ' ||
        !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
      fail("malformed status line \"" + line.substr(0, 80) + "\"");
    out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // In "HTTP/1.1 200 OK" the reason starts at index 13; a line that stops after the code gives
    // an empty one.
    out.reason = line.size() > 13 ? line.substr(13) : std::string();
    for (;;) {
      line = readLine(left, closed, tooLarge);
      if (line.empty()) return;
      // Must fail on equality too, since the subtraction below takes one byte more than the line
      // and would wrap around.
      if (line.size() >= left) fail(tooLarge);
      left -= line.size() + 1;
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      out.headers.emplace_back(std::string(trimBlanks(std::string_view(line).substr(0, colon))),
                               std::string(trimBlanks(std::string_view(line).substr(colon + 1))));
    }
  }

  void checkBodySize(uint64_t size) const {
    if (size > m_limits.maxBodyBytes)
      fail("reply body larger than " + std::to_string(m_limits.maxBodyBytes) + " bytes");
  }

  std::string readExactly(uint64_t n) {
    // The announced length is checked before reading, so an oversized body is refused without
    // being received, and the later casts to size_t keep the value.
    checkBodySize(n);
    while (m_buf.size() - m_pos < n)
      if (!fill()) fail("connection closed inside the reply body");
    std::string bytes = m_buf.substr(m_pos, size_t(n));
    consume(size_t(n));
    return bytes;
  }

  void readChunked(std::string& body) {
    const char* closed = "connection closed inside the reply body";
    for (;;) {
      const std::string line = readLine(kMaxChunkLine, closed);
      // Chunk extensions after ';' are ignored: "1a;x=1" announces 26 bytes.
      const uint64_t n = parseLength(std::string_view(line).substr(0, line.find(';')), 16);
      if (n == 0) break;
      // Limits the decoded total. readExactly also checks n by itself, so a huge n that makes this
      // sum wrap is still refused.
      checkBodySize(body.size() + n);
      body += readExactly(n);
      if (!readLine(kMaxChunkLine, closed).empty()) fail("malformed chunk in the reply");
    }
    // Trailer headers end with an empty line.
    for (int i = 0; i < kMaxTrailerLines; ++i)
      if (readLine(m_limits.maxHeadBytes, closed).empty()) return;
    fail("too many trailer headers in the reply");
  }

  void readToEnd(std::string& body) {
    // Part of the body may have arrived with the head, so it is measured before more is read.
    checkBodySize(m_buf.size() - m_pos);
    while (fill()) checkBodySize(m_buf.size() - m_pos);
    // Without a length the end of the stream is the end of the body, so it
    // must be one that proves nothing was cut off.
    if (const char* why = m_source.improperEnd()) fail(std::string("reply cut off: ") + why);
    body = m_buf.substr(m_pos);
    m_buf.clear();
    m_pos = 0;
  }

  ReplySource& m_source;
  const ReplyLimits& m_limits;
  std::string m_buf;
  size_t m_pos = 0;  // first unread byte of m_buf
};

// Serves a view of memory and then reports the end. It keeps the default improperEnd, so the end
// of the bytes counts as a proper end of the body.
class BytesSource final : public ReplySource {
 public:
  explicit BytesSource(std::string_view bytes) : m_bytes(bytes) {}
  size_t read(char* buf, size_t len) override {
    const size_t n = std::min(len, m_bytes.size());
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (n) std::memcpy(buf, m_bytes.data(), n);
    m_bytes.remove_prefix(n);
    return n;
  }

 private:
  std::string_view m_bytes;
};

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool readHttpReply(ReplySource& source, const ReplyLimits& limits, ParsedReply& out, std::string& error) {
  try {
    Reader(source, limits).read(out);
    return true;
  } catch (const ReplyError& e) {
    error = e.message;
    // A failed read leaves no half-filled reply behind for the caller.
    out = ParsedReply{};
    return false;
  }
}

bool parseHttpReply(std::string_view bytes, const ReplyLimits& limits, ParsedReply& out, std::string& error) {
  BytesSource source(bytes);
  return readHttpReply(source, limits, out, error);
}

}  // namespace tarnwick::net::http
