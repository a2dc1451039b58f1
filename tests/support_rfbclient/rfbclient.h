// A viewer-side RFB peer for tests, independent of the server code: handshake
// (3.3, 3.7, 3.8 and the 3.889 variant, VNC authentication), every client
// message, and a server-message reader that rebuilds the frame buffer.
//
// Typical use against a server on loopback:
//   auto c = kvrtest::rfb::Client::connect("127.0.0.1", port);
//   auto hs = c.handshake({.password = "secret"});
//   ASSERT_TRUE(hs.ok) << hs.reason;
//   c.setPixelFormat(kvrtest::rfb::PixelFormat::rgb565());
//   c.setEncodings({kvrtest::rfb::enc::Hextile});
//   c.requestUpdate(false, 0, 0, c.fb().width(), c.fb().height());
//   auto u = c.readUpdate();          // decoded into c.fb()
//   EXPECT_EQ(c.fb().rgb(0, 0), 0xFF0000u);
// Every read has a deadline (Socket::setTimeoutMs), so a test cannot hang.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decoders.h"
#include "framebuffer.h"
#include "messages.h"
#include "rfb_wire.h"
#include "vnc_des.h"

namespace kvrtest::rfb {

struct ServerInit {
  uint16_t width = 0, height = 0;
  PixelFormat format;
  std::string name;
};

struct SecurityResult {
  uint32_t status = 0;  // 0 OK, 1 failed (anything else is passed on as read)
  std::string reason;   // only where the protocol version carries one
};

struct HandshakeOptions {
  int major = 3, minor = 8;
  // Sent instead of "RFB 00M.00m\n" when set (may be malformed on purpose).
  std::optional<std::string> versionText;
  // Password for VNC authentication; the type list decides whether it is used.
  std::optional<std::string> password;
  // Security type to choose from a 3.7/3.8 list; 0 = VNC auth when a password
  // is given and offered, else None.
  uint8_t securityType = 0;
  bool shared = true;
};

struct HandshakeOutcome {
  bool ok = false;              // ServerInit received
  std::string serverVersion;    // the 12 bytes the server sent
  std::vector<uint8_t> types;   // 3.7/3.8 list, or the one 3.3 type
  uint8_t chosen = 0;
  std::optional<SecurityResult> result;
  std::string reason;           // failure reason (from the server, or ours)
  bool closedByServer = false;  // the server hung up during the handshake
  ServerInit init;
};

struct RectRecord {
  RectHeader header;
  RectDetail detail;
};

struct UpdateInfo {
  uint16_t announced = 0;  // count in the header (0xFFFF: open, ends with LastRect)
  std::vector<RectRecord> rects;  // every rectangle and pseudo-rectangle parsed, LastRect included
  bool endedWithLastRect = false;
  // Rectangles parsed, LastRect not counted; equals `announced` unless open.
  size_t parsed() const { return rects.size() - (endedWithLastRect ? 1 : 0); }
  bool has(int32_t encoding) const;
};

struct CursorShape {
  int32_t encoding = 0;  // -239 rich or -240 X cursor
  int hotX = 0, hotY = 0, width = 0, height = 0;
  Bytes pixels;   // rich: width x height pixels in the client format
  Bytes colours;  // X cursor: foreground RGB, background RGB (6 bytes)
  Bytes bitmap;   // X cursor: 1 bit per pixel
  Bytes mask;
};

struct MonitorRect {
  int32_t left, top, right, bottom;
};

struct ScreenRecord {  // one screen of ExtendedDesktopSize
  uint32_t id;
  int x, y, w, h;
  uint32_t flags;
};

namespace smsg {
constexpr uint8_t FramebufferUpdate = 0, SetColourMapEntries = 1, Bell = 2, ServerCutText = 3,
                  ResizeFrameBuffer = 4, MonitorList = 5, FileTransfer = 7, TextChat = 11,
                  PalmVNCReSize = 15, EndOfContinuousUpdates = 150, Fence = 248, Xvp = 250;
}

// One server-to-client message as read.
struct ServerMessage {
  uint8_t type = 0;
  UpdateInfo update;                          // 0
  uint16_t firstColour = 0;                   // 1
  std::vector<std::array<uint16_t, 3>> colours;
  std::string text;                           // 3, 11 (and file-transfer data)
  int width = 0, height = 0;                  // 4; 15: the view size
  int mainWidth = 0, mainHeight = 0;          // 15
  std::vector<MonitorRect> monitors;          // 5
  uint8_t contentType = 0, contentParam = 0;  // 7
  uint32_t size = 0;                          // 7
  int32_t chatLength = 0;                     // 11
  uint32_t fenceFlags = 0;                    // 248
  Bytes fencePayload;
  uint8_t xvpVersion = 0, xvpCode = 0;        // 250
};

class Client {
 public:
  explicit Client(Socket s);
  static Client connect(const std::string& host, uint16_t port, int timeoutMs = 5000);
  Client(Client&&) = default;

  Socket& socket() { return sock_; }

  // --- handshake, step by step -------------------------------------------
  std::string readVersion();                  // 12 bytes, as sent
  void sendVersion(std::string_view text);    // any bytes
  void sendVersion(int major, int minor);
  uint32_t readSecurityType33();              // 3.3: u32 type (0 = failure, reason follows)
  std::vector<uint8_t> readSecurityTypes();   // 3.7/3.8: count and types (0: reason follows)
  void chooseSecurity(uint8_t type);
  std::array<uint8_t, 16> readChallenge();
  void sendAuthResponse(const std::array<uint8_t, 16>& response);
  SecurityResult readSecurityResult(bool withReason);
  std::string readReason();                   // u32 length + text
  void sendClientInit(bool shared);
  ServerInit readServerInit();                // also sizes fb() in the server's format

  // The whole handshake by the rules of the version sent. Failures that the
  // server reports (refusal, closed connection) come back in the outcome.
  HandshakeOutcome handshake(const HandshakeOptions& o = {});

  // --- client messages --------------------------------------------------
  void send(const Bytes& b) { sock_.write(b); }
  // Also switches the model to the format (updates after it arrive in it).
  void setPixelFormat(const PixelFormat& pf, bool applyToModel = true);
  void setEncodings(const std::vector<int32_t>& e) { send(msg::setEncodings(e)); }
  void requestUpdate(bool incremental, int x, int y, int w, int h) {
    send(msg::updateRequest(incremental, x, y, w, h));
  }
  void requestFullUpdate(bool incremental = false) { requestUpdate(incremental, 0, 0, fb_.width(), fb_.height()); }
  void keyEvent(bool down, uint32_t keysym) { send(msg::keyEvent(down, keysym)); }
  void pointerEvent(uint8_t buttons, int x, int y) { send(msg::pointerEvent(buttons, x, y)); }
  void clientCutText(std::string_view t) { send(msg::clientCutText(t)); }
  void monitorListRequest() { send(msg::monitorListRequest()); }
  void statusPointerEvent(uint8_t flags, int x, int y, std::string_view t) {
    send(msg::statusPointerEvent(flags, x, y, t));
  }
  void enableContinuousUpdates(bool on, int x, int y, int w, int h) {
    send(msg::enableContinuousUpdates(on, x, y, w, h));
  }
  void fence(uint32_t flags, const Bytes& payload) { send(msg::fence(flags, payload)); }

  // --- server messages --------------------------------------------------
  // Reads one message and applies it to the model. Fence requests are answered
  // as a viewer answers them while autoAnswerFences() is on (the default).
  ServerMessage readMessage();
  // Reads messages until one of `type` arrives (others are applied and kept in
  // skipped()); the socket's deadline bounds each read.
  ServerMessage waitFor(uint8_t type, int maxMessages = 1000);
  UpdateInfo readUpdate() { return waitFor(smsg::FramebufferUpdate).update; }
  // True when the server closes the connection within ms.
  bool waitClosed(int ms) { return sock_.waitClosed(ms); }

  void setAutoAnswerFences(bool on) { autoFence_ = on; }
  bool autoAnswerFences() const { return autoFence_; }

  // --- the model and what the server told ---------------------------------
  FrameBuffer& fb() { return fb_; }
  const FrameBuffer& fb() const { return fb_; }
  const ServerInit& serverInit() const { return init_; }
  const std::optional<CursorShape>& cursor() const { return cursor_; }
  std::optional<std::pair<int, int>> pointerPos() const { return pointerPos_; }
  const Bytes& supportedMessages() const { return supportedMessages_; }
  const Bytes& supportedEncodings() const { return supportedEncodings_; }
  const Bytes& serverIdentity() const { return serverIdentity_; }
  std::vector<int32_t> supportedEncodingList() const;
  // Message n of the SupportedMessages bitmaps (client-to-server or server-to-client).
  bool supportsMessage(bool clientToServer, int n) const;
  const std::string& desktopName() const { return desktopName_; }
  const std::vector<ScreenRecord>& screens() const { return screens_; }
  int bells() const { return bells_; }
  const std::vector<std::string>& cutTexts() const { return cutTexts_; }
  const std::vector<ServerMessage>& skipped() const { return skipped_; }
  const std::vector<ServerMessage>& fencesReceived() const { return fences_; }
  const std::vector<std::pair<int, int>>& sizeChanges() const { return sizeChanges_; }
  Decoder& decoder() { return decoder_; }
  int minor() const { return minor_; }

 private:
  UpdateInfo readUpdateBody();
  void readPseudo(const RectHeader& r, RectRecord& rec);

  Socket sock_;
  int minor_ = 8;
  FrameBuffer fb_;
  ServerInit init_;
  Decoder decoder_;
  bool autoFence_ = true;
  std::optional<CursorShape> cursor_;
  std::optional<std::pair<int, int>> pointerPos_;
  Bytes supportedMessages_, supportedEncodings_, serverIdentity_;
  std::string desktopName_;
  std::vector<ScreenRecord> screens_;
  int bells_ = 0;
  std::vector<std::string> cutTexts_;
  std::vector<ServerMessage> skipped_, fences_;
  std::vector<std::pair<int, int>> sizeChanges_;
};

}  // namespace kvrtest::rfb
