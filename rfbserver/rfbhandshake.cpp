// The RFB handshake from the client's version answer to the normal state:
// version, security type, VNC authentication, ClientInit and ServerInit with
// the sharing rules. Each step runs on the client's input thread for one
// received message.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "rfb.h"
#include "vncauth.h"

namespace {

// The version answer has a fixed size, for example "RFB 003.008" plus its newline, so it is read
// by count and not by searching for a line end.
constexpr int kVersionLength = 12;
// Keeps the ServerInit inside its buffer: 24 fixed bytes plus at most 127 of title make 151 of the
// 256 bytes.
constexpr int kMaxTitleLength = 127;
// Part of the protocol that lies between 3.7 and 3.8: no SecurityResult after
// None and no ClientInit to wait for.
constexpr int kMinorWithoutInit = 889;

// Lives as long as the process, like the list it guards.
std::mutex& securityTypesLock() {
  static auto* m = new std::mutex;
  return *m;
}

// The ServerInit, the change to the normal state and the sharing decision are
// one step across all clients. Apart, a client whose ServerInit is out but
// whose state is not normal yet is passed over by a newcomer's decision, and
// then closes the newcomer in its own decision instead of being closed.
std::mutex& initStepLock() {
  static auto* m = new std::mutex;
  return *m;
}
// Linked through the entries' own next pointers. Nothing here removes or frees an entry, which is
// why a pointer found under the lock can still be used after the lock is released.
rfbSecurityHandler* g_securityTypes = nullptr;  // under securityTypesLock

rfbSecurityHandler g_noneHandler{rfbSecTypeNone, rfbSecurityNone, nullptr};
rfbSecurityHandler g_vncAuthHandler{rfbSecTypeVncAuth, rfbAuthNewClient, nullptr};

// The only type a server offers: VNC authentication while a password source is
// set, else None. None is never offered next to a password.
int serverSecurityType(rfbClientPtr cl) {
  return cl->ownerScreen->passwordData != nullptr ? rfbSecTypeVncAuth : rfbSecTypeNone;
}

// RFB integers travel with the high byte first. Shifting instead of copying memory gives that
// order on every host: 22 becomes 00 00 00 16 in hex.
void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
void putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

bool writeBytes(rfbClientPtr cl, const void* data, int length) {
  return WriteExact(cl, static_cast<const char*>(data), length) == 1;
}

bool sendSecurityResult(rfbClientPtr cl, std::uint32_t result) {
  std::uint8_t b[4];
  putU32(b, result);
  return writeBytes(cl, b, 4);
}

// Reads exactly length bytes of a handshake step; on failure logs the step's
// lines (gone may be null: a silent close) and closes the connection.
bool readStep(rfbClientPtr cl, void* buffer, int length, const char* gone, const char* errorText) {
  const int rc = ReadExact(cl, static_cast<char*>(buffer), length);
  if (rc == 1) return true;
  if (rc == 0) {
    if (gone) rfbLog("%s", gone);
  } else {
    rfbLogSystemError(errorText);
  }
  rfbCloseClientConnection(cl);
  return false;
}

void failWrite(rfbClientPtr cl, const char* errorText) {
  rfbLogSystemError(errorText);
  rfbCloseClientConnection(cl);
}

// The version bytes as a printable text: a client may send anything there.
std::string printable(const char* bytes, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      // Four characters and the terminator are needed at most: a newline byte becomes \x0a. The
      // backslash itself is doubled above, so an escape in the log cannot be confused with the
      // same characters sent literally.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// May run for every client that gets a type list, because registering a type that is already in
// the list changes nothing. Other type values are ignored, and the later lookup then finds no
// handler.
void registerServerType(int type) {
  if (type == rfbSecTypeVncAuth)
    rfbRegisterSecurityType(&g_vncAuthHandler);
  else if (type == rfbSecTypeNone)
    rfbRegisterSecurityType(&g_noneHandler);
}

}  // namespace

// Takes the entry itself into the list, not a copy, so it must outlive every lookup. The duplicate
// test also protects the chain: pushing the entry at the head a second time would make its next
// pointer refer to itself, and a search for an absent type would never end.
void rfbRegisterSecurityType(rfbSecurityHandler* entry) {
  std::lock_guard guard(securityTypesLock());
  for (rfbSecurityHandler* h = g_securityTypes; h != nullptr; h = h->next)
    if (h->type == entry->type) return;
  entry->next = g_securityTypes;
  g_securityTypes = entry;
}

const rfbSecurityHandler* rfbFindSecurityType(int type) {
  std::lock_guard guard(securityTypesLock());
  for (rfbSecurityHandler* h = g_securityTypes; h != nullptr; h = h->next)
    if (h->type == type) return h;
  return nullptr;
}

void rfbProcessClientProtocolVersion(rfbClientPtr cl) {
  // The extra zero byte terminates the text for sscanf, since the twelve bytes from the client
  // bring no terminator.
  char bytes[kVersionLength + 1] = {};
  if (!readStep(cl, bytes, kVersionLength, "rfbProcessClientProtocolVersion: client gone\n",
                "rfbProcessClientProtocolVersion: read"))
    return;
  int major = 0, minor = 0;
  // Both numbers must parse: "RFB 003.008" gives 3 and 8. Any other text closes the connection,
  // and only its escaped form reaches the log.
  if (std::sscanf(bytes, "RFB %03d.%03d\n", &major, &minor) != 2) {
    rfbLog("rfbProcessClientProtocolVersion: not a valid RFB client: %s\n",
           printable(bytes, kVersionLength).c_str());
    rfbCloseClientConnection(cl);
    return;
  }
  rfbLog("Client Protocol Version %d.%d\n", major, minor);
  rfbScreenInfoPtr screen = cl->ownerScreen;
  if (major != 3) {
    rfbLog("RFB protocol version mismatch - server %d.%d, client %d.%d\n", screen->protocolMajor,
           screen->protocolMinor, major, minor);
    rfbCloseClientConnection(cl);
    return;
  }
  // The version must be stored before the security step, which picks its message form by
  // clientMinor. Later steps use it again to decide whether a SecurityResult or a reason text is
  // sent.
  cl->clientMajor = 3;
  cl->clientMinor = minor;
  rfbLog("Protocol version sent %d.%d, using %d.%d\n", 3, minor, 3, minor);
  rfbChooseSecurity(cl);
}

void rfbChooseSecurity(rfbClientPtr cl) {
  const int type = serverSecurityType(cl);
  // Below 3.7 the server dictates the type in four bytes and the client has no say. From 3.7 on it
  // sends a counted list and waits for the client's one-byte choice.
  if (cl->clientMinor < 7)
    rfbSendSecurityType(cl, type);
  else
    rfbSendSecurityTypeList(cl, type);
}

void rfbSendSecurityType(rfbClientPtr cl, int type) {
  std::uint8_t b[4];
  putU32(b, std::uint32_t(type));
  if (!writeBytes(cl, b, 4)) {
    failWrite(cl, "rfbSendSecurityType: write");
    return;
  }
  // No answer to the type is expected in this form, so the next step starts at once: the challenge
  // for VNC authentication, or waiting for ClientInit for None, with no SecurityResult in between.
  if (type == rfbSecTypeVncAuth)
    rfbAuthNewClient(cl);
  else
    cl->protocolState = RFB_INITIALISATION;
}

void rfbSendSecurityTypeList(rfbClientPtr cl, int type) {
  registerServerType(type);
  // Only the server's own type is offered, whatever other servers of this
  // process registered.
  std::uint8_t list[2] = {0, 0};
  // The first byte is the number of types and the rest are the types, so one offered type makes
  // two bytes. With no handler found only the zero count goes out, and the reason text that must
  // follow it is sent below.
  if (rfbFindSecurityType(type) != nullptr) {
    list[0] = 1;
    list[1] = std::uint8_t(type);
  }
  if (!writeBytes(cl, list, 1 + list[0])) {
    failWrite(cl, "rfbSendSecurityTypeList: write");
    return;
  }
  if (list[0] == 0) {
    rfbClientSendString(cl, "No authentication mode is registered!");
    return;
  }
  cl->protocolState = RFB_SECURITY_TYPE;
}

void rfbProcessClientSecurityType(rfbClientPtr cl) {
  std::uint8_t chosen = 0;
  if (!readStep(cl, &chosen, 1, "rfbProcessClientSecurityType: client gone\n", "rfbProcessClientSecurityType: read"))
    return;
  // The choice is compared with this server's own type before the lookup. The list is shared by
  // the whole process, so a lookup alone would also accept None for a server with a password if
  // another server had registered it.
  const rfbSecurityHandler* h = chosen == serverSecurityType(cl) ? rfbFindSecurityType(chosen) : nullptr;
  if (h == nullptr) {
    rfbLog("rfbProcessClientSecurityType: wrong security type (%d) requested\n", chosen);
    rfbCloseClientConnection(cl);
    return;
  }
  rfbLog("rfbProcessClientSecurityType: executing handler for type %d\n", chosen);
  // The handler sets the next protocol state or closes the connection, so nothing may be done with
  // the state after this call.
  h->handler(cl);
}

void rfbSecurityNone(rfbClientPtr cl) {
  // Version 3.7 gets no SecurityResult after None, while 3.8 does. The number 889 is greater than
  // 7 and has to be excluded by name.
  if (cl->clientMajor == 3 && cl->clientMinor > 7 && cl->clientMinor != kMinorWithoutInit) {
    rfbLog("rfbProcessClientSecurityType: returning securityResult for client rfb version >= 3.8\n");
    if (!sendSecurityResult(cl, 0)) {
      failWrite(cl, "rfbAuthProcessClientMessage: write");
      return;
    }
  }
  if (cl->clientMinor == kMinorWithoutInit) {
    cl->protocolState = RFB_INITIALISATION_SHARED;
    // This client sends no ClientInit, so no incoming byte would trigger the next step. The
    // dispatcher is called directly, with the state set first because it tells the init step not
    // to read a shared flag.
    rfbDispatchClientMessage(cl);
  } else {
    cl->protocolState = RFB_INITIALISATION;
  }
}

// The challenge stays in the client record because the response arrives as a separate message and
// is checked against it there. The state changes only after the challenge has been written.
void rfbAuthNewClient(rfbClientPtr cl) {
  if (!rfbMakeChallenge(cl->challenge)) {
    // Without an unpredictable challenge the check would prove nothing.
    failWrite(cl, "rfbAuthNewClient: random source");
    return;
  }
  if (!writeBytes(cl, cl->challenge, int(rfbChallengeSize))) {
    failWrite(cl, "rfbAuthNewClient: write");
    return;
  }
  cl->protocolState = RFB_AUTHENTICATION;
}

void rfbAuthProcessClientMessage(rfbClientPtr cl) {
  char response[rfbChallengeSize];
  if (!readStep(cl, response, int(rfbChallengeSize), nullptr, "rfbAuthProcessClientMessage: read")) return;
  rfbCheckPasswordHook check = cl->ownerScreen->onCheckPassword;
  // A server without a check hook refuses every response. The hook may also set viewOnly, so it
  // runs before the client can reach the normal state.
  if (check != nullptr && check(cl, response, int(rfbChallengeSize))) {
    if (!sendSecurityResult(cl, 0)) {
      failWrite(cl, "rfbAuthProcessClientMessage: write");
      return;
    }
    cl->protocolState = RFB_INITIALISATION;
    return;
  }
  rfbLog("rfbAuthProcessClientMessage: password check failed\n");
  // A failed write is only logged here, because both branches below close the connection anyway.
  // Clients above 3.7 expect a reason text after the failure result; older ones would not know how
  // to read it.
  if (!sendSecurityResult(cl, 1)) rfbLogSystemError("rfbAuthProcessClientMessage: write");
  if (cl->clientMinor > 7)
    rfbClientSendString(cl, "password check failed!");
  else
    rfbCloseClientConnection(cl);
}

bool rfbPasswordFileCheck(rfbClientPtr cl, const char* response, int length) {
  // The meaning of passwordData depends on the installed hook: a file name here, a null-terminated
  // style array of strings for the list check. Hook and data must therefore be changed together.
  const char* fileName = static_cast<const char*>(cl->ownerScreen->passwordData);
  if (fileName == nullptr || length < 0) return false;
  switch (rfbCheckPasswordFile(fileName, cl->challenge, reinterpret_cast<const std::uint8_t*>(response),
                               std::size_t(length))) {
    case rfbPasswordFileCheck::Accepted: return true;
    case rfbPasswordFileCheck::Unreadable: rfbLog("Couldn't read password file: %s\n", fileName); return false;
    // Only a refused password goes on to the line that names the peer; an unreadable file has its
    // own log line. Both count as failure.
    case rfbPasswordFileCheck::Refused: break;
  }
  rfbLog("authProcessClientMessage: authentication failed from %s\n", cl->peerAddress);
  return false;
}

bool rfbPasswordListCheck(rfbClientPtr cl, const char* response, int length) {
  const auto* list = static_cast<const char* const*>(cl->ownerScreen->passwordData);
  const int index = list == nullptr || length < 0
                        ? -1
                        : rfbMatchPasswordList(cl->challenge, reinterpret_cast<const std::uint8_t*>(response),
                                               std::size_t(length), list);
  if (index < 0) {
    rfbLog("authProcessClientMessage: authentication failed from %s\n", cl->peerAddress);
    return false;
  }
  // Passwords from this index on give view-only access. With firstViewOnlyPassword at 2, a match
  // at index 0 or 1 leaves viewOnly as it was, and a match at index 2 sets it.
  if (index >= cl->ownerScreen->firstViewOnlyPassword) cl->viewOnly = true;
  return true;
}

void rfbClientSendString(rfbClientPtr cl, const char* text) {
  rfbLog("rfbClientSendString(\"%s\")\n", text);
  const std::size_t length = std::strlen(text);
  // Length and text go out in a single write. "password check failed!" has 22 characters, so 26
  // bytes are sent; the terminating zero is not part of the message. The connection is closed
  // whether or not the write succeeds.
  std::string message(4 + length, '\0');
  putU32(reinterpret_cast<std::uint8_t*>(message.data()), std::uint32_t(length));
  std::memcpy(message.data() + 4, text, length);
  if (!writeBytes(cl, message.data(), int(message.size()))) rfbLogSystemError("rfbClientSendString: write");
  rfbCloseClientConnection(cl);
}

void rfbProcessClientInitMessage(rfbClientPtr cl) {
  // Stays true for a client that sends no ClientInit, which therefore never asks for the others to
  // be closed.
  bool sharedFlag = true;
  if (cl->protocolState.load() == RFB_INITIALISATION_SHARED) {
    cl->protocolState = RFB_INITIALISATION;
  } else {
    std::uint8_t flag = 0;
    if (!readStep(cl, &flag, 1, "rfbProcessClientInitMessage: client gone\n", "rfbProcessClientInitMessage: read"))
      return;
    sharedFlag = flag != 0;
  }

  // Taken only after the flag has been read, so a client that is slow to send its ClientInit does
  // not hold up the init step of the others.
  std::lock_guard step(initStepLock());
  rfbScreenInfoPtr screen = cl->ownerScreen;
  // Zeroed first, which also fills the three padding bytes between the pixel format and the name
  // length at offset 20.
  std::uint8_t init[256] = {};
  putU16(init, std::uint16_t(screen->fbWidth));
  putU16(init + 2, std::uint16_t(screen->fbHeight));
  const rfbPixelFormatInfo& f = screen->pixelFormat;
  init[4] = f.bitsPerPixel;
  init[5] = f.depth;
  init[6] = f.bigEndian;
  init[7] = f.trueColour;
  putU16(init + 8, f.redMax);
  putU16(init + 10, f.greenMax);
  putU16(init + 12, f.blueMax);
  init[14] = f.redShift;
  init[15] = f.greenShift;
  init[16] = f.blueShift;
  const char* title = screen->desktopTitle ? screen->desktopTitle : "";
  // A longer title is cut at 127 bytes, and the length field states the cut length. The name is
  // sent without a terminator.
  const std::size_t nameLength = strnlen(title, kMaxTitleLength);
  std::memcpy(init + 24, title, nameLength);
  putU32(init + 20, std::uint32_t(nameLength));
  if (!writeBytes(cl, init, int(24 + nameLength))) {
    failWrite(cl, "rfbProcessClientInitMessage: write");
    return;
  }
  cl->protocolState = RFB_NORMAL;

  // neverShared outweighs both alwaysShared and the client's flag. Without it, either of those two
  // is enough to leave the other clients alone.
  if (!screen->neverShared && (screen->alwaysShared || sharedFlag)) return;
  rfbClientIteratorPtr it = rfbNewClientIterator(screen);
  // With dontDisconnect the newcomer gives way, otherwise the existing clients do. Only clients in
  // the normal state count, so one still in its handshake neither blocks a newcomer nor gets
  // closed; it makes its own decision when it reaches this step.
  if (screen->dontDisconnect) {
    bool another = false;
    while (rfbClientPtr other = rfbNextClient(it))
      if (other != cl && other->protocolState.load() == RFB_NORMAL) another = true;
    if (another) {
      rfbLog("-dontdisconnect: Not shared & existing client\n");
      rfbLog("  refusing new client %s\n", cl->peerAddress);
      rfbCloseClientConnection(cl);
    }
  } else {
    while (rfbClientPtr other = rfbNextClient(it)) {
      if (other == cl || other->protocolState.load() != RFB_NORMAL) continue;
      rfbLog("Not shared - closing connection to client %s\n", other->peerAddress);
      rfbCloseClientConnection(other);
    }
  }
  rfbFreeClientIterator(it);
}
