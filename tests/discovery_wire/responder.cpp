// Devices for the tests, each run inside a test's network namespace and ending
// by itself after the given number of seconds:
//   discovery_wire_responder upnp <own address> <http port> <seconds> <foreign location>
//     answers SSDP searches on 239.255.255.250:1900 and serves its description
//     document over HTTP;
//   discovery_wire_responder netbios <own address> <seconds>
//     answers NetBIOS node status queries on port 137 like a domain controller
//     with a logged-on user, which no daemon here can play.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The document serveHttp sends for /desc.xml. It nests a second device inside the root one, so a
// reader has to walk both levels to collect all three services, and the friendly name holds an
// escaped ampersand that reads "Kvr Media & Files" once decoded.
const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
  <friendlyName>Kvr Media &amp; Files</friendlyName>
  <manufacturer>Kvr Labs</manufacturer>
  <modelName>KM-2</modelName>
  <modelNumber>2.1</modelNumber>
  <serviceList>
   <service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service>
   <service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType></service>
  </serviceList>
  <deviceList><device>
   <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>
   <serviceList><service><serviceType>urn:kvr-test:service:Inner:1</serviceType></service></serviceList>
  </device></deviceList>
 </device>
</root>
)";

// Returns a UDP socket on port 1900 that has joined `group` on the interface owning address `own`,
// or -1 when binding or joining fails. The caller keeps the descriptor until the process ends.
int bindUdp(const char* group, const char* own) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  // Multicast datagrams carry the group as their destination, so a socket bound to the device's
  // own address would not receive them on Linux.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  ip_mreq m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  // Names the interface by its address; left at zero, the kernel would pick one from its routing
  // table.
  inet_pton(AF_INET, own, &m.imr_interface);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return -1;
  return fd;
}

// Returns a listening socket bound to `own` alone, so connections to the host's other addresses do
// not reach it, or -1 on failure.
int listenTcp(const char* own, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, own, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return -1;
  return fd;
}

// Answers one request on an accepted connection and closes it, so the caller must not use `client`
// afterwards. It runs inside main's loop, and searches wait in the UDP socket's queue meanwhile.
void serveHttp(int client) {
  std::string req;
  char buf[4096];
  // The head may arrive in pieces, so it is gathered until the blank line. Fifty rounds of at most
  // 100 ms bound the wait to about five seconds for a silent client; after that, whatever has
  // arrived is judged.
  for (int i = 0; i < 50 && req.find("\r\n\r\n") == std::string::npos; ++i) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  // rfind with position 0 is a prefix test. The space after the path is part of it, so
  // "/desc.xml?x" does not match. An empty body doubles as the mark for the 404 answer below.
  const std::string body = req.rfind("GET /desc.xml ", 0) == 0 ? kDescription : "";
  const std::string head = body.empty() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                        : "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string out = head + body;
  // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
  // otherwise SIGPIPE would end the whole process.
  send(client, out.data(), out.size(), MSG_NOSIGNAL);
  close(client);
}

}  // namespace

// The node status answer, built byte by byte: header, the queried name echoed,
// NBSTAT/IN, and the name table followed by the adapter's MAC.
std::string nodeStatusAnswer(const std::string& query) {
  // The first two bytes repeat the query's transaction id so the client can match the answer. The
  // explicit length 10 is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  std::string a = query.substr(0, 2) + std::string("\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 10);
  // The name field follows the 12-byte header and is 34 bytes long: a length byte, 32 encoded
  // characters and a terminator. The query must reach that far, which netbios() ensures by its
  // size check.
  a += query.substr(12, 34);  // the encoded "*" name
  a += std::string("\x00\x21\x00\x01\x00\x00\x00\x00", 8);
  struct {
    const char* name;
    char suffix;
    bool group;
  } names[] = {{"KVRDC", 0x00, false}, {"CORP", 0x00, true}, {"KVRDC", 0x20, false},
               {"CORP", 0x1c, true},   {"KVRDC", 0x03, false}, {"BOB", 0x03, false}};
  std::string table(1, char(sizeof names / sizeof names[0]));
  for (const auto& n : names) {
    std::string padded = n.name;
    // Names have a fixed width of 15, so each entry is 15 + 1 suffix + 2 flag bytes = 18 bytes.
    padded.resize(15, ' ');
    table += padded + n.suffix + (n.group ? "\x84" : "\x04") + '\0';
  }
  table += std::string("\x02\x00\x5e\x10\x20\x30", 6) + std::string(40, '\0');
  // The length goes high byte first and can be written only once the table is complete. Here it is
  // 1 + 6 * 18 + 46 = 155, giving the bytes 0x00 and 0x9b.
  a += char(table.size() >> 8);
  a += char(table.size() & 0xff);
  return a + table;
}

int netbios(const char* own, int seconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(137);
  inet_pton(AF_INET, own, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets the loop look at the deadline again even when no query arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // A query is 12 header bytes, 34 name bytes, then two each for type and class, 50 in all; byte
    // 47 is therefore the low byte of the type.
    if (n != 50 || buf[47] != 0x21) continue;  // only node status queries
    const std::string answer = nodeStatusAnswer(std::string(buf, size_t(n)));
    sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  return 0;
}

// Exit codes: 0 after the time has run out, 2 for wrong arguments, 3 when a socket could not be
// set up.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "netbios" && argc == 4) return netbios(argv[2], std::atoi(argv[3]));
  if (mode != "upnp" || argc != 6) return 2;
  const char* own = argv[2];
  const int port = std::atoi(argv[3]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  const std::string foreign = argv[5];
  const int udp = bindUdp("239.255.255.250", own);
  const int tcp = listenTcp(own, port);
  if (udp < 0 || tcp < 0) return 3;
  const std::string location = "http://" + std::string(own) + ":" + std::to_string(port) + "/desc.xml";
  while (std::chrono::steady_clock::now() < end) {
    pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Just the request line is checked. The search target and delay asked for are not read, so
      // any search gets the root device answers at once.
      if (n > 0 && std::string(buf, size_t(n)).rfind("M-SEARCH * HTTP/1.1", 0) == 0) {
        // One honest answer, and one pointing at another host, which a client must not fetch.
        for (const std::string& loc : {location, foreign}) {
          const std::string a = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + loc +
                                "\r\nSERVER: Linux/6.1 UPnP/1.0 kvr-test/1.0\r\nST: upnp:rootdevice\r\n"
                                "USN: uuid:6b1e0c1a-0000-4000-8000-00000000kvr1::upnp:rootdevice\r\n\r\n";
          sendto(udp, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    }
    if (p[1].revents & POLLIN) {
      const int c = accept(tcp, nullptr, nullptr);
      if (c >= 0) serveHttp(c);
    }
  }
  return 0;
}
