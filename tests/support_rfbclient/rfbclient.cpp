/*
 * Plays the viewer's end of an RFB connection over a single socket and keeps a local copy of what
 * the server describes. The handshake comes first, because readServerInit() gives the frame buffer
 * the size and pixel format that later decoding depends on. After that readMessage() takes one
 * message at a time, and update rectangles go either to the decoder or to readPseudo(), which
 * records sizes, cursor, name and capabilities. Each branch has to consume its message exactly,
 * since the stream has no marker to find the next one by. Malformed input ends in a ProtocolError.
 */
#include "rfbclient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kvrtest::rfb {

namespace {
constexpr uint32_t kMaxText = 64u << 20;  // cut text, reasons, names, chat, file data
// Bounds an open update, whose header gives no usable count: after 1,048,576 rectangles without a
// LastRect the reader gives up.
constexpr size_t kMaxOpenRects = 1u << 20;

// The length is checked before anything is read or allocated for it, so a stream that has lost its
// place fails with a clear message. A length of exactly kMaxText still passes.
uint32_t boundedLength(Socket& s, const char* what) {
  uint32_t n = s.u32();
  if (n > kMaxText) throw ProtocolError(std::string(what) + ": length " + std::to_string(n) + " is beyond any sane value");
  return n;
}

std::string readText(Socket& s, uint32_t n) {
  Bytes b = s.read(n);
  return std::string(b.begin(), b.end());
}
}  // namespace

// Pseudo-rectangles count too, so this also tells whether a cursor, a resize or a LastRect came
// with the update.
bool UpdateInfo::has(int32_t encoding) const {
  for (const auto& r : rects)
    if (r.header.encoding == encoding) return true;
  return false;
}

Client::Client(Socket s) : sock_(std::move(s)) {}

Client Client::connect(const std::string& host, uint16_t port, int timeoutMs) {
  return Client(Socket::connectTcp(host, port, timeoutMs));
}

std::string Client::readVersion() {
  Bytes b = sock_.read(12);
  return std::string(b.begin(), b.end());
}

// minor_ follows the text when it parses: "RFB 003.003\n" sets it to 3. Text that does not match
// is sent all the same and leaves minor_ alone. The copy is there because sscanf needs a
// terminated string and a string_view may lack one.
void Client::sendVersion(std::string_view text) {
  sock_.write(text.data(), text.size());
  int major = 0, minor = 0;
  std::string t(text);
  if (std::sscanf(t.c_str(), "RFB %3d.%3d", &major, &minor) == 2) minor_ = minor;
}

void Client::sendVersion(int major, int minor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "RFB %03d.%03d\n", major, minor);
  // A version line is 12 bytes on the wire, so the length is given and the terminator stays out.
  sendVersion(std::string_view(buf, 12));
}

uint32_t Client::readSecurityType33() { return sock_.u32(); }

std::vector<uint8_t> Client::readSecurityTypes() {
  const uint8_t n = sock_.u8();
  Bytes b = sock_.read(n);
  return std::vector<uint8_t>(b.begin(), b.end());
}

void Client::chooseSecurity(uint8_t type) { sock_.write(&type, 1); }

std::array<uint8_t, 16> Client::readChallenge() {
  std::array<uint8_t, 16> c;
  sock_.readExact(c.data(), 16);
  return c;
}

void Client::sendAuthResponse(const std::array<uint8_t, 16>& r) { sock_.write(r.data(), r.size()); }

std::string Client::readReason() { return readText(sock_, boundedLength(sock_, "reason")); }

// Pass withReason only where the version sends a text after a failure; otherwise the read would
// wait for a length that does not come.
SecurityResult Client::readSecurityResult(bool withReason) {
  SecurityResult r;
  r.status = sock_.u32();
  if (r.status != 0 && withReason) r.reason = readReason();
  return r;
}

void Client::sendClientInit(bool shared) {
  uint8_t b = shared ? 1 : 0;
  sock_.write(&b, 1);
}

// Reads the fields in wire order: size, 16 bytes of pixel format, then the name. The frame buffer
// starts in the server's own format, which holds until setPixelFormat() changes it.
ServerInit Client::readServerInit() {
  ServerInit si;
  si.width = sock_.u16();
  si.height = sock_.u16();
  Bytes pf = sock_.read(16);
  si.format = PixelFormat::fromWire(pf.data());
  si.name = readText(sock_, boundedLength(sock_, "desktop name"));
  init_ = si;
  desktopName_ = si.name;
  fb_.reset(si.width, si.height, si.format);
  return si;
}

HandshakeOutcome Client::handshake(const HandshakeOptions& o) {
  HandshakeOutcome out;
  try {
    out.serverVersion = readVersion();
    // Set before sending, so a malformed versionText still leaves a defined branch to follow. A
    // well-formed one overrides it in sendVersion(): with minor 8 and "RFB 003.003\n" the 3.3
    // branch is taken.
    minor_ = o.minor;
    if (o.versionText)
      sendVersion(*o.versionText);
    else
      sendVersion(o.major, o.minor);
    bool vncAuth = false;
    // Below 3.7 the server dictates one type as a 32-bit number and the client sends no choice
    // back.
    if (minor_ < 7) {
      const uint32_t t = readSecurityType33();
      out.types = {uint8_t(t)};
      out.chosen = uint8_t(t);
      if (t == 0) {
        out.reason = readReason();
        return out;
      }
      if (t == 2) {
        vncAuth = true;
      } else if (t != 1) {
        out.reason = "unsupported security type " + std::to_string(t);
        return out;
      }
    } else {
      out.types = readSecurityTypes();
      if (out.types.empty()) {
        out.reason = readReason();
        return out;
      }
      auto offered = [&](uint8_t t) { return std::find(out.types.begin(), out.types.end(), t) != out.types.end(); };
      uint8_t choice = o.securityType;
      // Runs only when no type was asked for. With {1, 2} offered, a password gives 2 and no
      // password gives 1. With {2} alone the result is 2 even without a password, and the
      // challenge is then answered with an empty one.
      if (choice == 0) choice = (o.password && offered(2)) || !offered(1) ? 2 : 1;
      out.chosen = choice;
      // A type set in the options is sent without checking that it was offered, so a test can see
      // how the server reacts.
      chooseSecurity(choice);
      vncAuth = choice == 2;
    }
    if (vncAuth) {
      auto challenge = readChallenge();
      sendAuthResponse(vncAuthResponse(o.password.value_or(""), challenge.data()));
      // The reason text after a failed result exists from 3.8 on; asking for it under 3.7 would
      // misread the stream.
      out.result = readSecurityResult(minor_ > 7);
    } else if (minor_ >= 8 && minor_ != 889) {
      // Without authentication a result is expected from 3.8 on, but not in the 3.889 variant.
      // Versions 3.3 and 3.7 go straight on to the init messages.
      out.result = readSecurityResult(true);
    }
    if (out.result && out.result->status != 0) {
      out.reason = out.result->reason.empty() ? "security result " + std::to_string(out.result->status)
                                              : out.result->reason;
      return out;
    }
    // The 3.889 variant sends ServerInit right after security type None.
    if (!(minor_ == 889 && !vncAuth)) sendClientInit(o.shared);
    out.init = readServerInit();
    out.ok = true;
  } catch (const PeerClosed& e) {
    // A hang-up becomes part of the outcome, with the types and choice read so far kept. A
    // ProtocolError is not caught here and reaches the caller.
    out.closedByServer = true;
    if (out.reason.empty()) out.reason = e.what();
  }
  return out;
}

// The model switches as soon as the message is written, so call this while no update in the old
// format is waiting to be read.
void Client::setPixelFormat(const PixelFormat& pf, bool applyToModel) {
  send(msg::setPixelFormat(pf));
  if (applyToModel) fb_.setFormat(pf);
}

std::vector<int32_t> Client::supportedEncodingList() const {
  std::vector<int32_t> v;
  // Testing i + 4 rather than size() - 4 keeps the unsigned arithmetic right for an empty list,
  // and one to three stray bytes at the end are ignored.
  for (size_t i = 0; i + 4 <= supportedEncodings_.size(); i += 4)
    v.push_back(int32_t(be32(supportedEncodings_.data() + i)));
  return v;
}

bool Client::supportsMessage(bool clientToServer, int n) const {
  // The first 32 bytes cover client messages, the next 32 server messages. Server message 248 is
  // in byte 32 + 31 = 63, bit 0. A negative n gives a meaningless index here, but the next line
  // returns before it is used.
  const size_t idx = (clientToServer ? 0 : 32) + size_t(n) / 8;
  if (n < 0 || n > 255 || idx >= supportedMessages_.size()) return false;
  return supportedMessages_[idx] & (1u << (n % 8));
}

// Handles rectangles that carry state instead of pixels. The header fields change meaning with the
// encoding: a new screen size, a position, a hotspot or a byte count in r.w.
void Client::readPseudo(const RectHeader& r, RectRecord& rec) {
  switch (r.encoding) {
    case enc::NewFBSize:
      fb_.resize(r.w, r.h);
      sizeChanges_.push_back({r.w, r.h});
      return;
    case enc::ExtendedDesktopSize: {
      const int n = sock_.u8();
      sock_.skip(3);
      // Each message carries the full list of screens, so the former one is dropped.
      screens_.clear();
      for (int i = 0; i < n; ++i) {
        ScreenRecord s;
        s.id = sock_.u32();
        s.x = sock_.u16();
        s.y = sock_.u16();
        s.w = sock_.u16();
        s.h = sock_.u16();
        s.flags = sock_.u32();
        screens_.push_back(s);
      }
      fb_.resize(r.w, r.h);
      sizeChanges_.push_back({r.w, r.h});
      return;
    }
    case enc::DesktopName:
      desktopName_ = readText(sock_, boundedLength(sock_, "desktop name"));
      return;
    case enc::PointerPos:
      pointerPos_ = std::make_pair(r.x, r.y);
      return;
    case enc::RichCursor:
    case enc::XCursor: {
      CursorShape c;
      c.encoding = r.encoding;
      c.hotX = r.x, c.hotY = r.y, c.width = r.w, c.height = r.h;
      // Mask rows are padded to whole bytes: a cursor 17 wide and 10 high takes 3 bytes a row, 30
      // in all.
      const size_t maskLen = size_t((r.w + 7) / 8) * r.h;
      // An empty cursor has no payload, yet it is still stored and replaces the previous shape.
      if (r.w > 0 && r.h > 0) {
        if (r.encoding == enc::RichCursor) {
          // Cursor pixels come in the current client format, so the model's format must match what
          // the server was told.
          c.pixels = sock_.read(size_t(r.w) * r.h * fb_.bytesPerPixel());
        } else {
          c.colours = sock_.read(6);
          c.bitmap = sock_.read(maskLen);
        }
        c.mask = sock_.read(maskLen);
      }
      rec.detail.dataLength = uint32_t(c.pixels.size() + c.colours.size() + c.bitmap.size() + c.mask.size());
      cursor_ = std::move(c);
      return;
    }
    case enc::SupportedMessages:
      supportedMessages_ = sock_.read(r.w);
      return;
    case enc::SupportedEncodings:
      supportedEncodings_ = sock_.read(r.w);
      return;
    case enc::ServerIdentity:
      serverIdentity_ = sock_.read(r.w);
      return;
    default:
      // The payload length of an unknown encoding is unknown too, so there is no way to skip it
      // and go on.
      throw ProtocolError("rectangle with unknown encoding " + std::to_string(r.encoding));
  }
}

// Expects the type byte to be consumed already. Rectangles take effect one by one, so a resize or
// copy applies to what the earlier ones left, and an exception midway leaves those in the model.
UpdateInfo Client::readUpdateBody() {
  UpdateInfo u;
  sock_.skip(1);
  u.announced = sock_.u16();
  const bool open = u.announced == 0xFFFF;
  while (open || u.rects.size() < u.announced) {
    if (u.rects.size() >= kMaxOpenRects) throw ProtocolError("open update without a LastRect");
    RectRecord rec;
    RectHeader& r = rec.header;
    r.x = sock_.u16();
    r.y = sock_.u16();
    r.w = sock_.u16();
    r.h = sock_.u16();
    r.encoding = sock_.s32();
    if (r.encoding == enc::LastRect) {
      // LastRect is accepted only in an open update; with a count announced it means rectangles
      // are missing.
      if (!open)
        throw ProtocolError("LastRect after " + std::to_string(u.rects.size()) + " of " +
                            std::to_string(u.announced) + " announced rectangles");
      u.rects.push_back(rec);
      u.endedWithLastRect = true;
      break;
    }
    if (Decoder::handles(r.encoding))
      decoder_.decode(sock_, r, fb_, rec.detail);
    else
      readPseudo(r, rec);
    u.rects.push_back(std::move(rec));
  }
  return u;
}

ServerMessage Client::readMessage() {
  ServerMessage m;
  m.type = sock_.u8();
  switch (m.type) {
    case smsg::FramebufferUpdate:
      m.update = readUpdateBody();
      break;
    case smsg::SetColourMapEntries: {
      sock_.skip(1);
      m.firstColour = sock_.u16();
      const uint16_t n = sock_.u16();
      for (int i = 0; i < n; ++i) {
        std::array<uint16_t, 3> c;
        c[0] = sock_.u16(), c[1] = sock_.u16(), c[2] = sock_.u16();
        m.colours.push_back(c);
      }
      fb_.setColours(m.firstColour, m.colours);
      break;
    }
    case smsg::Bell:
      ++bells_;
      break;
    case smsg::ServerCutText:
      sock_.skip(3);
      m.text = readText(sock_, boundedLength(sock_, "ServerCutText"));
      cutTexts_.push_back(m.text);
      break;
    case smsg::ResizeFrameBuffer:
      sock_.skip(1);
      m.width = sock_.u16();
      m.height = sock_.u16();
      fb_.resize(m.width, m.height);
      sizeChanges_.push_back({m.width, m.height});
      break;
    case smsg::MonitorList: {
      sock_.skip(1);
      const uint16_t n = sock_.u16();
      for (int i = 0; i < n; ++i) {
        MonitorRect r;
        r.left = sock_.s32(), r.top = sock_.s32(), r.right = sock_.s32(), r.bottom = sock_.s32();
        m.monitors.push_back(r);
      }
      break;
    }
    case smsg::FileTransfer:
      m.contentType = sock_.u8();
      m.contentParam = sock_.u8();
      sock_.skip(1);
      m.size = sock_.u32();
      m.text = readText(sock_, boundedLength(sock_, "FileTransfer"));
      break;
    case smsg::TextChat:
      sock_.skip(3);
      m.chatLength = sock_.s32();
      // Values from -3 to -1 are signals in place of a length, so they are accepted and no text is
      // read for them.
      if (m.chatLength < -3 || m.chatLength > int32_t(kMaxText))
        throw ProtocolError("TextChat length " + std::to_string(m.chatLength));
      if (m.chatLength > 0) m.text = readText(sock_, uint32_t(m.chatLength));
      break;
    case smsg::PalmVNCReSize:
      sock_.skip(1);
      m.mainWidth = sock_.u16();
      m.mainHeight = sock_.u16();
      m.width = sock_.u16();
      m.height = sock_.u16();
      sock_.skip(2);
      // Two sizes arrive, and the frame buffer takes the second, the view size, because that is
      // the area updates refer to.
      fb_.resize(m.width, m.height);
      sizeChanges_.push_back({m.width, m.height});
      break;
    case smsg::EndOfContinuousUpdates:
      break;
    case smsg::Fence: {
      sock_.skip(3);
      m.fenceFlags = sock_.u32();
      const uint8_t len = sock_.u8();
      if (len > 64) throw ProtocolError("Fence payload of " + std::to_string(len) + " bytes (at most 64)");
      m.fencePayload = sock_.read(len);
      // The mask leaves bits 0 to 2 and bit 31 as the permitted ones.
      if (m.fenceFlags & 0x7FFFFFF8u) throw ProtocolError("Fence with undefined flags");
      if (autoFence_ && (m.fenceFlags & msg::fenceflag::Request))
        send(msg::fence(m.fenceFlags & (msg::fenceflag::BlockBefore | msg::fenceflag::BlockAfter | msg::fenceflag::SyncNext),
                        m.fencePayload));
      fences_.push_back(m);
      break;
    }
    case smsg::Xvp:
      sock_.skip(1);
      m.xvpVersion = sock_.u8();
      m.xvpCode = sock_.u8();
      break;
    default:
      throw ProtocolError("unknown server message type " + std::to_string(m.type));
  }
  return m;
}

// The matching message is returned and not stored. A fence passed over on the way ends up both in
// fences_ and in skipped_.
ServerMessage Client::waitFor(uint8_t type, int maxMessages) {
  for (int i = 0; i < maxMessages; ++i) {
    ServerMessage m = readMessage();
    if (m.type == type) return m;
    skipped_.push_back(std::move(m));
  }
  throw ProtocolError("no message of type " + std::to_string(type) + " within " + std::to_string(maxMessages) +
                      " messages");
}

}  // namespace kvrtest::rfb
