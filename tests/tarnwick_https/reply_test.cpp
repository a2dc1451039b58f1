// The reply reader alone, over byte sources of the test: every framing read
// whole and in one-byte pieces, and no byte taken past the reply's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tarnwick/discovery/wire/http.h"
#include "tarnwick/https/HttpReply.h"

using namespace tarnwick::net::http;

namespace {

// Hands out at most `piece` bytes per read and counts what it handed out.
class PieceSource final : public ReplySource {
 public:
  PieceSource(std::string bytes, size_t piece, const char* improper = nullptr)
      : m_bytes(std::move(bytes)), m_piece(piece), m_improper(improper) {}
  size_t read(char* buf, size_t len) override {
    const size_t n = std::min({len, m_piece, m_bytes.size() - m_pos});
    std::memcpy(buf, m_bytes.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  const char* improperEnd() const override { return m_improper; }
  size_t handedOut() const { return m_pos; }

 private:
  std::string m_bytes;
  size_t m_piece;
  size_t m_pos = 0;
  const char* m_improper;
};

}  // namespace

TEST(HttpReplyReader, FramingsWholeAndInOneBytePieces) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;  // or the start of the failure message
    bool fails;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc", false},
      {"bare-lf", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, "hi", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2 ;ext\r\nab\r\n1\ncd\n0\r\nX: y\r\n\r\n", 0,
       "malformed chunk", true},
      {"chunked-ok", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;e\r\nab\r\n1\nc\n0\r\nX: y\r\n\r\n", 200,
       "abc", false},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, "", false},
      {"to-end", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it", 200, "all of it", false},
      {"no-colon-header", "HTTP/1.1 200 OK\r\ngarbage line\r\nContent-Length: 1\r\n\r\nz", 200, "z", false},
      {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: IDENTITY\r\nContent-Length: 1\r\n\r\nq", 200, "q", false},
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 0, "unsupported transfer coding", true},
      {"bad-length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1", 0, "bad length", true},
      {"too-large", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", 0, "reply body larger than 100 bytes", true},
      {"to-end-too-large", "HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'x'), 0, "reply body larger than", true},
      {"chunks-too-large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
       "\r\n40\r\n", 0, "reply body larger than", true},
      {"head-too-large", "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'h') + "\r\n\r\n", 0, "reply headers too large", true},
      {"cut-head", "HTTP/1.1 200 OK\r\nContent-", 0, "connection closed inside the reply headers", true},
      {"cut-body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, "connection closed inside the reply body", true},
      {"nothing", "", 0, "connection closed without a reply", true},
      {"not-http", "SSH-2.0-OpenSSH_9\r\n\r\n", 0, "malformed status line", true},
      {"interim-flood", [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(), 0, "too many interim replies", true},
  };
  ReplyLimits limits;
  limits.maxHeadBytes = 256;
  limits.maxBodyBytes = 100;
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? " in one-byte pieces" : " whole"));
      PieceSource source(c.bytes, piece);
      ParsedReply r;
      std::string error;
      const bool ok = readHttpReply(source, limits, r, error);
      EXPECT_EQ(ok, !c.fails) << error;
      if (c.fails) {
        EXPECT_EQ(error.rfind(c.body, 0), 0u) << error;
      } else {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
}

// A framed reply is complete at its end: the reader takes no byte beyond it,
// so a server that keeps its connection open is not waited for.
TEST(HttpReplyReader, StopsAtTheEndOfAFramedReply) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-A:  padded \r\n\r\nbody";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n";
  for (const std::string& r : {reply, chunked}) {
    PieceSource source(r + "NEXT REPLY", 1);
    ParsedReply out;
    std::string error;
    ASSERT_TRUE(readHttpReply(source, ReplyLimits{}, out, error)) << error;
    EXPECT_EQ(out.body, "body");
    EXPECT_EQ(source.handedOut(), r.size());
  }
  PieceSource source(reply, 1);
  ParsedReply out;
  std::string error;
  ASSERT_TRUE(readHttpReply(source, ReplyLimits{}, out, error));
  ASSERT_EQ(out.headers.size(), 2u);
  EXPECT_EQ(out.headers[1].first, "X-A");
  EXPECT_EQ(out.headers[1].second, "padded");
}

// A body delimited by the end of the stream counts only when the source
// vouches for that end.
TEST(HttpReplyReader, EndOfStreamBodyNeedsAProperEnd) {
  PieceSource cut("HTTP/1.0 200 OK\r\n\r\npartial", 4, "no TLS close");
  ParsedReply out;
  std::string error;
  EXPECT_FALSE(readHttpReply(cut, ReplyLimits{}, out, error));
  EXPECT_EQ(error, "reply cut off: no TLS close");
  // A framed reply does not depend on how the stream ends.
  PieceSource framed("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 4, "no TLS close");
  EXPECT_TRUE(readHttpReply(framed, ReplyLimits{}, out, error)) << error;
  EXPECT_EQ(out.body, "ok");
}

// The fetches of the discovery resolvers read through the same reader.
TEST(HttpReplyReader, DiscoveryFetchesShareIt) {
  auto r = tarnwick::discovery::wire::parseHttpResponse("HTTP/1.1 200 OK\nContent-Length: 3\n\nxmlmore", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "xml");
  EXPECT_FALSE(tarnwick::discovery::wire::parseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 10));
}
