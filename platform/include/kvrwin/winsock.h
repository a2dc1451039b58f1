// Windows socket names the server code uses, mapped onto POSIX sockets and
// errno values. Sockets are plain descriptors.
#pragma once
#include <cerrno>

#include "kvrwin/types.h"

using SOCKET = int;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

// Error names of the Windows sockets layer, as the errno values they stand for.
#define WSAEINTR EINTR
#define WSAEWOULDBLOCK EWOULDBLOCK
#define WSAETIMEDOUT ETIMEDOUT
#define WSAECONNRESET ECONNRESET
#define WSAECONNABORTED ECONNABORTED
#define WSAEADDRINUSE EADDRINUSE
#define WSAENOTSOCK ENOTSOCK

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
} WSADATA, *LPWSADATA;

#ifndef MAKEWORD
#define MAKEWORD(lo, hi) static_cast<WORD>((static_cast<unsigned>(lo) & 0xFFu) | ((static_cast<unsigned>(hi) & 0xFFu) << 8))
#endif

// POSIX sockets need no start-up; these keep the Windows calling order readable.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();          // errno
void WSASetLastError(int code); // sets errno
int closesocket(SOCKET s);
