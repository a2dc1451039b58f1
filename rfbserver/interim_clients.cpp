// Stand-ins for the client side of the library until viewer connections are
// served: an accepted connection is closed again at once (no client record
// enters the list), and every VNC-authentication response is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "rfb.h"

rfbClientPtr rfbNewClient(rfbScreenInfoPtr /*screen*/, SOCKET sock) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = "?";
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET)
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  rfbWriteLog("Client %s refused: viewer sessions are not served by this build\n", text);
  closesocket(sock);
  return nullptr;
}

void rfbStartClientThread(rfbClientPtr /*cl*/) {}

bool rfbPasswordFileCheck(rfbClientPtr, const char*, int) { return false; }
bool rfbPasswordListCheck(rfbClientPtr, const char*, int) { return false; }
