// The RFB server library: the screen record, the client record, the screen's
// lifecycle, the socket layer and the library's own command-line options.
//
// One screen record per server. The application creates it with
// rfbCreateScreen, points it at its frame buffer, installs its hooks, opens the
// listening socket with rfbStartServer, starts the listener thread with
// rfbStartEventLoop, reports changes with rfbMarkRectChanged, replaces the
// frame buffer with rfbResizeFramebuffer and ends with rfbStopServer and
// rfbDestroyScreen.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "kvrwin/winsock.h"
#include "rfbpixelformat.h"
#include "rfbprimitives.h"
#include "rfbregion.h"
#include "translate.h"

namespace kvr {
struct Rect;  // edges {left, top, right, bottom}, right and bottom exclusive
}
struct CursorImage;
struct rfbSslContext;
struct StatEntry;
class ClientFlowControl;
struct rfbWebSocketContext;

typedef struct _rfbScreenInfo* rfbScreenInfoPtr;
typedef struct _rfbClientInfo* rfbClientPtr;

// Hooks into the application.
typedef void (*rfbKeyEventHook)(bool down, std::uint32_t keysym, rfbClientPtr cl);
typedef void (*rfbReleaseAllKeysHook)(rfbClientPtr cl);
typedef void (*rfbPointerEventHook)(int buttonMask, int x, int y, rfbClientPtr cl);
typedef void (*rfbStatusPointerEventHook)(std::uint8_t flags, int x, int y, rfbClientPtr cl, const char* text);
typedef void (*rfbClientCutTextHook)(const char* text, int length, rfbClientPtr cl);
typedef std::shared_ptr<CursorImage> (*rfbGetCursorHook)(rfbClientPtr cl);
typedef bool (*rfbSetTranslateHook)(rfbClientPtr cl);
typedef int (*rfbNewClientHook)(rfbClientPtr cl);
typedef bool (*rfbCheckPasswordHook)(rfbClientPtr cl, const char* response, int length);
typedef void (*rfbClientGoneHook)(rfbClientPtr cl);

// Answers of the onNewClient hook.
enum rfbNewClientAction { RFB_CLIENT_ACCEPT = 0, RFB_CLIENT_ON_HOLD = 1, RFB_CLIENT_REFUSE = 2 };

// Longest wait for client input or output when the screen sets none.
inline constexpr int rfbDefaultClientWaitMs = 20000;
// Ports tried from rfbPort upwards while autoprobing.
inline constexpr int rfbAutoProbeRange = 200;

struct _rfbScreenInfo {
  _rfbScreenInfo* nextScaledScreen = nullptr;  // chain of scaled copies
  int scaledViewers = 0;                       // clients whose view screen this is

  int fbWidth = 0;
  int fbRowBytes = 0;
  int fbHeight = 0;
  int fbDepth = 0;
  int fbBitsPerPixel = 0;

  void* appData = nullptr;  // the application's pointer (its input handler)

  rfbPixelFormatInfo pixelFormat{};  // sent in ServerInit; source of translation
  rfbColourMap colourMap{};          // always empty: the server format is true colour

  const char* desktopTitle = nullptr;  // "-desktop"; points at an argument or a literal
  char computerName[256] = {};         // up to 255 characters

  bool autoProbePort = true;
  int rfbPort = 5900;  // asked for; after rfbStartServer the port obtained, 0 when none
  SOCKET listenSocket = INVALID_SOCKET;
  int listenState = 0;   // 0 not opened, 1 ready, 2 shut down
  int clientWaitMs = 0;  // 0 means rfbDefaultClientWaitMs ("-rfbwait")

  // HTTP service ("-httpdir"): its socket is only opened, never served.
  bool httpSocketOpened = false;
  bool httpEnableProxyConnect = false;  // "-enablehttpproxy"
  int httpServicePort = 0;              // 0 means rfbPort - 100
  const char* httpDirectory = nullptr;
  SOCKET httpListenSocket = INVALID_SOCKET;
  SOCKET httpConnectionSocket = INVALID_SOCKET;

  rfbCheckPasswordHook onCheckPassword = nullptr;
  // null: no authentication; "-rfbauth": the password file's name (char*);
  // "-passwd": a null-terminated list of password texts (char**), owned.
  void* passwordData = nullptr;
  int firstViewOnlyPassword = 1;

  int maxUpdateRects = 50;
  int deferUpdateMs = 5;
  bool alwaysShared = false;
  bool neverShared = false;
  bool dontDisconnect = false;

  rfbClientPtr clientList = nullptr;    // newest first; guarded by the client-list lock
  rfbClientPtr pointerOwner = nullptr;  // holds the pointer while a button is down
  int pointerX = 0;                     // written under cursorLock
  int pointerY = 0;

  int underCursorSize = 0;
  std::uint8_t* underCursor = nullptr;  // freed by rfbDestroyScreen
  std::shared_ptr<CursorImage> cursorShape;

  std::uint8_t* fbPixels = nullptr;  // fbHeight rows of fbRowBytes; the application's
  // The writer's lock over fbPixels, when the application has one: encoders
  // hold it shared only while they read pixels into their own buffers, never
  // across a socket write. Null: the pixels are read unguarded.
  std::shared_mutex* fbPixelLock = nullptr;

  rfbKeyEventHook onKeyEvent = nullptr;
  rfbReleaseAllKeysHook onReleaseAllKeys = nullptr;
  rfbPointerEventHook onPointerEvent = nullptr;
  rfbStatusPointerEventHook onStatusPointerEvent = nullptr;
  rfbClientCutTextHook onClientCutText = nullptr;
  rfbGetCursorHook onGetCursor = nullptr;
  rfbSetTranslateHook onSetTranslate = nullptr;
  rfbNewClientHook onNewClient = nullptr;

  rfbMutex cursorLock = nullptr;  // guards pointerX, pointerY and the cursor
  bool runInBackground = false;   // the listener thread has been started
  int progressiveHeight = 0;      // "-progressive"
  std::uint32_t listenAddress = 0;  // IPv4, network byte order ("-listen")
  int deferPointerMs = 0;           // "-deferptrupdate"
  int protocolMajor = 3;
  int protocolMinor = 8;
  bool fileTransferAllowed = false;  // "-permitfiletransfer"
  const char* sslKeyFile = nullptr;
  const char* sslCertFile = nullptr;
  bool useDefaultCredentials = false;

  std::uint32_t monitorCount = 0;
  kvr::Rect* monitors = nullptr;  // the application's array

  // The listener thread and the pipe that stops it: rfbStopServer writes to the
  // pipe, the thread leaves its poll and is joined before the record is freed.
  std::thread* listenerThread = nullptr;
  int listenerStopPipe[2] = {-1, -1};
};

// One viewer connection. The client record grows with the protocol; these are
// the fields the screen's lifecycle, the socket layer and the application use.
struct _rfbClientInfo {
  rfbScreenInfoPtr ownerScreen = nullptr;
  rfbScreenInfoPtr viewScreen = nullptr;
  rfbClientGoneHook onClientGone = nullptr;

  // -1 once the connection is closed. The descriptor itself stays open in
  // openSocketFd until the client is cleaned up, so its number cannot be reused
  // while another thread of this client may still be inside a read or a write.
  std::atomic<int> socketFd{-1};
  int openSocketFd = -1;
  char* peerAddress = nullptr;  // dotted IPv4, owned

  int protocolState = 0;
  bool onHold = false;
  bool viewOnly = false;

  bool cursorShapeChanged = false;
  bool cursorMoved = false;
  bool cursorPosEnabled = false;
  bool acceptsNewFbSize = false;
  bool resizePending = false;

  // ---- messages, translation and updates ----
  bool palmVncScaling = false;
  bool colourMapReady = false;
  int chosenEncoding = -1;  // -1 until SetEncodings; sent as raw
  int correSplitWidth = 48;
  int correSplitHeight = 48;
  sraRgn* changedRegion = nullptr;  // guarded by updateLock
  sraRgn* requestRegion = nullptr;  // guarded by updateLock
  int heldPointerX = -1;
  int heldPointerY = 0;
  int lastButtonMask = 0;
  rfbTranslateFnType translatePixels = rfbCopyPixels;  // replaced under sendLock
  rfbTranslationTable translationTable;
  rfbPixelFormatInfo clientPixelFormat{};
  static constexpr int updateBufferSize = 30000;
  char updateBuffer[updateBufferSize];
  int updateLength = 0;
  // Statistics: the input thread and the sending threads record under statsLock.
  StatEntry* encodingStats = nullptr;
  StatEntry* messageStats = nullptr;
  std::mutex statsLock;
  bool sendSupportedMessages = false;
  bool sendSupportedEncodings = false;
  bool sendServerIdentity = false;
  bool lastRectEnabled = false;
  bool cursorShapeEnabled = false;
  bool richCursor = false;
  bool keyboardLedStateEnabled = false;
  int seenPointerX = 0;
  int seenPointerY = 0;
  int progressiveRow = 0;
  int zlibLevel = 5;
  int tightLevel = 6;
  int imageQuality = -1;
  int jpegSubsampling = 0;
  int jpegQuality = -1;
  std::shared_ptr<ClientFlowControl> flowControl;

  rfbClientPtr prev = nullptr;
  rfbClientPtr next = nullptr;
  int referenceCount = 0;
  rfbMutex referenceLock = nullptr;
  rfbCondition referencesReleased = nullptr;

  rfbMutex writeLock = nullptr;
  rfbMutex updateLock = nullptr;
  rfbCondition updateCondition = nullptr;
  rfbMutex sendLock = nullptr;

  rfbSslContext* tlsContext = nullptr;
  rfbWebSocketContext* webSocketContext = nullptr;
  char* webSocketPath = nullptr;
};

// ---- Screen lifecycle ----------------------------------------------------

// argc is passed by address: the option parser removes what it consumes.
// Returns null when the parser rejects the arguments.
rfbScreenInfoPtr rfbCreateScreen(int* argc, char** argv, const char* listenAddress, int width, int height,
                                 int bitsPerSample, int samplesPerPixel, int bytesPerPixel);
void rfbInitPixelFormat(rfbScreenInfoPtr screen, int bitsPerSample);
// Opens the RFB listening socket (autoprobing) and the HTTP socket when set.
void rfbStartServer(rfbScreenInfoPtr screen);
// Starts the listener thread; only usec -1 with runInBackground true is served.
void rfbStartEventLoop(rfbScreenInfoPtr screen, long usec, bool runInBackground);
// Stops the listener thread and closes the listening sockets; with
// disconnectClients also closes every client connection.
void rfbStopServer(rfbScreenInfoPtr screen, bool disconnectClients);
// Frees the record once no client uses it any more.
void rfbDestroyScreen(rfbScreenInfoPtr screen);

void rfbMarkRectChanged(rfbScreenInfoPtr screen, int x1, int y1, int x2, int y2);
void rfbResizeFramebuffer(rfbScreenInfoPtr screen, std::uint8_t* pixels, int width, int height, int bitsPerSample,
                          int samplesPerPixel, int bytesPerPixel);

void rfbDefaultPointerEvent(int buttonMask, int x, int y, rfbClientPtr cl);
std::shared_ptr<CursorImage> rfbDefaultGetCursor(rfbClientPtr cl);

// The two VNC-authentication checks that onCheckPassword may point at.
bool rfbPasswordFileCheck(rfbClientPtr cl, const char* response, int length);
bool rfbPasswordListCheck(rfbClientPtr cl, const char* response, int length);

// ---- Clients -------------------------------------------------------------

// Creates the record for an accepted socket (listener thread); null when the
// connection is not taken.
rfbClientPtr rfbNewClient(rfbScreenInfoPtr screen, SOCKET sock);
void rfbStartClientThread(rfbClientPtr cl);

// The process-wide lock over every client list and its links.
void rfbLockClientList();
void rfbUnlockClientList();
// Puts a new client at the head of its screen's list / takes it out again (and
// wakes rfbDestroyScreen, which waits until the list is empty).
void rfbLinkClient(rfbClientPtr cl);
void rfbUnlinkClient(rfbClientPtr cl);

// The only way to walk the clients. The iterator holds a reference on the
// client it stands on; closed clients are passed over.
struct rfbClientIterator {
  rfbClientPtr current = nullptr;
  rfbScreenInfoPtr screen = nullptr;
  bool includeClosed = false;
  bool started = false;
};
typedef rfbClientIterator* rfbClientIteratorPtr;
rfbClientIteratorPtr rfbNewClientIterator(rfbScreenInfoPtr screen);
rfbClientPtr rfbNextClient(rfbClientIteratorPtr it);
void rfbFreeClientIterator(rfbClientIteratorPtr it);
void rfbClientAddRef(rfbClientPtr cl);
void rfbClientDropRef(rfbClientPtr cl);

// ---- Client pixel translation ---------------------------------------------

// Chooses the client's translation for its clientPixelFormat (the default of
// onSetTranslate). The routine and its table are replaced under the client's
// sendLock, so an update in progress finishes in the format it began with.
// False: the format cannot be served and the connection has been closed.
bool rfbSetTranslateFunction(rfbClientPtr cl);
// Sends the fixed BGR233 colour map to an 8-bit client; false (connection
// closed) for other clients or when the write fails.
bool rfbSetClientColourMapBGR233(rfbClientPtr cl);
// Colour-map changes of a colour-mapped server format; count 0 = the whole map.
bool rfbSetClientColourMap(rfbClientPtr cl, int firstColour, int nColours);

// ---- Sockets -------------------------------------------------------------

void rfbInitSockets(rfbScreenInfoPtr screen);
SOCKET ListenOnTCPPort(int port, std::uint32_t address);
// The computer's first IPv4 address as dotted text (for the autoprobe line).
const char* rfbLocalHostAddress();
// "", null and "any" give 0.0.0.0, "localhost" 127.0.0.1, else a dotted quad
// or a host name. False (address unchanged) for a name that does not resolve.
bool rfbParseListenAddress(const char* text, std::uint32_t* address);
void rfbCloseListeningSockets(rfbScreenInfoPtr screen);
void rfbOpenHttpSocket(rfbScreenInfoPtr screen);
void rfbCloseHttpSockets(rfbScreenInfoPtr screen);

// 1: all bytes; 0: the peer closed; negative: error or time-out (errno
// WSAETIMEDOUT). timeoutMs < 0 means the screen's client wait.
int ReadExact(rfbClientPtr cl, char* buffer, int length, int timeoutMs = -1);
int PeekExact(rfbClientPtr cl, char* buffer, int length, int timeoutMs);
int WriteExact(rfbClientPtr cl, const char* buffer, int length);
bool rfbTryReadDataFromClient(rfbClientPtr cl, char* buffer, int length);
void rfbCorkSocket(SOCKET sock);
void rfbUncorkSocket(SOCKET sock);
bool rfbMakeSocketNonBlocking(SOCKET sock);
// Ends the connection: the socket is shut down (waking any thread inside a read
// or write) and marked closed; the descriptor is closed by rfbCloseClientSocket
// at clean-up.
void rfbCloseClientConnection(rfbClientPtr cl);
void rfbCloseClientSocket(rfbClientPtr cl);

// ---- Library options -----------------------------------------------------

bool rfbParseArguments(rfbScreenInfoPtr screen, int* argc, char** argv);
// Frees the password list that "-passwd" made, if any.
void rfbFreePasswordList(rfbScreenInfoPtr screen);
void rfbPrintUsage();
