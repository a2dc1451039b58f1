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
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <zlib.h>

#include "kvrwin/winsock.h"
#include "rfbpixelformat.h"
#include "rfbprimitives.h"
#include "rfbregion.h"
#include "translate.h"

namespace kvr {
struct Rect;  // edges {left, top, right, bottom}, right and bottom exclusive
}
struct CursorImage;
struct StatEntry;
struct zrlePalette;
struct zrleByteStream;
class ClientFlowControl;
struct rfbSslContext;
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
  int scaledViewers = 0;  // clients whose view screen this is; changed under the client-list lock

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
  int clientRecords = 0;  // records made by rfbNewClient and not yet freed (client-list lock)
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

// Protocol states of a client (protocolState).
enum rfbProtocolState {
  RFB_PROTOCOL_VERSION = 0,       // reading the client's 12-byte version
  RFB_SECURITY_TYPE = 1,          // reading the chosen security type
  RFB_AUTHENTICATION = 2,         // reading the 16-byte VNC-authentication response
  RFB_INITIALISATION = 3,         // reading ClientInit, then sending ServerInit
  RFB_NORMAL = 4,                 // reading and dispatching normal messages
  RFB_INITIALISATION_SHARED = 5,  // sending ServerInit at once, the client counting as shared
};

inline constexpr int rfbUpdateBufferSize = 30000;
inline constexpr int rfbTightStreamCount = 4;

// One viewer connection, allocated with every field at its initial value.
// The fields grouped under the later protocol areas (messages, updates,
// encoders, cursor, transports) are owned by those areas; the connection code
// only creates and frees what they hold.
struct _rfbClientInfo {
  rfbScreenInfoPtr ownerScreen = nullptr;
  // The screen whose frame buffer updates are encoded from: the owner screen or
  // a scaled copy of it; that screen's scaledViewers counts this client.
  rfbScreenInfoPtr viewScreen = nullptr;
  bool palmVncScaling = false;  // scaling was asked for with the PalmVNC message
  rfbClientGoneHook onClientGone = nullptr;  // called once, when the record is freed

  // -1 once the connection is closed. The descriptor itself stays open in
  // openSocketFd until the client is cleaned up, so its number cannot be reused
  // while another thread of this client may still be inside a read or a write.
  std::atomic<int> socketFd{-1};
  int openSocketFd = -1;
  char* peerAddress = nullptr;  // dotted IPv4, owned

  int clientMajor = 0;  // the protocol version the client answered with
  int clientMinor = 0;
  std::atomic<int> protocolState{RFB_PROTOCOL_VERSION};
  bool onHold = false;  // accepted on hold: no threads of its own
  bool colourMapReady = false;
  int chosenEncoding = -1;  // -1 until SetEncodings; sent as raw meanwhile
  int correSplitWidth = 48;
  int correSplitHeight = 48;
  bool viewOnly = false;  // key, pointer and cut-text events are ignored
  std::uint8_t challenge[16] = {};

  // Guarded by updateLock.
  sraRgn* changedRegion = nullptr;  // changed and not yet sent
  sraRgn* requestRegion = nullptr;  // asked for and not yet received

  // A pointer position held back by the pointer deferral (x -1: none), and
  // when holding began; only the input thread uses them.
  int heldPointerX = -1;
  int heldPointerY = 0;
  rfbClockValue heldPointerSince{};
  int lastButtonMask = 0;

  rfbTranslateFnType translatePixels = rfbCopyPixels;
  std::uint8_t* translationTable = nullptr;  // owned (new[])
  rfbPixelFormatInfo clientPixelFormat{};
  // The server format the translation was last chosen for (at first the one
  // the plain copy serves); an update chooses again when the server's differs.
  rfbPixelFormatInfo translatedFrom{};

  char updateBuffer[rfbUpdateBufferSize] = {};
  int updateLength = 0;

  StatEntry* encodingStats = nullptr;  // keyed by encoding number
  StatEntry* messageStats = nullptr;   // keyed by message type
  std::mutex statsLock;  // the input thread and the sending threads record under it

  bool lzoReady = false;
  std::uint8_t* lzoWorkMemory = nullptr;

  int transferFile = -1;  // the open file-transfer file
  bool transferCompressed = false;
  bool transferSending = false;

  bool sendSupportedMessages = false;  // each pseudo-rectangle goes once with the next update
  bool sendSupportedEncodings = false;
  bool sendServerIdentity = false;
  bool lastRectEnabled = false;
  bool keyboardLedEnabled = false;
  bool cursorShapeEnabled = false;  // the client takes cursor-shape updates
  bool cursorPosEnabled = false;    // the client takes cursor-position updates
  bool richCursor = false;          // shapes as rich cursors rather than X cursors
  bool cursorShapeChanged = false;  // a cursor-shape update is due
  bool cursorMoved = false;         // a cursor-position update is due
  int seenPointerX = 0;             // where the cursor was last drawn for this client
  int seenPointerY = 0;
  bool acceptsNewFbSize = false;  // the client takes NewFBSize updates
  bool resizePending = false;     // a NewFBSize update is due (guarded by updateLock)

  // Links of the screen's client list, guarded by the client-list lock.
  rfbClientPtr prev = nullptr;
  rfbClientPtr next = nullptr;
  // Rises with every link, so the list runs from high to low serials; an
  // iterator on a record that was unlinked finds its place again by it.
  std::uint64_t listSerial = 0;
  bool linked = false;
  int referenceCount = 0;  // holders that keep the record alive
  rfbMutex referenceLock = nullptr;
  rfbCondition referencesReleased = nullptr;  // signalled whenever the count drops to 0

  rfbMutex writeLock = nullptr;          // guards one write
  rfbMutex updateLock = nullptr;         // the regions, resizePending and closing the socket
  rfbCondition updateCondition = nullptr;  // wakes the output thread

  int progressiveRow = 0;  // first row of the next progressive band

  std::uint8_t* zrleTileBuffer = nullptr;
  struct zrlePalette* zrlePalette = nullptr;

  // Held around a whole framebuffer update and around every message another
  // thread writes.
  rfbMutex sendLock = nullptr;

  char* encodeScratch = nullptr;
  int encodeScratchSize = 0;
  char* encodeOutput = nullptr;
  int encodeOutputSize = 0;
  int encodeOutputLength = 0;

  rfbSslContext* tlsContext = nullptr;
  rfbWebSocketContext* webSocketContext = nullptr;
  char* webSocketPath = nullptr;

  std::shared_ptr<std::thread> outputThread;  // started by the input thread
  std::shared_ptr<ClientFlowControl> flowControl;

  z_stream zlibStream{};
  bool zlibStreamReady = false;
  int zlibLevel = 5;
  struct zrleByteStream* zrleStream = nullptr;
  int zywrleStrength = 0;
  int* zywrleScratch = nullptr;
  int imageQuality = -1;
  z_stream tightStreams[rfbTightStreamCount] = {};
  bool tightStreamActive[rfbTightStreamCount] = {};
  int tightStreamLevel[rfbTightStreamCount] = {};
  int tightLevel = 6;
  int tightVariant = 7;
  int jpegSubsampling = 0;
  int jpegQuality = -1;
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
void rfbMarkRegionChanged(rfbScreenInfoPtr screen, const sraRgn* region);
void rfbResizeFramebuffer(rfbScreenInfoPtr screen, std::uint8_t* pixels, int width, int height, int bitsPerSample,
                          int samplesPerPixel, int bytesPerPixel);

void rfbDefaultPointerEvent(int buttonMask, int x, int y, rfbClientPtr cl);
std::shared_ptr<CursorImage> rfbDefaultGetCursor(rfbClientPtr cl);

// The two VNC-authentication checks that onCheckPassword may point at.
bool rfbPasswordFileCheck(rfbClientPtr cl, const char* response, int length);
bool rfbPasswordListCheck(rfbClientPtr cl, const char* response, int length);

// ---- Clients -------------------------------------------------------------

// Creates the record for an accepted socket (listener thread); null when the
// connection is not taken (the socket is closed then).
rfbClientPtr rfbNewClient(rfbScreenInfoPtr screen, SOCKET sock);
// Starts the client's input thread, detached; the input thread starts the
// output thread and frees the record when the connection ends.
void rfbStartClientThread(rfbClientPtr cl);
void rfbClientInputThread(rfbClientPtr cl);
void rfbClientOutputThread(rfbClientPtr cl);
// Processes one message according to protocolState.
void rfbDispatchClientMessage(rfbClientPtr cl);
// Unlinks, waits for the references, joins the output thread and frees the
// record. Runs on the input thread, or from rfbDestroyScreen for clients on hold.
void rfbClientDisconnected(rfbClientPtr cl);

// Reads and handles one normal message (protocol state 4) on the input thread.
void rfbProcessClientNormalMessage(rfbClientPtr cl);
// Passes a pointer position held back by the deferral on to onPointerEvent
// once it has been held deferPointerMs. Returns the milliseconds until the
// held position is due, or -1 when none is held (any more). Input thread only.
int rfbPassHeldPointer(rfbClientPtr cl);
// Sends one framebuffer update for updateRegion, the output thread's copy of
// the client's changedRegion; the caller holds sendLock and a reference. True
// also when nothing was due or the update was held back.
bool rfbSendFramebufferUpdate(rfbClientPtr cl, sraRgn* updateRegion);
// The next download chunk of a file transfer; true without action when no file
// is being sent.
bool rfbSendFileTransferChunk(rfbClientPtr cl);

// Per-client statistics: rfbStatsClear empties both lists, rfbStatsPrint logs them.
void rfbStatsClear(rfbClientPtr cl);
void rfbStatsPrint(rfbClientPtr cl);

// Encoder state released when the client goes.
void zrleFreeClientData(rfbClientPtr cl);
void ultraFreeClientData(rfbClientPtr cl);

// Transport detection on a new connection: false means drop the connection.
bool rfbssl_check(rfbClientPtr cl);
bool webSocketsCheck(rfbClientPtr cl);
// Decoded bytes wait in the transport although the socket may show none.
bool webSocketsPendingInput(rfbClientPtr cl);

// ---- Client pixel translation ---------------------------------------------

// Chooses the client's translation for its clientPixelFormat (what a null
// onSetTranslate hook stands for). The routine and its table are replaced
// under the client's sendLock, so an update in progress finishes in the
// format it began with. False: the format cannot be served and the
// connection has been closed.
bool rfbSetTranslateFunction(rfbClientPtr cl);
// Chooses through the screen's onSetTranslate hook (rfbSetTranslateFunction
// when none is set) and remembers the server format it chose for, all under
// the client's sendLock: after SetPixelFormat, for every client when
// rfbResizeFramebuffer changes the format, and in an update when the server's
// format is no longer the one chosen for (the application may set it after
// rfbResizeFramebuffer). False: the connection has been closed.
bool rfbChooseClientTranslation(rfbClientPtr cl);
// Sends the fixed BGR233 colour map to an 8-bit client; false (connection
// closed) for other clients or when the write fails.
bool rfbSetClientColourMapBGR233(rfbClientPtr cl);
// False when the server's format changed since the translation was chosen.
bool rfbTranslationIsCurrent(rfbClientPtr cl);
// Colour-map changes of a colour-mapped server format; count 0 = the whole map.
bool rfbSetClientColourMap(rfbClientPtr cl, int firstColour, int nColours);

// ---- Handshake -----------------------------------------------------------

void rfbProcessClientProtocolVersion(rfbClientPtr cl);
void rfbChooseSecurity(rfbClientPtr cl);
void rfbSendSecurityType(rfbClientPtr cl, int type);
void rfbSendSecurityTypeList(rfbClientPtr cl, int type);
void rfbProcessClientSecurityType(rfbClientPtr cl);
void rfbSecurityNone(rfbClientPtr cl);
void rfbAuthNewClient(rfbClientPtr cl);
void rfbAuthProcessClientMessage(rfbClientPtr cl);
// Sends a reason string, then closes the connection.
void rfbClientSendString(rfbClientPtr cl, const char* text);
void rfbProcessClientInitMessage(rfbClientPtr cl);

// Security types the server offers. A type is registered the first time it is
// offered; the list never shrinks.
enum rfbSecurityTypeNumber { rfbSecTypeInvalid = 0, rfbSecTypeNone = 1, rfbSecTypeVncAuth = 2 };
struct rfbSecurityHandler {
  std::uint8_t type = 0;
  void (*handler)(rfbClientPtr cl) = nullptr;
  rfbSecurityHandler* next = nullptr;
};
void rfbRegisterSecurityType(rfbSecurityHandler* entry);
// The handler registered for a type, or null.
const rfbSecurityHandler* rfbFindSecurityType(int type);

// The process-wide lock over every client list and its links.
void rfbLockClientList();
void rfbUnlockClientList();
// Puts a new client at the head of its screen's list / takes it out again (and
// wakes rfbDestroyScreen, which waits until the list is empty).
void rfbLinkClient(rfbClientPtr cl);
void rfbUnlinkClient(rfbClientPtr cl);
// Closes every client of the screen, ends those on hold (they have no thread
// to do it) and waits until every record of the screen is freed.
void rfbEndAllClients(rfbScreenInfoPtr screen);

// The only way to walk the clients. The iterator holds a reference on the
// client it stands on; closed clients are passed over.
struct rfbClientIterator {
  rfbClientPtr current = nullptr;
  rfbScreenInfoPtr screen = nullptr;
  bool includeClosed = false;
  bool started = false;
  std::uint64_t currentSerial = 0;
};
typedef rfbClientIterator* rfbClientIteratorPtr;
rfbClientIteratorPtr rfbNewClientIterator(rfbScreenInfoPtr screen);
rfbClientPtr rfbNextClient(rfbClientIteratorPtr it);
void rfbFreeClientIterator(rfbClientIteratorPtr it);
void rfbClientAddRef(rfbClientPtr cl);
void rfbClientDropRef(rfbClientPtr cl);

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
