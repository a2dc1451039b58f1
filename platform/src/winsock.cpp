/*
 * Provides Winsock start-up, error and close calls on top of POSIX sockets, where start-up needs
 * no work and the last error is simply errno.
 */
#include "kvrwin/winsock.h"

#include <unistd.h>

#include <cstring>

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data != nullptr) {
    std::memset(data, 0, sizeof *data);
    // The requested version is echoed back without a check.
    data->wVersion = versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "POSIX sockets");
    std::strcpy(data->szSystemStatus, "Running");
  }
  return 0;
}

int WSACleanup() { return 0; }
int WSAGetLastError() { return errno; }
void WSASetLastError(int code) { errno = code; }

int closesocket(SOCKET s) {
  // close() releases the descriptor even when interrupted on Linux; never retry.
  return ::close(s);
}
