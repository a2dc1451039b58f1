/*
 * Provides what the HTTPS tests connect to: certificates made at run time, a way to move a thread
 * into a network namespace, and loopback peers that behave as told. A scripted server runs on its
 * own thread, which reports back once it listens and then takes connections one after another
 * until the destructor stops it. The test thread and the server thread share the stop flag and the
 * recorded requests, the latter under a mutex. Creating the certificates needs the openssl
 * command.
 */
#include "tls_test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "netns.h"

namespace kvrtest {

// The static is built on the first call and shared by the whole process. If building it throws, it
// stays unbuilt and the next call tries again.
const TestPki& TestPki::get() {
  static TestPki pki = [] {
    TestPki p;
    char tmpl[] = "/tmp/kvr-pki-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    p.dir = tmpl;
    std::string d = p.dir;
    // This file serves both the good and the rogue certificate, which leaves the issuer as the
    // reason to refuse the rogue one.
    std::ofstream(d + "/srv.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
    std::ofstream(d + "/other.ext") << "subjectAltName=DNS:other.test\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "cd " + d + " && set -e && "
        "openssl req -x509 " + key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=kvr-test-ca && "
        "openssl req -x509 " + key + " -keyout rogue-ca.key -out rogue-ca.crt -days 2 -subj /CN=kvr-test-ca && "
        "for n in srv other rogue; do openssl req " + key + " -keyout $n.key -out $n.csr -subj /CN=$n; done && "
        "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile srv.ext && "
        "openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out other.crt -days 2 -extfile other.ext && "
        "openssl x509 -req -in rogue.csr -CA rogue-ca.crt -CAkey rogue-ca.key -CAcreateserial -out rogue.crt -days 2 -extfile srv.ext";
    std::string out;
    if (sh(cmd, &out) != 0) throw std::runtime_error("test PKI: " + out);
    p.caCert = d + "/ca.crt";
    p.serverCert = d + "/srv.crt";
    p.serverKey = d + "/srv.key";
    p.otherCert = d + "/other.crt";
    p.otherKey = d + "/other.key";
    p.rogueCert = d + "/rogue.crt";
    p.rogueKey = d + "/rogue.key";
    // Kept apart from the static, which is gone by the time atexit runs.
    static char* dirCopy = strdup(d.c_str());
    // Registered while pki is still being built, so its destructor is registered later and runs
    // before this handler.
    std::atexit([] { sh(std::string("rm -rf ") + dirCopy); });
    return p;
  }();
  return pki;
}

InNamespace::InNamespace(const std::string& nsName) {
  // thread-self, not self: the latter would name the main thread's namespace, which can differ
  // from that of the calling thread.
  m_previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/var/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
  if (m_previous < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot enter namespace " + nsName + ": " + std::strerror(errno));
  }
  // The thread stays in the namespace without the descriptor.
  close(fd);
}

// This moves the thread that runs it, so the object must be destroyed on the thread that created
// it.
InNamespace::~InNamespace() {
  if (m_previous >= 0) {
    setns(m_previous, CLONE_NEWNET);
    close(m_previous);
  }
}

bool waitForListener(int port, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each probe is a real connection from the caller's namespace, closed at once; the peer sees a
    // client that sends nothing.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

SilentListener::SilentListener() {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port, and getsockname reads it back. Nothing accepts, so
  // clients wait in the backlog.
  if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 8) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("silent listener: ") + std::strerror(errno));
  m_port = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (m_fd >= 0) close(m_fd);
}

ScriptedTlsServer::ScriptedTlsServer(const std::string& nsName, const std::string& cert,
                                     const std::string& key, Handler handler, Mode mode)
    : m_handler(std::move(handler)), m_mode(mode), m_cert(cert), m_key(key) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::string error;
  // The thread uses the constructor's locals by reference, which works because the constructor
  // waits below until ready is set.
  m_thread = std::thread([&, nsName] {
    // The server's own writes must not signal: only the client is under test.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask belongs to this thread, so the client's thread keeps its own SIGPIPE handling.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int lfd = -1;
    try {
      // Left again at the end of the try block. A socket stays in the namespace it was created in,
      // so lfd goes on listening there.
      InNamespace inNs(nsName);
      lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 8) != 0 ||
          getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
      m_port = ntohs(a.sin_port);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The constructor's locals are gone once it has seen `ready`.
    const bool listening = error.empty();
    {
      std::lock_guard<std::mutex> lock(m);
      ready = true;
      // Notified under the lock, so the constructor cannot return and destroy cv during the call.
      cv.notify_all();
    }
    if (listening) serve(lfd);
    if (lfd >= 0) close(lfd);
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return ready; });
  if (!error.empty()) {
    lock.unlock();
    // A constructor that throws gets no destructor call, and destroying a joinable thread ends the
    // process, so it is joined first.
    m_thread.join();
    throw std::runtime_error(error);
  }
}

// The flag must be set before the join, as the accept loop and the silent wait end on it.
ScriptedTlsServer::~ScriptedTlsServer() {
  m_stop = true;
  m_thread.join();
}

std::vector<std::string> ScriptedTlsServer::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

namespace {
// Waits in steps of 50 ms so that a stop is noticed without any client; false means stopped.
bool pollIn(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) return true;
  }
  return false;
}
}  // namespace

// Handles one connection at a time and one request on each, so a handler that gives no reply keeps
// later clients waiting until the server is stopped.
void ScriptedTlsServer::serve(int lfd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, m_cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, m_key.c_str(), SSL_FILETYPE_PEM);
  while (pollIn(lfd, m_stop)) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits each blocking read or write to 5 seconds, so a stalled client cannot hold up the join
    // for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool notify = m_mode != CLOSE_WITHOUT_NOTIFY;
    if (SSL_accept(ssl) == 1 && m_mode != CLOSE_AFTER_HANDSHAKE) {
      std::string req;
      char buf[16384];
      // Until the headers are complete the target is npos, which keeps the loop reading.
      size_t want = std::string::npos;
      while (req.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t cl = 0;
          auto pos = req.find("Content-Length: ");
          if (pos != std::string::npos && pos < end) cl = std::stoul(req.substr(pos + 16));
          // With the blank line at offset 96 and a Content-Length of 20, the request is complete
          // at 96 + 4 + 20 = 120 bytes.
          want = end + 4 + cl;
        }
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(req);
      }
      std::optional<std::string> reply = m_handler(req);
      if (reply) {
        // An empty reply skips the loop, so SSL_write is not called with a length of 0.
        size_t done = 0;
        while (done < reply->size()) {
          int n = SSL_write(ssl, reply->data() + done, static_cast<int>(reply->size() - done));
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      } else {
        while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Sends close_notify, which tells the client that the stream ended on purpose.
    if (notify) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    // OpenSSL's error queue belongs to the thread and would carry a failed handshake's entries
    // into the next connection.
    ERR_clear_error();
  }
  SSL_CTX_free(ctx);
}

}  // namespace kvrtest
