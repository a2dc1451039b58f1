// The blocking exchanges against peers on loopback, run in threads of the test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tarnwick/discovery/wire/exchange.h"

using namespace tarnwick::discovery::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A TCP listener on 127.0.0.1 with an ephemeral port; serve() handles one client.
struct TcpPeer {
  int fd = -1;
  uint16_t port = 0;
  TcpPeer() {
    // The kernel picks the port, because the zeroed address binds port 0, and getsockname() then
    // tells which one it was. Once listen() has run, the kernel completes connections by itself,
    // so a client may connect before serve() is called, or without it.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~TcpPeer() { close(fd); }
  // Accepts one client, reads its request head, writes `answer`, closes; with
  // keepOpen it closes only once the client has (or after 20 s).
  void serve(const std::string& answer, bool keepOpen = false) {
    pollfd p{fd, POLLIN, 0};
    // If no client comes, the wait ends after 3 s, so the join() in a test can't hang.
    if (poll(&p, 1, 3000) <= 0) return;
    const int c = accept(fd, nullptr, nullptr);
    std::string req;
    char buf[1024];
    // The head may arrive in pieces, so it is gathered until the blank line; a close or an error
    // leaves what has come so far.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    // Written by the serving thread, so a test may read it only after join().
    request = req;
    // With MSG_NOSIGNAL a client that has already closed gives an error here instead of a SIGPIPE
    // that would end the whole test program.
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    for (int i = 0; keepOpen && i < 200; ++i) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 100) > 0 && recv(c, buf, sizeof buf, 0) <= 0) break;
    }
    close(c);
  }
  std::string request;
};

HttpUrl loopbackUrl(uint16_t port, const std::string& path) {
  auto u = parseHttpUrl("http://127.0.0.1:" + std::to_string(port) + path);
  return *u;
}

}  // namespace

TEST(UdpExchange, CollectsAcceptedAnswersUpToTheLimit) {
  UdpSocket peer;
  // The socket is bound before the thread starts, so the query is queued even if receive() is
  // called later.
  ASSERT_TRUE(peer.open("127.0.0.1", 0, nullptr, "127.0.0.1"));
  const uint16_t port = peer.localPort();
  std::thread t([&] {
    auto q = peer.receive(Clock::now() + 3s);
    if (!q) return;
    for (const char* a : {"noise", "one", "two", "three"}) peer.sendTo(q->fromAddress, q->fromPort, reinterpret_cast<const uint8_t*>(a), strlen(a));
  });
  UdpExchangeOptions o;
  o.timeout = 3s;
  // The limit counts accepted answers only: "noise" is rejected, "one" and "two" fill it, and
  // "three" isn't collected.
  o.maxAnswers = 2;
  o.accept = [](const Datagram& d) { return d.data != Bytes{'n', 'o', 'i', 's', 'e'}; };
  auto r = udpExchange("127.0.0.1", port, Bytes{'q'}, o);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread would terminate the program.
  t.join();
  ASSERT_TRUE(r.sent) << r.error;
  ASSERT_EQ(r.answers.size(), 2u);
  EXPECT_EQ(std::string(r.answers[0].data.begin(), r.answers[0].data.end()), "one");
  EXPECT_EQ(std::string(r.answers[1].data.begin(), r.answers[1].data.end()), "two");
  EXPECT_EQ(r.answers[0].fromAddress, "127.0.0.1");
  EXPECT_EQ(r.answers[0].fromPort, port);
}

TEST(UdpExchange, SilentPeersAndCancellationEndTheWait) {
  // Bound but never read, so the query is sent without an error and only the timeout ends the
  // wait.
  UdpSocket silent;
  ASSERT_TRUE(silent.open("127.0.0.1", 0, nullptr, "127.0.0.1"));
  UdpExchangeOptions o;
  o.timeout = 200ms;
  auto r = udpExchange("127.0.0.1", silent.localPort(), Bytes{1}, o);
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.answers.empty());

  // A long wait ends soon after the cancel flag is raised.
  std::atomic<bool> cancel{false};
  o.timeout = 60s;
  o.cancel = &cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto start = Clock::now();
  r = udpExchange("127.0.0.1", silent.localPort(), Bytes{1}, o);
  raiser.join();
  EXPECT_TRUE(r.answers.empty());
  // The bound lies between the 100 ms after which the flag is raised and the 60 s timeout, so only
  // a wait that saw the flag passes, even on a slow machine.
  EXPECT_LT(Clock::now() - start, 30s) << "cancel was not seen";

  r = udpExchange("not-an-address", 1, Bytes{1}, o);
  EXPECT_FALSE(r.sent);
  EXPECT_NE(r.error, "");
}

TEST(HttpFetch, BoundedDocumentsOnly) {
  {
    TcpPeer peer;
    // The body has 13 characters but 11 are announced, so the last two, "t>", must be dropped.
    std::thread t([&] { peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n<root></root>"); });
    auto r = httpGet(loopbackUrl(peer.port, "/d.xml?x=1"), 3s, 1024);
    t.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<root></roo");  // cut at Content-Length
    // rfind() with position 0 tests for a prefix, so further header lines may follow. The query
    // string must be kept and the port must appear in Host.
    EXPECT_EQ(peer.request.rfind("GET /d.xml?x=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + "\r\n", 0), 0u)
        << peer.request;
  }
  {
    // A server that keeps the connection open after a framed reply: the
    // reply is complete at its Content-Length, well before the deadline.
    TcpPeer peer;
    // A fetch that waited for the close would reach its own 15 s deadline first, since the peer
    // holds the connection for up to 20 s.
    std::thread t([&] { peer.serve("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<a/>\r\n", true); });
    auto r = httpGet(loopbackUrl(peer.port, "/"), 15s, 1024);
    t.join();
    ASSERT_TRUE(r) << "the reply was complete";
    EXPECT_EQ(r->body, "<a/>\r\n");
  }
  {
    TcpPeer peer;
    // Without a Content-Length the size shows only while reading; a body of 5000 bytes against a
    // limit of 1024 must give no result rather than a cut one.
    std::thread t([&] { peer.serve("HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x')); });
    EXPECT_FALSE(httpGet(loopbackUrl(peer.port, "/"), 3s, 1024)) << "larger than allowed";
    t.join();
  }
  {
    // Accepted by the kernel's backlog, never answered: the deadline ends it.
    TcpPeer peer;
    const auto start = Clock::now();
    EXPECT_FALSE(httpGet(loopbackUrl(peer.port, "/"), 300ms, 1024));
    EXPECT_LT(Clock::now() - start, 30s);
  }
  {
    TcpPeer closed;
    const uint16_t port = closed.port;
    close(closed.fd);
    // The port is now free, so connecting to it fails. The destructor will close fd again; -1
    // keeps it from closing a descriptor that has since been given the same number.
    closed.fd = -1;
    EXPECT_FALSE(httpGet(loopbackUrl(port, "/"), 1s, 1024)) << "nobody listening";
  }
}
