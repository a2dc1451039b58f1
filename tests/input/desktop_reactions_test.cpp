// What the virtual desktop shows of injected input: the pointer where motion
// puts it, and the typed characters at the caret.
#include "input_fixture.h"

namespace {
constexpr std::uint32_t kGrey = 0x808080, kBlack = 0x000000, kWhite = 0xFFFFFF, kHeld = 0x40A0FF;

void moveBy(LONG dx, LONG dy, DWORD buttons = 0) {
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.dwFlags = MOUSEEVENTF_MOVE | buttons;
  SendInput(1, &in, int(sizeof(INPUT)));
}
void type(BYTE vk) {
  keybd_event(vk, 0, 0, 0);
  keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
}

struct Reactions : InputTest {
  void SetUp() override {
    InputTest::SetUp();
    desk.fillRect(0, 0, 1920, 1080, kGrey);
  }
};
}  // namespace

TEST_F(Reactions, ThePointerIsDrawnWhereMotionPutsItAndWhatItCoveredComesBack) {
  moveBy(100, 200);
  EXPECT_EQ(desk.pixel(100, 200), kBlack);  // the tip, outlined
  EXPECT_EQ(desk.pixel(101, 202), kWhite);  // filled
  EXPECT_EQ(desk.pixel(102, 200), kGrey);   // beside the arrow
  EXPECT_EQ(desk.pixel(99, 200), kGrey);

  moveBy(400, 300, MOUSEEVENTF_LEFTDOWN);
  EXPECT_EQ(desk.pixel(100, 200), kGrey);
  EXPECT_EQ(desk.pixel(101, 202), kGrey);
  EXPECT_EQ(desk.pixel(501, 502), kHeld);  // another fill while a button is held

  // Something drawn over the pointer stays when the pointer moves on.
  desk.setPixel(500, 500, 0x123456);
  moveBy(0, 0, MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(desk.pixel(501, 502), kWhite);
  moveBy(-300, 0);
  EXPECT_EQ(desk.pixel(500, 500), 0x123456u);
  EXPECT_EQ(desk.pixel(501, 502), kGrey);
}

TEST_F(Reactions, TypedCharactersAppearAtTheCaretAndAClickMovesIt) {
  type('H');
  type('I');
  EXPECT_EQ(desk.pixel(16, 16), kBlack);  // paper of the first cell
  EXPECT_EQ(desk.pixel(18, 18), kWhite);  // left stroke of h
  EXPECT_EQ(desk.pixel(30, 18), kBlack);  // i has an empty first column
  EXPECT_EQ(desk.pixel(34, 18), kWhite);  // and its dot in the third
  type(VK_BACK);
  EXPECT_EQ(desk.pixel(34, 18), kBlack);  // blanked
  EXPECT_EQ(desk.pixel(18, 18), kWhite);
  EXPECT_EQ(input.typedText(), u"h");

  // A click puts the caret there; the pointer stays on top of the text.
  moveBy(300, 400, MOUSEEVENTF_LEFTDOWN);
  moveBy(0, 0, MOUSEEVENTF_LEFTUP);
  type('H');
  EXPECT_EQ(desk.pixel(310, 408), kWhite);  // right stroke of h, beside the arrow
  EXPECT_EQ(desk.pixel(302, 402), kBlack);  // under the arrow's outline
  moveBy(500, 0);
  EXPECT_EQ(desk.pixel(302, 402), kWhite);  // the stroke the pointer covered
}

TEST_F(Reactions, WithReactionsOffTheDesktopIsLeftAlone) {
  input.setReactions(false);
  const auto before = desk.generation();
  moveBy(100, 100, MOUSEEVENTF_LEFTDOWN);
  type('A');
  EXPECT_EQ(desk.generation(), before);
  EXPECT_EQ(input.typedText(), u"a");  // the text is still understood
  EXPECT_EQ(input.logSize(), 3u);
}
