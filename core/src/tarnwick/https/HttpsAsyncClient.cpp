/*
 * Sends a GET or a multipart POST over TLS and returns the parsed reply. Each request opens its
 * own connection: the host text is parsed, resolved and connected, the TLS handshake verifies the
 * peer, the request is written, and the reply is read through readHttpReply. Everything runs on
 * the calling thread except name lookup, and one deadline bounds the waits of all steps. Failures
 * leave as exceptions, with a separate type for timeouts.
 */
#include "tarnwick/https/HttpsAsyncClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "tarnwick/https/HttpReply.h"
#include "tarnwick/system/System.h"

namespace tarnwick::net::http {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  throw HttpException(message, __PRETTY_FUNCTION__, __FILE__, __LINE__);
}

[[noreturn]] void timeout(const std::string& what) {
  throw base::TimeoutException("HTTPS request timed out " + what, __PRETTY_FUNCTION__, __FILE__,
                               __LINE__);
}

// The OpenSSL error queue as one text (empties the queue).
std::string sslErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

struct Target {
  std::string host;  // without brackets
  std::string port = "443";
  // Selects a numeric lookup without a helper thread, and a certificate check against the address
  // instead of a name.
  bool isIp = false;
};

// Colon and percent are allowed for IPv6 literals and their zone suffix. Blanks and line breaks
// are refused, which matters because the host is copied into the Host header.
bool validHostChars(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%')) return false;
  return true;
}

// "[::1]:8443" gives host "::1" and port "8443", and "example.org:8443" is split at its one colon.
// Text with several colons and no brackets is taken as an IPv6 literal without a port.
Target parseTarget(const std::string& text) {
  Target t;
  std::string port;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) fail("bad host \"" + text + "\"");
    t.host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') fail("bad host \"" + text + "\"");
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    auto colon = text.find(':');
    t.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    hasPort = true;
  } else {
    t.host = text;  // a name, an IPv4 address or a bare IPv6 literal
  }
  if (!validHostChars(t.host)) fail("bad host \"" + text + "\"");
  if (hasPort) {
    // The order matters: std::stoi throws on text that is empty or too large, and the checks
    // before it rule out both.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) == 0 || std::stoi(port) > 65535)
      fail("bad port in host \"" + text + "\"");
    t.port = port;
  }
  unsigned char tmp[16];
  t.isIp = inet_pton(AF_INET, t.host.c_str(), tmp) == 1 || inet_pton(AF_INET6, t.host.c_str(), tmp) == 1;
  return t;
}

// The path goes into the request line as it stands, so callers must encode blanks and non-ASCII
// bytes beforehand. A query is allowed.
void checkPath(const std::string& path) {
  if (path.empty() || path.front() != '/') fail("bad request path \"" + path + "\"");
  for (unsigned char c : path)
    if (c <= 0x20 || c >= 0x7F) fail("bad character in request path");
}

// Works byte by byte: a blank becomes "%20", and a UTF-8 "é" becomes "%C3%A9".
std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Less than a full millisecond counts as expired. The upper bound keeps the result within the int
// that poll takes.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// getaddrinfo has no time limit of its own: it runs on a helper thread and the
// caller waits only until its deadline. A lookup that outlives the wait ends
// on its own and frees its state then.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // Settles who frees the result. Both sides look at it under the mutex: once it is set, the
  // helper thread frees the list; otherwise the waiting caller takes it over.
  bool abandoned = false;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrList resolve(const Target& t, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // A literal address needs no network query, so getaddrinfo can be called directly without the
  // risk of a long wait.
  if (t.isIp) {
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
    if (rc != 0) fail("cannot use address " + t.host + ": " + gai_strerror(rc));
    return AddrList(res);
  }
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  // Shared ownership keeps the state alive for whichever side finishes last.
  auto state = std::make_shared<Lookup>();
  // Host and port are captured by value because the detached thread may still run after the
  // caller's Target is gone.
  std::thread([state, host = t.host, port = t.port, hints] {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    // Locked only after the lookup, since holding the mutex during it would stop the caller from
    // leaving at its deadline.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->abandoned) {
      if (res) freeaddrinfo(res);
      return;
    }
    state->rc = rc;
    state->result = res;
    state->finished = true;
    state->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers spurious wakeups and a result that was ready before the wait began. The
  // lock is held again afterwards, so the helper cannot finish between this test and setting
  // abandoned.
  if (!state->done.wait_until(lock, deadline, [&] { return state->finished; })) {
    state->abandoned = true;
    timeout("while looking up " + t.host);
  }
  if (state->rc != 0) fail("cannot resolve " + t.host + ": " + gai_strerror(state->rc));
  return AddrList(state->result);
}

// Owns one descriptor, with -1 for none. Copying is disabled because two owners would close the
// same number twice.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// Waits until fd is ready for `events` or the deadline passes.
void waitFor(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    // Computed anew in each round, so interruptions by signals do not extend the deadline.
    int ms = remainingMs(deadline);
    if (ms == 0) timeout(what);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    // An error or hangup on the socket also ends the wait. It is the caller's next operation that
    // shows which it was.
    if (rc > 0) return;
    if (rc == 0) timeout(what);
    if (errno != EINTR) fail(std::string("poll failed: ") + std::strerror(errno));
  }
}

// Tries the addresses in list order and reports the last error if none works. They share one
// deadline, and waitFor throws when it passes, so a later address is tried only if an earlier one
// fails outright in time.
void connectTo(Socket& sock, const Target& t, const AddrList& addrs, Clock::time_point deadline) {
  std::string lastError = "no address";
  for (addrinfo* a = addrs.get(); a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Handing over the descriptor at once closes the previous attempt's and covers the exceptions
    // thrown below.
    sock.reset(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return;
    if (errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      continue;
    }
    waitFor(fd, POLLOUT, deadline, ("while connecting to " + t.host).c_str());
    // Writability means just that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return;
    lastError = std::strerror(err);
  }
  sock.reset(-1);
  fail("cannot connect to " + t.host + ":" + t.port + ": " + lastError);
}

// A socket BIO whose writes use send(MSG_NOSIGNAL): the library runs inside
// its host's process and must never change or trigger that process's signals.
struct BioSocket {
  int fd;
  bool eof = false;  // the peer ended the TCP stream
};

BioSocket* bioSocket(BIO* b) { return static_cast<BioSocket*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioSocket(b)->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    // The retry flag makes SSL_get_error report a wait instead of a failure, and drive then polls.
    // Without it a full send buffer would end the request.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioSocket(b)->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  // Remembered for bioCtrl, which OpenSSL asks whether the stream has ended.
  if (n == 0) bioSocket(b)->eof = true;
  return static_cast<int>(n);
}

// End of stream must be reported, or OpenSSL cannot tell a truncated stream
// from a failed read.
long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, so a flush has succeeded already. OpenSSL flushes during the
    // handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return bioSocket(b)->eof ? 1 : 0;
    default: return 0;
  }
}

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* noSignalSocketMethod() {
  // Built once, with initialisation that is safe across threads, and kept for the life of the
  // process, since any connection may use it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick nosignal socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A verified TLS session over a connected socket. The constructor returns only after the
// handshake, so writeAll and read can be used at once. The socket is borrowed and must outlive the
// object.
class TlsConnection {
 public:
  TlsConnection(Socket& sock, const Target& t, Clock::time_point deadline)
      : m_sock(sock), m_deadline(deadline) {
    ERR_clear_error();
    m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_ctx) fail("cannot create TLS context: " + sslErrors());
    SSL_CTX_set_min_proto_version(m_ctx.get(), TLS1_2_VERSION);
    // Makes the handshake fail when the server's certificate chain does not verify.
    SSL_CTX_set_verify(m_ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Missing default CA locations are not fatal, as the configured file may supply the
    // authorities. The errors are cleared so that they do not show up in a later message.
    if (SSL_CTX_set_default_verify_paths(m_ctx.get()) != 1) ERR_clear_error();
    std::string caFile = system::System::getProperties().getPropertyWithDefault(
        HttpsAsyncClient::CA_FILE_PROPERTY, "");
    // Adds to the default authorities rather than replacing them. A file that is configured but
    // cannot be loaded stops the connection.
    if (!caFile.empty() && SSL_CTX_load_verify_locations(m_ctx.get(), caFile.c_str(), nullptr) != 1)
      fail("cannot load CA file " + caFile + ": " + sslErrors());

    m_ssl.reset(SSL_new(m_ctx.get()));
    if (!m_ssl) fail("cannot create TLS session: " + sslErrors());
    BIO* bio = BIO_new(noSignalSocketMethod());
    if (!bio) fail("cannot create socket BIO: " + sslErrors());
    m_bioSocket.fd = sock.fd();
    // The BIO keeps a pointer into this object, so the object must stay at its address while the
    // session exists.
    BIO_set_data(bio, &m_bioSocket);
    // The session takes ownership of the BIO. Passing it for both directions uses up the single
    // reference.
    SSL_set_bio(m_ssl.get(), bio, bio);
    // The certificate has to list this very address. No server name is sent, because that
    // extension carries host names only.
    if (t.isIp) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl.get()), t.host.c_str()) != 1)
        fail("cannot verify address " + t.host);
    } else {
      SSL_set_tlsext_host_name(m_ssl.get(), t.host.c_str());
      SSL_set_hostflags(m_ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Ties the certificate to the requested host; chain verification alone would accept a valid
      // certificate issued for another one.
      if (SSL_set1_host(m_ssl.get(), t.host.c_str()) != 1) fail("cannot verify host " + t.host);
    }
    drive([&] { return SSL_connect(m_ssl.get()); }, "during the TLS handshake", true);
  }

  ~TlsConnection() {
    // A courtesy close_notify; the reply is complete, so its fate does not matter.
    ERR_clear_error();
    // Called once, so it does not wait for the peer's own notice. It is not reached after a failed
    // handshake, since a constructor that throws skips the destructor.
    SSL_shutdown(m_ssl.get());
    ERR_clear_error();
  }

  void writeAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // One MiB at most per call keeps the length within int. The chunk is fixed outside the
      // lambda because OpenSSL expects a repeated write to have the same arguments.
      size_t chunk = std::min<size_t>(data.size() - done, 1 << 20);
      int n = drive([&] { return SSL_write(m_ssl.get(), data.data() + done, static_cast<int>(chunk)); },
                    "while sending the request", false);
      done += static_cast<size_t>(n);
    }
  }

  // Up to len bytes; 0 at the end of the stream.
  size_t read(char* buf, size_t len) {
    int n = drive([&] { return SSL_read(m_ssl.get(), buf, static_cast<int>(len)); },
                  "while reading the reply", false);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  bool cleanEnd() const { return m_cleanEnd; }

 private:
  // Repeats one OpenSSL call until it succeeds, polling whenever it needs the socket. Returns its
  // positive result, or 0 when the peer has ended the stream, and throws on timeout or failure.
  // The handshake flag turns an early end into an error.
  template <class Op>
  int drive(Op op, const char* what, bool handshake) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a leftover entry could make a
      // plain wait look like a failure.
      ERR_clear_error();
      int rc = op();
      if (rc > 0) return rc;
      int err = SSL_get_error(m_ssl.get(), rc);
      switch (err) {
        // The direction follows OpenSSL's request and not the operation, as a write may first need
        // to read a protocol message. The continue belongs to the for loop, so the call is
        // repeated.
        case SSL_ERROR_WANT_READ: waitFor(m_sock.fd(), POLLIN, m_deadline, what); continue;
        case SSL_ERROR_WANT_WRITE: waitFor(m_sock.fd(), POLLOUT, m_deadline, what); continue;
        case SSL_ERROR_ZERO_RETURN:
          if (handshake) fail("connection closed during the TLS handshake");
          // The peer sent close_notify, so the stream is known to be complete.
          m_cleanEnd = true;
          return 0;
        default: break;
      }
      if (handshake) {
        // Asked first, because the verification result names the cause more clearly than the
        // general error text.
        long verify = SSL_get_verify_result(m_ssl.get());
        if (verify != X509_V_OK)
          fail(std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify));
      }
      std::string detail = sslErrors();
      // Reported as an end and not as a failure, because a body framed by length or chunks may be
      // complete already. For a body without a length, improperEnd then rejects the reply.
      if (!handshake && err == SSL_ERROR_SSL &&
          detail.find("unexpected eof") != std::string::npos) {
        // The peer closed the TCP stream without close_notify.
        m_cleanEnd = false;
        return 0;
      }
      if (detail.empty()) detail = errno ? std::strerror(errno) : "connection closed";
      fail(std::string("TLS failure ") + what + ": " + detail);
    }
  }

  Socket& m_sock;
  BioSocket m_bioSocket{-1};
  Clock::time_point m_deadline;
  std::unique_ptr<SSL_CTX, CtxDeleter> m_ctx;
  std::unique_ptr<SSL, SslDeleter> m_ssl;
  bool m_cleanEnd = false;
};

// The TLS connection as the reply reader's byte source.
class TlsReplySource final : public ReplySource {
 public:
  explicit TlsReplySource(TlsConnection& tls) : m_tls(tls) {}
  size_t read(char* buf, size_t len) override { return m_tls.read(buf, len); }
  // Without a length only a proper TLS close proves that nothing was cut off.
  const char* improperEnd() const override {
    return m_tls.cleanEnd() ? nullptr : "connection closed without TLS close";
  }

 private:
  TlsConnection& m_tls;
};

std::shared_ptr<HttpResponse> readReply(TlsConnection& tls) {
  TlsReplySource source(tls);
  ReplyLimits limits;
  limits.maxHeadBytes = HttpsAsyncClient::MAX_HEADER_BYTES;
  limits.maxBodyBytes = HttpsAsyncClient::MAX_BODY_BYTES;
  ParsedReply reply;
  std::string error;
  // Problems in the reply's own format come back as text and become an exception here.
  if (!readHttpReply(source, limits, reply, error)) fail(error);
  return std::make_shared<HttpResponse>(reply.status, std::move(reply.reason), std::move(reply.headers),
                                        std::move(reply.body));
}

// An IPv6 literal gets its brackets back, so that its colons are not taken for the port's: "::1"
// with port 8443 gives "[::1]:8443". The default port is left out.
std::string hostHeader(const Target& t) {
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != "443") h += ":" + t.port;
  return h;
}

// Runs one request step; whatever it throws leaves as the library's own kind
// (allocation failures among them), never as a standard exception.
template <typename Step>
std::shared_ptr<HttpResponse> libraryFailuresOnly(Step&& step) {
  try {
    return step();
  } catch (const base::Exception&) {
    // A bare throw keeps the exact type of the exception, which callers may need to tell failures
    // apart.
    throw;
  } catch (const std::exception& e) {
    throw HttpException(std::string("HTTPS request failed: ") + e.what(), __PRETTY_FUNCTION__, __FILE__,
                        __LINE__);
  }
}

std::shared_ptr<HttpResponse> exchange(const std::string& hostText, const std::string& method,
                                       const std::string& target, const std::string& extraHeaders,
                                       const std::string& body, uint32_t timeoutMs) {
  // Fixed once at the start, so lookup, connecting, handshake, sending and reading share the one
  // allowance.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Target t = parseTarget(hostText);
  AddrList addrs = resolve(t, deadline);
  // Declared before tls so that it is destroyed after it: the closing TLS notice still needs an
  // open descriptor.
  Socket sock;
  connectTo(sock, t, addrs, deadline);
  TlsConnection tls(sock, t, deadline);
  // extraHeaders must be empty or end each line with CRLF, because the line break added after it
  // is what ends the head. "Connection: close" fits the single request per connection.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader(t) +
                        "\r\nUser-Agent: tarnwick-https/1\r\nAccept: */*\r\nConnection: close\r\n" +
                        extraHeaders + "\r\n";
  request += body;
  tls.writeAll(request);
  return readReply(tls);
}

// Field names are put between quotes in a part's header, where a quote or a line break would end
// the name early.
void checkFieldName(const std::string& name) {
  if (name.empty()) fail("empty form field name");
  for (unsigned char c : name)
    if (c < 0x20 || c == '"' || c == 0x7F) fail("bad character in form field name");
}

}  // namespace

std::optional<std::string> HttpResponse::getHeader(const std::string& name) const {
  for (const auto& [k, v] : m_headers)
    if (headerNameEquals(k, name)) return v;
  return std::nullopt;
}

std::shared_ptr<HttpResponse> HttpsAsyncClient::get(const std::string& host, const std::string& path,
                                                    const std::vector<HttpParam>& params,
                                                    uint32_t timeoutMs) {
  return libraryFailuresOnly([&] {
    checkPath(path);
    std::string target = path;
    // A path that already has a query is extended: "/a?x=1" with y=2 becomes "/a?x=1&y=2".
    char sep = path.find('?') == std::string::npos ? '?' : '&';
    for (const auto& p : params) {
      target += sep;
      target += percentEncode(p.name) + "=" + percentEncode(p.value);
      sep = '&';
    }
    return exchange(host, "GET", target, {}, {}, timeoutMs);
  });
}

std::shared_ptr<HttpResponse> HttpsAsyncClient::post(const std::string& host, const std::string& path,
                                                     const std::vector<HttpParam>& params,
                                                     const std::string& bodyName,
                                                     const rawdata::ReadBuffer& body, uint32_t timeoutMs) {
  return libraryFailuresOnly([&] {
    checkPath(path);
    checkFieldName(bodyName);
    for (const auto& p : params) checkFieldName(p.name);
    // A view without copying, so the caller's buffer must stay unchanged until the form is built.
    const std::string_view bytes(reinterpret_cast<const char*>(body.getData()), body.getSize());

    // A random boundary, drawn again in the unlikely case that it occurs inside
    // one of the parts.
    std::string boundary;
    for (int attempt = 0;; ++attempt) {
      unsigned char rnd[16];
      if (RAND_bytes(rnd, sizeof rnd) != 1) fail("no random bytes for the form boundary");
      static const char* hex = "0123456789abcdef";
      // Twelve fixed characters and 32 hex digits make 44, within the 70 that multipart allows for
      // a boundary.
      boundary = "----tarnwick";
      for (unsigned char c : rnd) {
        boundary += hex[c >> 4];
        boundary += hex[c & 15];
      }
      bool clash = bytes.find(boundary) != std::string_view::npos;
      for (const auto& p : params) clash = clash || p.value.find(boundary) != std::string::npos;
      if (!clash) break;
      // A clash on the tenth draw gives up, so the loop cannot run for ever.
      if (attempt > 8) fail("cannot find a form boundary");
    }

    std::string form;
    for (const auto& p : params)
      form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"\r\n\r\n" +
              p.value + "\r\n";
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + bodyName + "\"; filename=\"" +
            bodyName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // Appended with its size, so zero bytes in the body are kept.
    form.append(bytes.data(), bytes.size());
    form += "\r\n--" + boundary + "--\r\n";
    // Has to follow the finished form, since Content-Length counts the part headers and the
    // closing boundary as well.
    std::string headers = "Content-Type: multipart/form-data; boundary=" + boundary +
                          "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
    return exchange(host, "POST", path, headers, form, timeoutMs);
  });
}

}  // namespace tarnwick::net::http
