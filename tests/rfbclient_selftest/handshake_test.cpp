/*
 * Checks the VNC password cipher and the client's opening exchange, from the version text to
 * ServerInit, against server bytes prepared in advance. A table holds server scripts beside the
 * exact bytes the client must write, and one parameterised test plays each row over a socketpair.
 * The script is written in full before the client runs, so the socket buffer holds it and one
 * thread can play both ends. Separate tests cover odd version text, a long name, a timeout, an
 * oversized length and a real loopback TCP connection.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "peer.h"

using namespace kvrtest::rfb;
using namespace kvrtest::rfb::testing;

namespace {

// The first eight bytes are the plaintext of the known DES vector; the last eight differ, so a
// response that repeated its first block would be noticed.
const uint8_t kChallenge[16] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't', 1, 2, 3, 4, 5, 6, 7, 8};

TEST(VncDes, MatchesTheClassicDesVectorThroughTheBitReversedKey) {
  // DES(key 0123456789ABCDEF, "Now is t") = 3FA40E8A984D4815. The VNC key is
  // the same key with each byte's bits reversed.
  const char key[8] = {char(0x80), char(0xC4), char(0xA2), char(0xE6), char(0x91), char(0xD5), char(0xB3), char(0xF7)};
  // Reversing bits turns, for example, 0x23 (00100011) into 0xC4 (11000100), the second key byte
  // above.
  auto c = vncDesEncrypt(std::string_view(key, 8), kChallenge);
  const uint8_t want[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  EXPECT_EQ(0, std::memcmp(c.data(), want, 8));
  auto back = vncDesDecrypt(std::string_view(key, 8), c.data());
  EXPECT_EQ(0, std::memcmp(back.data(), kChallenge, 8));
}

TEST(VncDes, PasswordIsCutAndPaddedToEightBytes) {
  auto a = vncAuthResponse("abcdefgh", kChallenge);
  auto b = vncAuthResponse("abcdefghXYZ", kChallenge);
  // The explicit length 8 keeps the NULs in the view; without it the view would end after "ab" and
  // the padding check would compare a call with itself.
  auto c = vncAuthResponse(std::string_view("ab\0\0\0\0\0\0", 8), kChallenge);
  auto d = vncAuthResponse("ab", kChallenge);
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, d);
  EXPECT_NE(a, d);
  // Both halves are enciphered on their own (ECB).
  auto half = vncDesEncrypt("abcdefgh", kChallenge + 8);
  EXPECT_EQ(0, std::memcmp(a.data() + 8, half.data(), 8));
}

// One row of the handshake table. An empty reason means the reason is not compared, and name
// becomes part of the gtest name, so it must be unique and use only letters, digits and
// underscores.
struct HsCase {
  const char* name;
  HandshakeOptions opts;
  Bytes server;        // what the scripted server sends (challenge included)
  Bytes expectClient;  // every byte the client must have written
  bool ok;
  std::string reason;
  bool closes = false;  // the server end hangs up after its script
};
// Without this overload gtest would dump the raw bytes of the struct when a case fails.
void PrintTo(const HsCase& c, std::ostream* os) { *os << c.name; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Expected answers come from the same function the VncDes tests check, so the table tests where
// the response is sent, not the cipher itself.
Bytes resp(const char* pw) {
  auto r = vncAuthResponse(pw, kChallenge);
  return Bytes(r.begin(), r.end());
}
Bytes challenge() { return Bytes(kChallenge, kChallenge + 16); }

std::vector<HsCase> cases() {
  const PixelFormat pf = PixelFormat::rgb888();
  const Bytes init = serverInit(640, 480, pf, "desk");
  const Bytes v38 = str("RFB 003.008\n");
  // With type 0 the expected bytes show the client taking the type on offer; the bypass row passes
  // 1 and must send it although the server lists only 2.
  auto opts = [](int minor, std::optional<std::string> pw = {}, uint8_t type = 0) {
    HandshakeOptions o;
    o.minor = minor;
    o.password = pw;
    o.securityType = type;
    return o;
  };
  // Up to 3.6 the server dictates one u32 security type and the client sends no choice; from 3.7
  // it sends a count byte and a list, so {1, 2} is one entry, type 2, which the client answers
  // with a type byte. The last {1} in successful rows is ClientInit. A u32 result follows VNC
  // authentication in every version here, but follows type 1 only under the 3.8 rules. The 3.889
  // rows skip both result and ClientInit for type 1.
  return {
      {"v33_none", opts(3), cat({v38, Writer().u32(1).data(), init}), cat({str("RFB 003.003\n"), {1}}), true, ""},
      {"v33_vnc_ok", opts(3, "pw"), cat({v38, Writer().u32(2).data(), challenge(), Writer().u32(0).data(), init}),
       cat({str("RFB 003.003\n"), resp("pw"), {1}}), true, ""},
      {"v33_vnc_refused_no_reason", opts(3, "bad"), cat({v38, Writer().u32(2).data(), challenge(), Writer().u32(1).data()}),
       cat({str("RFB 003.003\n"), resp("bad")}), false, "security result 1", true},
      {"v33_type0_reason", opts(3), cat({v38, Writer().u32(0).u32(4).text("nope").data()}), str("RFB 003.003\n"), false,
       "nope", true},
      {"v37_none_no_result", opts(7), cat({v38, {1, 1}, init}), cat({str("RFB 003.007\n"), {1}, {1}}), true, ""},
      {"v37_vnc_failed_no_reason", opts(7, "x"), cat({v38, {1, 2}, challenge(), Writer().u32(1).data()}),
       cat({str("RFB 003.007\n"), {2}, resp("x")}), false, "security result 1", true},
      {"v38_none_result", opts(8), cat({v38, {1, 1}, Writer().u32(0).data(), init}),
       cat({str("RFB 003.008\n"), {1}, {1}}), true, ""},
      {"v38_vnc_ok", opts(8, "secret"), cat({v38, {1, 2}, challenge(), Writer().u32(0).data(), init}),
       cat({str("RFB 003.008\n"), {2}, resp("secret"), {1}}), true, ""},
      {"v38_vnc_failed_reason", opts(8, "wrong"),
       cat({v38, {1, 2}, challenge(), Writer().u32(1).u32(22).text("password check failed!").data()}),
       cat({str("RFB 003.008\n"), {2}, resp("wrong")}), false, "password check failed!", true},
      {"v38_empty_list_reason", opts(8), cat({v38, {0}, Writer().u32(4).text("none").data()}), str("RFB 003.008\n"),
       false, "none", true},
      {"v38_type_bypass_closed", opts(8, {}, 1), cat({v38, {1, 2}}), cat({str("RFB 003.008\n"), {1}}), false, "", true},
      {"v3889_none_no_clientinit", opts(889), cat({v38, {1, 1}, init}), cat({str("RFB 003.889\n"), {1}}), true, ""},
      {"v3889_vnc_sends_clientinit", opts(889, "pw"), cat({v38, {1, 2}, challenge(), Writer().u32(0).data(), init}),
       cat({str("RFB 003.889\n"), {2}, resp("pw"), {1}}), true, ""},
      {"v314_follows_38_rules", opts(14), cat({v38, {1, 1}, Writer().u32(0).data(), init}),
       cat({str("RFB 003.014\n"), {1}, {1}}), true, ""},
      {"v40_refused", [] {
         // The opts helper sets only the minor number, so this row builds its options in place.
         HandshakeOptions o;
         o.major = 4;
         o.minor = 0;
         return o;
       }(), v38, str("RFB 004.000\n"), false, "", true},
      {"v35_follows_33_rules", opts(5), cat({v38, Writer().u32(1).data(), init}), cat({str("RFB 003.005\n"), {1}}), true,
       ""},
  };
}

class Handshake : public ::testing::TestWithParam<HsCase> {};

TEST_P(Handshake, FollowsTheVersionRules) {
  const HsCase& c = GetParam();
  Pair p = makePair();
  p.server.write(c.server);
  // Closing only the write side gives the client end of stream after the script, while its own
  // bytes can still arrive and be drained below.
  if (c.closes) ::shutdown(p.server.fd(), SHUT_WR);
  HandshakeOutcome out = p.client.handshake(c.opts);
  EXPECT_EQ(out.ok, c.ok) << out.reason;
  // Each script opens with 3.008, whatever version the client announces.
  EXPECT_EQ(out.serverVersion, "RFB 003.008\n");
  if (!c.reason.empty()) {
    EXPECT_EQ(out.reason, c.reason);
  }
  EXPECT_EQ(drain(p.server), c.expectClient);
  if (c.ok) {
    EXPECT_EQ(out.init.width, 640);
    EXPECT_EQ(out.init.height, 480);
    EXPECT_EQ(out.init.name, "desk");
    EXPECT_EQ(p.client.fb().width(), 640);
    EXPECT_EQ(p.client.fb().format(), PixelFormat::rgb888());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Handshake, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeRaw, MalformedVersionGoesOutAsGivenAndAHangUpIsReported) {
  Pair p = makePair();
  p.server.write(str("RFB 003.008\n"));
  ::shutdown(p.server.fd(), SHUT_WR);
  HandshakeOptions o;
  o.versionText = "RFB 03.8\n\0\0\0";
  // Assigning the literal stops at its first NUL and leaves 9 characters; resizing restores the
  // three NULs and the 12-byte length.
  o.versionText->resize(12);
  HandshakeOutcome out = p.client.handshake(o);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.closedByServer);
  EXPECT_EQ(drain(p.server), str(*o.versionText));
}

TEST(HandshakeRaw, ServerInitCarriesFormatAndLongName) {
  Pair p = makePair();
  const PixelFormat pf = PixelFormat::rgb565(true);
  p.server.write(serverInit(1920, 1080, pf, std::string(127, 'n')));
  ServerInit si = p.client.readServerInit();
  EXPECT_EQ(si.format, pf);
  EXPECT_EQ(si.name.size(), 127u);
  // Two bytes per pixel at 16 bits: 1920 * 1080 * 2 = 4147200.
  EXPECT_EQ(p.client.fb().bytes().size(), 1920u * 1080 * 2);
}

TEST(HandshakeRaw, SilentServerTimesOutInsteadOfHanging) {
  Pair p = makePair(100);
  EXPECT_THROW(p.client.readVersion(), Timeout);
}

TEST(HandshakeRaw, HugeReasonLengthIsRefusedBeforeAllocating) {
  Pair p = makePair();
  // Only the four length bytes are sent, so the error has to come from the length and not from any
  // text after it.
  p.server.write(Writer().u32(0xFFFFFFF0u).data());
  EXPECT_THROW(p.client.readReason(), ProtocolError);
}

}  // namespace

namespace {

TEST(HandshakeTcp, ConnectsOverLoopbackAndSeesTheServerHangUp) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  // Zero initialisation leaves the port at 0, so bind picks a free one and getsockname has to read
  // it back before connecting.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel completes the connection through the listen backlog, so connect can return before
  // accept is called on this same thread.
  Client c = Client::connect("127.0.0.1", ntohs(a.sin_port), 2000);
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  ASSERT_EQ(::write(s, "RFB 003.008\n", 12), 12);
  EXPECT_EQ(c.readVersion(), "RFB 003.008\n");
  // The peer is still open here, so the wait must run out; after the close below it must report
  // the hang-up.
  EXPECT_FALSE(c.waitClosed(50));
  ::close(s);
  EXPECT_TRUE(c.waitClosed(2000));
  ::close(l);
  EXPECT_THROW(Client::connect("not-an-address", 1), ProtocolError);
}

}  // namespace
