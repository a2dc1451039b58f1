/*
 * Checks the bytes of outgoing client messages and the client's parsing of server messages and
 * framebuffer updates. Builders are compared with literal byte rows, while the parsing tests write
 * a crafted stream to the server end of a pair already past ServerInit and then read it back
 * message by message. State gathers in the client across those reads, so the order of the stream
 * and the order of the expectations must match. Malformed streams each get a fresh pair and must
 * raise ProtocolError.
 */
#include <gtest/gtest.h>

#include "peer.h"

using namespace kvrtest::rfb;
using namespace kvrtest::rfb::testing;

namespace {

// One builder call and its wire form: got is what the builder returned, want is written out by
// hand so that both sides cannot share a mistake.
struct MsgCase {
  const char* name;
  Bytes got;
  Bytes want;
};
void PrintTo(const MsgCase& c, std::ostream* os) { *os << c.name; }

std::vector<MsgCase> clientMessages() {
  // Multi-byte fields are big-endian: 300 is 1, 44 (1 * 256 + 44), and 640 is 2, 128. Signed
  // values use two's complement, so LastRect, -224, becomes FF FF FF 20. The two Hostile rows
  // announce a length with no payload behind it, which the raw builders must pass through
  // unchanged.
  return {
      {"SetPixelFormat", msg::setPixelFormat(PixelFormat::rgb565(true)),
       {0, 0, 0, 0, 16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}},
      {"FixColourMapEntries", msg::fixColourMapEntries(1, 2), {1, 0, 0, 1, 0, 2}},
      {"SetEncodings", msg::setEncodings({16, enc::LastRect}), {2, 0, 0, 2, 0, 0, 0, 16, 0xFF, 0xFF, 0xFF, 0x20}},
      {"UpdateRequest", msg::updateRequest(true, 1, 2, 300, 4), {3, 1, 0, 1, 0, 2, 1, 44, 0, 4}},
      {"KeyEvent", msg::keyEvent(true, 0xFF0D), {4, 1, 0, 0, 0, 0, 0xFF, 0x0D}},
      {"PointerEvent", msg::pointerEvent(5, 258, 3), {5, 5, 1, 2, 0, 3}},
      {"ClientCutText", msg::clientCutText("hi"), {6, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}},
      {"ClientCutTextHostile", msg::clientCutTextRaw(0xFFFFFFFF, ""), {6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"FileTransfer", msg::fileTransfer(1, 1, 0, "C:"), {7, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'C', ':'}},
      {"SetScale", msg::setScale(2), {8, 2, 0, 0}},
      {"SetServerInput", msg::setServerInput(1), {9, 1, 0, 0}},
      {"SetSingleWindow", msg::setSingleWindow(1, 10, 20), {10, 1, 0, 10, 0, 20}},
      {"TextChat", msg::textChat("yo"), {11, 0, 0, 0, 0, 0, 0, 2, 'y', 'o'}},
      {"TextChatOpen", msg::textChatRaw(-1), {11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"MonitorListRequest", msg::monitorListRequest(), {12, 0, 0, 0}},
      {"StatusPointer", msg::statusPointerEvent(3, 1, 2, "ab"), {13, 3, 0, 0, 0, 1, 0, 2, 0, 0, 0, 2, 'a', 'b'}},
      {"SetScaleFactor", msg::setScaleFactor(4), {15, 4, 0, 0}},
      {"EnableCU", msg::enableContinuousUpdates(true, 0, 0, 640, 480), {150, 1, 0, 0, 0, 0, 2, 128, 1, 224}},
      {"Fence", msg::fence(msg::fenceflag::Request | msg::fenceflag::BlockBefore, {9}),
       {248, 0, 0, 0, 0x80, 0, 0, 1, 1, 9}},
      {"FenceHostileLength", msg::fenceRaw(0, 200, {}), {248, 0, 0, 0, 0, 0, 0, 0, 200}},
      {"Xvp", msg::xvp(1, 2), {250, 0, 1, 2}},
  };
}

class ClientMessageBytes : public ::testing::TestWithParam<MsgCase> {};

TEST_P(ClientMessageBytes, MatchTheWireLayout) { EXPECT_EQ(GetParam().got, GetParam().want); }

// The row name becomes the test name suffix, so it must be unique and free of spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(All, ClientMessageBytes, ::testing::ValuesIn(clientMessages()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ServerMessages, EachTypeIsReadAndRecorded) {
  // The starting size of 64x48 differs from both resizes below, so each change can be seen in the
  // frame buffer.
  Pair p = normalPair(64, 48, PixelFormat::rgb888());
  Writer w;
  w.u8(2);                                                              // Bell
  w.u8(3).pad(3).u32(5).text("hello");                                  // ServerCutText
  w.u8(3).pad(3).u32(0);                                                // empty cut text
  // Count 2, then left, top, right and bottom for each monitor; the negative left puts the second
  // one to the left of the first.
  w.u8(5).pad(1).u16(2).s32(0).s32(0).s32(1920).s32(1080).s32(-1280).s32(0).s32(0).s32(1024);  // monitors
  w.u8(4).pad(1).u16(32).u16(24);                                       // UltraVNC resize
  // Two sizes travel here: 64x48 is the main desktop and 16x12 the frame buffer, and only the
  // second may resize the client's buffer.
  w.u8(15).pad(1).u16(64).u16(48).u16(16).u16(12).pad(2);               // PalmVNC resize
  w.u8(150);                                                            // EndOfContinuousUpdates
  w.u8(250).pad(1).u8(2).u8(0);                                         // Xvp fail
  w.u8(7).u8(2).u8(3).pad(1).u32(0).u32(5).text("C:l").pad(2);          // FileTransfer drives
  // A negative length is a chat command and no text follows, so the next message starts right
  // after it.
  w.u8(11).pad(3).s32(-1);                                              // TextChat open
  w.u8(11).pad(3).s32(3).text("abc");                                   // TextChat text
  p.server.write(w.data());
  Client& c = p.client;
  EXPECT_EQ(c.readMessage().type, smsg::Bell);
  EXPECT_EQ(c.bells(), 1);
  EXPECT_EQ(c.readMessage().text, "hello");
  EXPECT_EQ(c.readMessage().text, "");
  ServerMessage m = c.readMessage();
  // ASSERT stops the test here if the count is wrong, before monitors[1] is indexed.
  ASSERT_EQ(m.monitors.size(), 2u);
  EXPECT_EQ(m.monitors[1].left, -1280);
  EXPECT_EQ(m.monitors[1].bottom, 1024);
  m = c.readMessage();
  EXPECT_EQ(c.fb().width(), 32);
  m = c.readMessage();
  EXPECT_EQ(m.mainWidth, 64);
  EXPECT_EQ(c.fb().width(), 16);
  EXPECT_EQ(c.fb().height(), 12);
  EXPECT_EQ(c.readMessage().type, smsg::EndOfContinuousUpdates);
  m = c.readMessage();
  EXPECT_EQ(m.xvpVersion, 2);
  EXPECT_EQ(m.xvpCode, 0);
  m = c.readMessage();
  EXPECT_EQ(m.contentType, 2);
  EXPECT_EQ(m.contentParam, 3);
  // The length of 5 keeps the two trailing NULs that a plain literal would lose; the client must
  // not trim them.
  EXPECT_EQ(m.text, std::string("C:l\0\0", 5));
  EXPECT_EQ(c.readMessage().chatLength, -1);
  EXPECT_EQ(c.readMessage().text, "abc");
  // The empty cut text counts as well, so there are two entries.
  EXPECT_EQ(c.cutTexts().size(), 2u);
  EXPECT_EQ(c.sizeChanges().size(), 2u);
}

TEST(ServerMessages, FenceRequestsAreAnsweredWithoutTheRequestBit) {
  Pair p = normalPair(8, 8, PixelFormat::rgb888());
  Bytes payload(16, 0xAB);
  p.server.write(msg::fence(msg::fenceflag::Request | msg::fenceflag::BlockBefore, payload));
  p.server.write(msg::fence(msg::fenceflag::BlockAfter, {}));  // an answer: no reply
  p.client.readMessage();
  p.client.readMessage();
  // Exactly one reply is expected: same payload, BlockBefore kept, Request cleared. A reply to the
  // second fence would show up as extra bytes.
  EXPECT_EQ(drain(p.server), msg::fence(msg::fenceflag::BlockBefore, payload));
  EXPECT_EQ(p.client.fencesReceived().size(), 2u);
  p.client.setAutoAnswerFences(false);
  p.server.write(msg::fence(msg::fenceflag::Request, {}));
  p.client.readMessage();
  // An empty drain means nothing arrived within its 50 ms wait.
  EXPECT_TRUE(drain(p.server).empty());
}

TEST(ServerMessages, BrokenMessagesAreErrors) {
  struct Bad {
    const char* name;
    Bytes bytes;
  };
  // The 65-byte fence is one past the limit and its payload is really sent, so the refusal cannot
  // come from missing data. The cut text row sends only its length.
  for (const Bad& b : {Bad{"unknown type", {99}}, Bad{"fence payload above 64", msg::fenceRaw(0, 65, Bytes(65))},
                       Bad{"fence undefined flag", msg::fence(8, {})},
                       Bad{"cut text beyond limit", Writer().u8(3).pad(3).u32(0xFFFFFFFF).data()},
                       Bad{"chat length -4", Writer().u8(11).pad(3).s32(-4).data()}}) {
    // A new pair for each row, because a rejected message leaves the old stream at an unknown
    // position.
    Pair p = normalPair(8, 8, PixelFormat::rgb888());
    p.server.write(b.bytes);
    EXPECT_THROW(p.client.readMessage(), ProtocolError) << b.name;
  }
}

TEST(Updates, PseudoRectanglesAreRecorded) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(8, 8, pf);
  Writer w;
  // The count of 7 must equal the rectangles written below, pseudo ones included.
  w.u8(0).pad(1).u16(7);
  w.rect(3, 4, 0, 0, enc::PointerPos);
  // A 2x2 cursor carries four pixels and then a mask of one byte per row, leftmost pixel in the
  // high bit: 0x80 and 0x40 mark a diagonal.
  w.rect(1, 1, 2, 2, enc::RichCursor).pixel(pf, 1).pixel(pf, 2).pixel(pf, 3).pixel(pf, 4).u8(0x80).u8(0x40);
  // For this and the next two rectangles the width is a byte count: 64 bytes, then 8 for two
  // 4-byte encodings (height 2), then 4 for "abc" and its NUL.
  w.rect(0, 0, 64, 0, enc::SupportedMessages).pad(64);
  w.rect(0, 0, 8, 2, enc::SupportedEncodings).s32(0).s32(enc::LastRect);
  w.rect(0, 0, 4, 0, enc::ServerIdentity).text("abc").u8(0);
  // A cursor of size 0x0 has no colours, bitmap or mask after its header; reading any would
  // swallow the Raw rectangle that follows.
  w.rect(0, 0, 0, 0, enc::XCursor);
  // 4 * 2 pixels of 4 bytes make 32 bytes.
  w.rect(0, 0, 4, 2, enc::Raw).pad(32);
  p.server.write(w.data());
  UpdateInfo u = p.client.readUpdate();
  EXPECT_EQ(u.parsed(), 7u);
  EXPECT_EQ(p.client.pointerPos(), std::make_pair(3, 4));
  ASSERT_TRUE(p.client.cursor());
  EXPECT_EQ(p.client.cursor()->encoding, enc::XCursor);  // the empty X cursor came last
  EXPECT_EQ(p.client.cursor()->width, 0);
  EXPECT_EQ(p.client.supportedMessages().size(), 64u);
  EXPECT_EQ(p.client.supportedEncodingList(), (std::vector<int32_t>{0, enc::LastRect}));
  EXPECT_EQ(p.client.serverIdentity(), (Bytes{'a', 'b', 'c', 0}));
}

TEST(Updates, CursorShapesCarryTheirData) {
  const PixelFormat pf = PixelFormat::rgb565();
  Pair p = normalPair(8, 8, pf);
  Writer w;
  w.u8(0).pad(1).u16(1).rect(1, 0, 3, 2, enc::RichCursor);
  for (int i = 0; i < 6; ++i) w.pixel(pf, uint32_t(i));
  // Mask rows are padded to whole bytes, so width 3 needs one byte per row and two rows need two;
  // 0xE0 sets all three pixels.
  w.u8(0xE0).u8(0x40);
  w.u8(0).pad(1).u16(1).rect(0, 0, 9, 1, enc::XCursor).u8(255).u8(255).u8(255).u8(0).u8(0).u8(0);
  // Width 9 needs two bytes per row, so the single row takes two bytes of bitmap and then two of
  // mask.
  w.u8(0xFF).u8(0x80).u8(0x00).u8(0x80);
  p.server.write(w.data());
  p.client.readUpdate();
  // Six pixels of two bytes each.
  EXPECT_EQ(p.client.cursor()->pixels.size(), 12u);
  EXPECT_EQ(p.client.cursor()->mask, (Bytes{0xE0, 0x40}));
  p.client.readUpdate();
  EXPECT_EQ(p.client.cursor()->bitmap, (Bytes{0xFF, 0x80}));
  EXPECT_EQ(p.client.cursor()->mask, (Bytes{0x00, 0x80}));
  EXPECT_EQ(p.client.cursor()->colours.size(), 6u);
}

TEST(Updates, OpenCountEndsWithLastRectAndSizeChanges) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(8, 8, pf);
  Writer w;
  // The count 0xFFFF leaves the number of rectangles open, and LastRect ends the update. It is not
  // counted itself, hence parsed() is 1.
  w.u8(0).pad(1).u16(0xFFFF).rect(0, 0, 1, 1, enc::Raw).pixel(pf, 7).rect(0, 0, 0, 0, enc::LastRect);
  w.u8(0).pad(1).u16(1).rect(0, 0, 20, 10, enc::NewFBSize);
  // One screen entry follows: id 7, position 0,0, size 30x20 and flags 0.
  w.u8(0).pad(1).u16(1).rect(0, 0, 30, 20, enc::ExtendedDesktopSize).u8(1).pad(3).u32(7).u16(0).u16(0).u16(30).u16(20).u32(0);
  p.server.write(w.data());
  UpdateInfo u = p.client.readUpdate();
  EXPECT_TRUE(u.endedWithLastRect);
  EXPECT_EQ(u.parsed(), 1u);
  EXPECT_EQ(p.client.fb().pixel(0, 0), 7u);
  p.client.readUpdate();
  EXPECT_EQ(p.client.fb().width(), 20);
  EXPECT_EQ(p.client.fb().height(), 10);
  p.client.readUpdate();
  EXPECT_EQ(p.client.fb().width(), 30);
  ASSERT_EQ(p.client.screens().size(), 1u);
  EXPECT_EQ(p.client.screens()[0].id, 7u);
}

TEST(Updates, CountMismatchesAndStrayRectanglesAreErrors) {
  const PixelFormat pf = PixelFormat::rgb888();
  struct Bad {
    const char* name;
    Bytes bytes;
  };
  for (const Bad& b : {
           // LastRect is accepted only after the open count 0xFFFF; here the count is 2. In the
           // rectangle row further down, 7 + 2 = 9 passes the 8-pixel edge.
           Bad{"LastRect in a counted update", Writer().u8(0).pad(1).u16(2).rect(0, 0, 0, 0, enc::LastRect).data()},
           Bad{"unknown encoding", Writer().u8(0).pad(1).u16(1).rect(0, 0, 1, 1, 12345).data()},
           Bad{"desktop size beyond the model", Writer().u8(0).pad(1).u16(1).rect(0, 0, 65535, 65535, enc::NewFBSize).data()},
           Bad{"rectangle outside", Writer().u8(0).pad(1).u16(1).rect(7, 7, 2, 2, enc::Raw).pad(16).data()},
           Bad{"fewer rectangles than announced", Writer().u8(0).pad(1).u16(2).rect(0, 0, 1, 1, enc::Raw).pad(4).data()},
       }) {
    Pair p = normalPair(8, 8, pf);
    p.server.write(b.bytes);
    ::shutdown(p.server.fd(), SHUT_WR);
    // The half-close above gives the short update an end of stream, so the missing rectangle is
    // reported without waiting for the 2000 ms timeout.
    EXPECT_THROW(p.client.readUpdate(), ProtocolError) << b.name;
  }
}

TEST(Updates, WaitForAppliesWhatComesBefore) {
  const PixelFormat pf = PixelFormat::rgb888();
  Pair p = normalPair(2, 2, pf);
  Writer w;
  w.u8(2).u8(3).pad(3).u32(1).text("x");
  w.u8(0).pad(1).u16(1).rect(0, 0, 1, 1, enc::Raw).pixel(pf, 5);
  p.server.write(w.data());
  // One call passes over the bell and the cut text to reach the update; both are still applied and
  // kept in skipped().
  p.client.readUpdate();
  EXPECT_EQ(p.client.skipped().size(), 2u);
  EXPECT_EQ(p.client.bells(), 1);
  EXPECT_EQ(p.client.fb().pixel(0, 0), 5u);
}

}  // namespace
