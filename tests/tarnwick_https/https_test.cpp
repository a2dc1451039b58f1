/*
 * Runs the library's HTTPS client against TLS peers on loopback and checks what it returns, what
 * it throws and which bytes reached the server. A fixture test moves its own thread into a network
 * namespace, starts peers there and calls the client with their host and port. Trust comes from a
 * process-wide property that names a CA file, so a test that changes it has to put it back.
 * Library exceptions are turned into a message and a type name, which the tests compare by prefix
 * or substring. The endpoint test opens no connection and works on process-wide settings.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "netns.h"
#include "tarnwick/https/Endpoints.h"
#include "tarnwick/https/HttpsAsyncClient.h"
#include "tarnwick/system/System.h"
#include "tls_test_support.h"

using tarnwick::net::http::HttpException;
using tarnwick::net::http::HttpParam;
using tarnwick::net::http::HttpResponse;
using tarnwick::net::http::HttpsAsyncClient;
using tarnwick::rawdata::ReadBuffer;

namespace {

// The property belongs to the process, not to the test, so a changed value would reach whatever
// runs next; SetUp sets it again for each fixture test.
void trustTestCa(bool on = true) {
  tarnwick::system::System::getProperties().setProperty(HttpsAsyncClient::CA_FILE_PROPERTY,
                                                        on ? kvrtest::TestPki::get().caCert : "");
}

// The message of the library exception fn raised; "" when it raised none.
template <class Fn>
std::string failure(Fn fn, std::string* type = nullptr) {
  // An exception of another type is not caught here and reaches gtest, which fails the test. When
  // nothing is thrown, type is left as the caller set it.
  try {
    fn();
  } catch (const tarnwick::base::Exception& e) {
    if (type) *type = e.getType();
    return e.what(false);
  }
  return {};
}

std::string host(int port, const char* name = "localhost") { return std::string(name) + ":" + std::to_string(port); }

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVR_REQUIRE_NETNS();
    ns = std::make_unique<kvrtest::NetNs>("https");
    // Entering a namespace affects the calling thread alone, so client calls have to be made on
    // the test's own thread to reach the servers.
    inNs = std::make_unique<kvrtest::InNamespace>(ns->name());
    trustTestCa();
  }
  void TearDown() override {
    // The order matters: the servers go first, which joins their threads, then this thread returns
    // to its earlier namespace, and last the namespace object itself is dropped.
    servers.clear();
    inNs.reset();
    ns.reset();
  }
  // The server is already listening when its constructor returns, so a client may connect at once.
  // The reference stays valid when more servers are added, because the vector moves the pointers
  // and not the servers.
  kvrtest::ScriptedTlsServer& serve(kvrtest::ScriptedTlsServer::Handler h,
                                    kvrtest::ScriptedTlsServer::Mode mode = kvrtest::ScriptedTlsServer::NORMAL,
                                    const std::string& cert = kvrtest::TestPki::get().serverCert,
                                    const std::string& key = kvrtest::TestPki::get().serverKey) {
    servers.push_back(std::make_unique<kvrtest::ScriptedTlsServer>(ns->name(), cert, key, std::move(h), mode));
    return *servers.back();
  }
  // Gives the same bytes to every request, whatever it asks for. Even an empty string is a reply
  // here: the server then closes without sending data, whereas an empty optional makes it hold the
  // connection open in silence.
  static kvrtest::ScriptedTlsServer::Handler reply(std::string bytes) {
    return [bytes](const std::string&) { return std::optional<std::string>(bytes); };
  }

  // Declared in the order they are built, so that plain destruction, which runs backwards, would
  // follow the same order as TearDown.
  std::unique_ptr<kvrtest::NetNs> ns;
  std::unique_ptr<kvrtest::InNamespace> inNs;
  std::vector<std::unique_ptr<kvrtest::ScriptedTlsServer>> servers;
};

}  // namespace

// openssl's own server as an independent peer: a file served over TLS 1.3,
// body delimited by the end of the stream (which s_server closes properly).
TEST_F(HttpsTest, GetFromOpensslServer) {
  const auto& pki = kvrtest::TestPki::get();
  std::string dir = pki.dir + "/www-get";
  kvrtest::sh("mkdir -p " + dir);
  // The temporary stream is destroyed at the end of the statement, so the file is closed and
  // complete before the server starts.
  std::ofstream(dir + "/console.php") << "ip_address=192.0.2.7\nisp=Example\n";
  // With -WWW the server looks files up relative to its working directory, hence the cd. The exec
  // replaces the shell, so the spawned process is openssl itself.
  ns->spawn("cd " + dir + " && exec openssl s_server -accept 127.0.0.1:4443 -cert " + pki.serverCert + " -key " +
            pki.serverKey + " -WWW -quiet");
  ASSERT_TRUE(kvrtest::waitForListener(4443));
  auto r = HttpsAsyncClient::get("localhost:4443", "/console.php", 5000);
  EXPECT_EQ(r->getStatus(), 200);
  EXPECT_EQ(r->getBody(), "ip_address=192.0.2.7\nisp=Example\n");
  auto in = r->getContent();
  EXPECT_EQ(in.remaining(), r->getBody().size());
  // By address: the certificate's IP entry is checked instead of a name.
  EXPECT_EQ(HttpsAsyncClient::get("127.0.0.1:4443", "/console.php", 5000)->getStatus(), 200);
}

// Every certificate problem ends the request before anything is sent.
TEST_F(HttpsTest, CertificateAndNameAlwaysVerified) {
  const auto& pki = kvrtest::TestPki::get();
  auto& good = serve(reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  // The rogue certificate carries the right names, and its CA has the same subject as the trusted
  // one; what differs is the signing key, so comparing issuer names would not be enough to refuse
  // it.
  auto& rogue = serve(reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), kvrtest::ScriptedTlsServer::NORMAL,
                      pki.rogueCert, pki.rogueKey);
  // Here the issuer is the trusted CA, but the certificate is for other.test, so the name check
  // has to refuse it.
  auto& other = serve(reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), kvrtest::ScriptedTlsServer::NORMAL,
                      pki.otherCert, pki.otherKey);
  EXPECT_EQ(HttpsAsyncClient::get(host(good.port()), "/", 5000)->getBody(), "ok");

  std::string type;
  EXPECT_NE(failure([&] { HttpsAsyncClient::get(host(rogue.port()), "/", 5000); }, &type).find(
                "certificate verification failed"),
            std::string::npos);
  EXPECT_EQ(type, "HttpException");
  EXPECT_NE(failure([&] { HttpsAsyncClient::get(host(other.port()), "/", 5000); }).find("certificate verification failed"),
            std::string::npos);
  // The same certificate has no IP entry either, so connecting by address must fail too.
  EXPECT_NE(failure([&] { HttpsAsyncClient::get(host(other.port(), "127.0.0.1"), "/", 5000); }).find("certificate verification failed"),
            std::string::npos);
  // Without the test CA the system's CAs alone do not trust our server.
  trustTestCa(false);
  EXPECT_NE(failure([&] { HttpsAsyncClient::get(host(good.port()), "/", 5000); }).find("certificate verification failed"),
            std::string::npos);
  // A CA file that cannot be read has to end the request with an error of its own, not fall back
  // to the system's CAs.
  tarnwick::system::System::getProperties().setProperty(HttpsAsyncClient::CA_FILE_PROPERTY, pki.dir + "/missing.crt");
  EXPECT_NE(failure([&] { HttpsAsyncClient::get(host(good.port()), "/", 5000); }).find("cannot load CA file"),
            std::string::npos);
  trustTestCa();
  // The server records a request after a completed handshake, even an empty one, so a count of
  // zero shows that the client gave up during the handshake.
  EXPECT_EQ(rogue.requests().size(), 0u);
  EXPECT_EQ(other.requests().size(), 0u);
}

// Each row gets its own server, whose mode decides how the stream ends. Chunk sizes are
// hexadecimal: 3 brings "abc" and A brings ten digits, 13 bytes in all, while the extension and
// the trailer leave no trace in the body. The length 16777217 is one byte more than 16 MiB and
// must be refused from the header, as no body follows it.
TEST_F(HttpsTest, ReplyFramings) {
  struct Case {
    const char* name;
    std::string reply;
    // A missing close_notify matters when the end of the stream is what ends the body:
    // "length-no-notify" has its 3 bytes and passes, while "cut-off" ends the same way without a
    // length and must fail.
    kvrtest::ScriptedTlsServer::Mode mode;
    int status;
    std::string body;  // expected body, or the start of the failure message
    bool fails;
  } cases[] = {
      {"length", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnopeXTRA", kvrtest::ScriptedTlsServer::NORMAL, 404, "nope", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       kvrtest::ScriptedTlsServer::NORMAL, 200, "abc0123456789", false},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
       kvrtest::ScriptedTlsServer::NORMAL, 201, "x", false},
      {"to-end", "HTTP/1.0 200 ok\r\n\r\nuntil close", kvrtest::ScriptedTlsServer::NORMAL, 200, "until close", false},
      {"length-no-notify", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", kvrtest::ScriptedTlsServer::CLOSE_WITHOUT_NOTIFY, 200, "abc", false},
      {"cut-off", "HTTP/1.0 200 ok\r\n\r\nmaybe more", kvrtest::ScriptedTlsServer::CLOSE_WITHOUT_NOTIFY, 0, "reply cut off", true},
      {"short-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", kvrtest::ScriptedTlsServer::NORMAL, 0, "connection closed inside the reply body", true},
      {"too-large", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", kvrtest::ScriptedTlsServer::NORMAL, 0, "reply body larger than", true},
      {"chunk-too-large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n", kvrtest::ScriptedTlsServer::NORMAL, 0, "reply body larger than", true},
      {"bad-status", "HTTP/1.1 2x0 OK\r\n\r\n", kvrtest::ScriptedTlsServer::NORMAL, 0, "malformed status line", true},
      {"bad-length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", kvrtest::ScriptedTlsServer::NORMAL, 0, "bad length", true},
      {"nothing", "", kvrtest::ScriptedTlsServer::NORMAL, 0, "connection closed without a reply", true},
  };
  for (const auto& c : cases) {
    auto& s = serve(reply(c.reply), c.mode);
    if (c.fails) {
      std::string type;
      std::string msg = failure([&] { HttpsAsyncClient::get(host(s.port()), "/p", 5000); }, &type);
      // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
      // test.
      EXPECT_EQ(msg.rfind(c.body, 0), 0u) << c.name << ": " << msg;
      EXPECT_EQ(type, "HttpException") << c.name;
    } else {
      std::shared_ptr<HttpResponse> r;
      EXPECT_EQ(failure([&] { r = HttpsAsyncClient::get(host(s.port()), "/p", 5000); }), "") << c.name;
      // The exception has already been reported by the line above; going on would dereference a
      // null pointer.
      if (!r) continue;
      EXPECT_EQ(r->getStatus(), c.status) << c.name;
      EXPECT_EQ(r->getBody(), c.body) << c.name;
    }
  }
}

// Parameters keep their order and are escaped byte by byte: the space becomes %20 and not a plus
// sign, & and = inside a value become %26 and %3D, and the two UTF-8 bytes C3 A9 become %C3%A9.
TEST_F(HttpsTest, GetSendsParametersAsQuery) {
  auto& s = serve(reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(failure([&] { HttpsAsyncClient::get(host(s.port()), "/q", {{"a b", "x&y=z"}, {"c", "\xC3\xA9"}}, 5000); }), "");
  // The server stores the request before it sends the reply, so it is there as soon as get has
  // returned.
  ASSERT_EQ(s.requests().size(), 1u);
  const std::string req = s.requests()[0];
  EXPECT_EQ(req.rfind("GET /q?a%20b=x%26y%3Dz&c=%C3%A9 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nHost: localhost:" + std::to_string(s.port()) + "\r\n"), std::string::npos);
}

TEST_F(HttpsTest, PostIsMultipartWithBinaryPart) {
  auto& s = serve(reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
  // The length is given because the first byte is a NUL, which would otherwise end the string at
  // once. The 7 bytes also hold CR LF and two dashes, the way a boundary line starts, and must
  // pass through unchanged.
  std::string body("\x00\x01\r\n--\xff", 7);
  std::shared_ptr<HttpResponse> r;
  ASSERT_EQ(failure([&] {
              r = HttpsAsyncClient::post(host(s.port()), "/identify", {{"ci", "02:00:00:00:00:01"}, {"klid", "account-1"}},
                                         "f", ReadBuffer(body.data(), uint32_t(body.size())), 5000);
            }),
            "");
  EXPECT_EQ(r->getBody(), "done");
  ASSERT_EQ(s.requests().size(), 1u);
  const std::string req = s.requests()[0];
  EXPECT_EQ(req.rfind("POST /identify HTTP/1.1\r\n", 0), 0u);  // nothing in the URL
  auto bpos = req.find("boundary=");
  ASSERT_NE(bpos, std::string::npos);
  // The 9 is the length of "boundary="; the value runs to the end of that header line.
  std::string boundary = req.substr(bpos + 9, req.find("\r\n", bpos) - bpos - 9);
  std::string form = req.substr(req.find("\r\n\r\n") + 4);
  // The length has to cover the whole form with its closing boundary. The scripted server relies
  // on it too: it reads until that many bytes have followed the headers.
  EXPECT_NE(req.find("Content-Length: " + std::to_string(form.size()) + "\r\n"), std::string::npos);
  // The client picks the boundary, so the expected form is rebuilt around the one it sent and
  // compared byte for byte.
  std::string expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ci\"\r\n\r\n02:00:00:00:00:01\r\n" +
                         "--" + boundary + "\r\nContent-Disposition: form-data; name=\"klid\"\r\n\r\naccount-1\r\n" +
                         "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\nContent-Type: "
                         "application/octet-stream\r\n\r\n" +
                         body + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(form, expected);
}

// A peer that drops the connection while a large body is being sent: the
// host's process keeps its default SIGPIPE action and must survive.
TEST_F(HttpsTest, PeerClosingDuringSendRaisesNoSignal) {
  // signal returns the previous action, so this also checks that nothing had changed it before.
  // Under the default action a SIGPIPE would kill the test process, so reaching the checks below
  // is part of the result.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  auto& s = serve(reply(""), kvrtest::ScriptedTlsServer::CLOSE_AFTER_HANDSHAKE);
  // A TLS record holds at most 16 KiB, so 8 MiB needs at least 512 of them and the client is still
  // writing when the peer closes.
  std::string big(8 * 1024 * 1024, 'x');
  std::string type;
  std::string msg = failure(
      [&] { HttpsAsyncClient::post(host(s.port()), "/", {}, "f", ReadBuffer(big.data(), uint32_t(big.size())), 10000); },
      &type);
  EXPECT_FALSE(msg.empty());
  EXPECT_EQ(type, "HttpException") << msg;
}

TEST_F(HttpsTest, DeadlineCoversASilentPeer) {
  {
    // TLS handshake never answered: a plain TCP listener that never reads.
    kvrtest::SilentListener silent;
    std::string type;
    // The kernel completes the TCP connection from the listen backlog, so connecting succeeds and
    // the 300 ms run out in the wait for the server's first TLS message.
    EXPECT_NE(failure([&] { HttpsAsyncClient::get(host(silent.port()), "/", 300); }, &type).find("timed out"),
              std::string::npos);
    EXPECT_EQ(type, "TimeoutException");
  }
  // A server that completed the handshake and the request but never replies.
  // The one deadline covers the handshake as well, which a loaded machine can
  // stretch past a short deadline: then the request is made again with a
  // longer one, to a new server, as a silent server takes a single request.
  std::string msg;
  // The deadlines tried are 300, 1200 and 4800 ms, so at most three requests are made.
  for (int ms = 300; ms <= 4800; ms *= 4) {
    std::string type;
    auto& s = serve([](const std::string&) { return std::optional<std::string>(); });
    msg = failure([&] { HttpsAsyncClient::get(host(s.port()), "/", ms); }, &type);
    EXPECT_EQ(type, "TimeoutException") << msg;
    // A timeout in an earlier phase has the same type but another message, and leads to the next
    // attempt. The check after the loop fails if no attempt got as far as the reply.
    if (msg.find("while reading the reply") != std::string::npos) break;
  }
  EXPECT_NE(msg.find("while reading the reply"), std::string::npos) << msg;
}

// These targets must fail with an HttpException, whether the text is refused or the lookup or
// connection fails. An empty port is an error and does not mean the default one, and 99999 is
// above the largest port, 65535. A CR LF in the host or path could add header lines to the
// request.
TEST_F(HttpsTest, BadTargetsAndRefusedConnections) {
  struct Case {
    std::string host, path, message;
  } cases[] = {
      {"localhost:1", "/", "cannot connect to localhost:1"},
      {"localhost:0", "/", "bad port"},
      {"localhost:99999", "/", "bad port"},
      {"localhost:", "/", "bad port"},
      {"[::1]x", "/", "bad host"},
      {"evil\r\nX-Injected: 1", "/", "bad host"},
      {"", "/", "bad host"},
      {"[::1", "/", "bad host"},
      {"localhost", "no-slash", "bad request path"},
      {"localhost", "/a\r\nX-Injected: 1", "bad character in request path"},
      {"no-such-host.invalid", "/", "cannot resolve no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    std::string type;
    std::string msg = failure([&] { HttpsAsyncClient::get(c.host, c.path, 3000); }, &type);
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.host << " -> " << msg;
    EXPECT_EQ(type, "HttpException") << c.host;
  }
  // Nothing listens on port 1, yet the message is about the field name, so names are checked
  // before connecting. A quote would end the name in the part's Content-Disposition header too
  // early.
  std::string msg = failure([&] { HttpsAsyncClient::post("localhost:1", "/", {{"a\"b", "v"}}, "f", ReadBuffer(), 1000); });
  EXPECT_NE(msg.find("bad character in form field name"), std::string::npos);
}

// The order of the steps matters: the first checks need settings that nothing has touched, and the
// properties set below stay set for the rest of the process.
TEST(Endpoints, ProductionAndTestValuesFromSettings) {
  auto& props = tarnwick::system::System::getProperties();
  using namespace tarnwick::box;
  EXPECT_TRUE(isProductionEndpoint());
  EXPECT_EQ(SERVER_HOST.get(), "");  // nothing built in: no request is made
  EXPECT_EQ(INTERNETCHECK_PATH.get(), "/console.php");
  props.setProperty("tarnwick.box.endpoint.production.host", "box.example:8443");
  props.setProperty("tarnwick.box.endpoint.production.path", "/v1/identify");
  props.setProperty("tarnwick.box.endpoint.test.host", "box-test.example");
  props.setProperty("tarnwick.internetcheck.test.host", "check-test.example");
  // No init call came in between, so the values follow the properties at the time of use and are
  // not fixed at startup.
  EXPECT_EQ(std::string(SERVER_HOST), "box.example:8443");
  EXPECT_EQ(std::string(OP_KITIDENTIFYNETWORK), "/v1/identify");
  // Just the test host was set, and production does not fall back to it.
  EXPECT_EQ(INTERNETCHECK_HOST.get(), "");
  initEndpointAndOp(false);
  EXPECT_FALSE(isProductionEndpoint());
  EXPECT_EQ(SERVER_HOST.get(), "box-test.example");
  // Just the production path was set, so the test side shows its built-in default.
  EXPECT_EQ(OP_KITIDENTIFYNETWORK.get(), "/kit/identifynetwork");
  EXPECT_EQ(INTERNETCHECK_HOST.get(), "check-test.example");
  initEndpointAndOp(true);
  EXPECT_EQ(SERVER_HOST.get(), "box.example:8443");
}

// The deadline also bounds the name lookup: the namespace's resolver points
// at a UDP socket that takes queries and never answers.
TEST_F(HttpsTest, DeadlineCoversTheNameLookup) {
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Two attempts of 5 seconds would keep the resolver busy for about 10 seconds, far beyond the
  // probe's 400 ms.
  ns->writeEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  ns->writeEtcFile("hosts", "127.0.0.1 localhost\n");
  std::string out;
  // The probe exits with 0 even after a library exception, so the exit code shows that it ran and
  // the outcome has to be read from its output: the type on one line, the message on the next.
  ASSERT_EQ(ns->exec(std::string(HTTPS_PROBE) + " silent-dns.test:443 / 400", &out), 0) << out;
  EXPECT_NE(out.find("exception=TimeoutException\nHTTPS request timed out while looking up silent-dns.test"),
            std::string::npos)
      << out;
  close(udp);
}
