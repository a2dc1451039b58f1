// TLS test peers: certificates made at test time, a thread-scoped entry into
// a test's network namespace, and a small scripted HTTPS server.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvrtest {

// A throw-away PKI in a temp dir, made once per test process with the
// openssl command: a test CA and a server certificate it signed for
// localhost and 127.0.0.1, a server certificate for another name, and a
// rogue CA with a certificate of the same names that our CA never signed.
struct TestPki {
  std::string dir;
  std::string caCert;
  std::string serverCert, serverKey;      // localhost, 127.0.0.1
  std::string otherCert, otherKey;        // other.test only
  std::string rogueCert, rogueKey;        // localhost, 127.0.0.1, signed by the rogue CA
  static const TestPki& get();
};

// While alive, the calling thread (and the threads it starts) live in the
// network namespace; destroy it before the namespace itself.
class InNamespace {
 public:
  explicit InNamespace(const std::string& nsName);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int m_previous = -1;
};

// Waits (bounded) until something accepts TCP connections on 127.0.0.1:port
// in the calling thread's namespace.
bool waitForListener(int port, int timeoutMs = 5000);

// A TCP listener on 127.0.0.1 (any port) of the calling thread's namespace
// that accepts connections into its backlog and never reads or writes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A one-connection-at-a-time HTTPS server on 127.0.0.1 inside a namespace.
// The handler gets the complete request (head and body, read by its
// Content-Length) and returns the raw bytes to send; returning nullopt keeps
// the connection open and silent until the server stops.
class ScriptedTlsServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;
  enum Mode { NORMAL, CLOSE_AFTER_HANDSHAKE, CLOSE_WITHOUT_NOTIFY };

  ScriptedTlsServer(const std::string& nsName, const std::string& cert, const std::string& key,
                    Handler handler, Mode mode = NORMAL);
  ~ScriptedTlsServer();
  int port() const { return m_port; }
  std::vector<std::string> requests() const;

 private:
  void serve(int listenFd);

  Handler m_handler;
  Mode m_mode;
  std::string m_cert, m_key;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

}  // namespace kvrtest
