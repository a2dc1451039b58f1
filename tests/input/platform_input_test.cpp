// The Win32 input calls over the virtual desktop: what they log, the key state
// and pointer they move, the keyboard layouts, and the desktop's reactions.
#include "input_fixture.h"

using kvr::vdesk::Call;
using kvr::vdesk::Layout;
using kvr::vdesk::MonitorDef;

namespace {
// The scan field carries the UTF-16 unit of a Unicode record, and names the key when
// KEYEVENTF_SCANCODE is set.
INPUT key(WORD vk, DWORD flags = 0, WORD scan = 0) {
  INPUT in = {};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}
INPUT mouse(LONG dx, LONG dy, DWORD flags, DWORD data = 0) {
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}
// Returns the number of records accepted, which is 0 for a refused batch.
UINT send(std::vector<INPUT> records) { return SendInput(UINT(records.size()), records.data(), int(sizeof(INPUT))); }
// Injects one edge, a press or a release, with the scan code the current layout gives the key.
void tap(BYTE vk, bool down) { keybd_event(vk, BYTE(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC)), down ? 0 : KEYEVENTF_KEYUP, 0); }
// The high bit tells whether the key is down; the others are masked off.
bool down(int vk) { return (std::uint16_t(GetAsyncKeyState(vk)) & 0x8000) != 0; }
constexpr DWORD kAbsolute = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
}  // namespace

using PlatformInput = InputTest;

// Records of different types keep their order in the log. One bad record refuses the batch as a
// whole: the valid key before it is not logged either.
TEST_F(PlatformInput, SendInputLogsEveryRecordInOrderOrRefusesTheWholeBatch) {
  EXPECT_EQ(send({key(VK_SHIFT), key('A', KEYEVENTF_KEYUP), key(0, KEYEVENTF_UNICODE, 0xE4),
                  key(VK_DELETE, KEYEVENTF_EXTENDEDKEY), mouse(34, 60, kAbsolute | MOUSEEVENTF_WHEEL, DWORD(-25))}),
            5u);
  EXPECT_EQ(takeLog(), (Lines{"key 0x10 down", "key 0x41 up", "unicode 0xe4 down", "key 0x2e down ext",
                              "mouse 34,60 data -25 flags 0xc801"}));

  std::vector<INPUT> batch = {key('A'), key('B')};
  batch[1].type = 7;  // no such record type
  SetLastError(0);
  EXPECT_EQ(send(batch), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  INPUT one = key('A');
  EXPECT_EQ(SendInput(1, &one, int(sizeof(INPUT)) - 4), 0u);
  EXPECT_EQ(SendInput(1, nullptr, int(sizeof(INPUT))), 0u);

  desk.failCall(Call::SendInput, ERROR_ACCESS_DENIED, 0, 1);
  EXPECT_EQ(send({key('A')}), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Covers the refusals above together: bad type, wrong record size, null pointer and denied
  // access leave nothing in the log.
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(send({key('A')}), 1u);  // the failure was for one call only
}

// keybd_event returns nothing, so a failed release shows in the key state: A stays down until
// another release gets through.
TEST_F(PlatformInput, KeybdEventLosesTheEventWhenItFails) {
  tap('A', true);
  desk.failCall(Call::keybd_event, ERROR_ACCESS_DENIED, 0, 1);
  tap('A', false);
  EXPECT_EQ(takeLog(), (Lines{"key 0x41 down"}));
  EXPECT_TRUE(down('A'));
  tap('A', false);
  EXPECT_FALSE(down('A'));
}

TEST_F(PlatformInput, AsyncKeyStateFollowsInjectedKeysAndButtons) {
  struct Case {
    std::vector<INPUT> events;
    std::vector<int> downAfter;
    std::vector<int> upAfter;
  };
  // A sided key also moves its generic key, so VK_RCONTROL puts VK_CONTROL down, but the generic
  // VK_SHIFT does not put VK_LSHIFT down. The lists of keys that must be up catch a key set by
  // mistake.
  const Case cases[] = {
      {{key(VK_SHIFT)}, {VK_SHIFT}, {VK_CONTROL, VK_LSHIFT}},
      {{key(VK_RCONTROL)}, {VK_CONTROL, VK_RCONTROL}, {VK_LCONTROL}},
      {{key(VK_LMENU), key(VK_LMENU, KEYEVENTF_KEYUP)}, {}, {VK_MENU, VK_LMENU}},
      // Unicode records are no key of the keyboard.
      {{key('A', KEYEVENTF_UNICODE, 'a')}, {}, {'A'}},
      // A scan-code record names its key by the scan code.
      {{key(0, KEYEVENTF_SCANCODE, 0x1E)}, {'A'}, {}},
      {{mouse(0, 0, MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_MIDDLEDOWN)}, {VK_LBUTTON, VK_MBUTTON}, {VK_RBUTTON}},
      {{mouse(0, 0, MOUSEEVENTF_RIGHTDOWN), mouse(0, 0, MOUSEEVENTF_RIGHTUP)}, {}, {VK_RBUTTON}},
  };
  for (const auto& c : cases) {
    desk.reset();
    ASSERT_EQ(send(c.events), c.events.size());
    for (int vk : c.downAfter) EXPECT_TRUE(down(vk)) << vk;
    for (int vk : c.upAfter) EXPECT_FALSE(down(vk)) << vk;
  }
  // A key held on the desktop itself, and a call that will not tell.
  takeLog();
  // Changes the state without an event, as the empty log below confirms. The failing call then
  // answers 0 although the key is held, so 0 alone does not prove that a key is up.
  input.setKeyDown(VK_MENU, true);
  EXPECT_TRUE(down(VK_MENU));
  desk.failCall(Call::GetAsyncKeyState, 0, 0, 1);
  EXPECT_EQ(GetAsyncKeyState(VK_MENU), 0);
  EXPECT_EQ(GetAsyncKeyState(0x1234), 0);
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(PlatformInput, VkKeyScanFollowsTheLayout) {
  struct Case {
    char16_t ch;
    SHORT us;
    SHORT german;
  };
  // The low byte is the virtual key, the high byte the modifiers: 1 Shift, 2 Control, 4 Alt. The
  // at sign is 0x132 on US, Shift with 2, and 0x651 on German, Control and Alt with Q. A character
  // without a key gives -1.
  const Case cases[] = {
      // Virtual keys follow the key labels: Y and Z move, their codes do not.
      {u'a', 0x041, 0x041},          {u'A', 0x141, 0x141},         {u'z', 0x05A, 0x05A},
      {u'y', 0x059, 0x059},          {u'1', 0x031, 0x031},         {u'!', 0x131, 0x131},
      {u'@', 0x132, 0x651},          {u'\\', 0x0DC, 0x6DB},        {u'~', 0x1C0, 0x6BB},
      {u'|', 0x1DC, 0x6E2},          {u'<', 0x1BC, 0x0E2},         {u'?', 0x1BF, 0x1DB},
      {u'\u00E4', -1, 0x0DE},        {u'\u00DF', -1, 0x0DB},       {u'\u20AC', -1, 0x645},
      {u' ', 0x020, 0x020},          {u'\r', 0x00D, 0x00D},        {u'\n', 0x20D, 0x20D},
      {u'\x03', 0x243, 0x243},       {u'\x19', 0x259, 0x259},      {u'\u4E2D', -1, -1},
      {u'\0', -1, -1},
  };
  for (const auto& c : cases) {
    input.setLayout(Layout::US);
    EXPECT_EQ(VkKeyScanW(c.ch), c.us) << "US " << int(c.ch);
    input.setLayout(Layout::German);
    EXPECT_EQ(VkKeyScanW(c.ch), c.german) << "German " << int(c.ch);
  }
  // The last case left the German layout active. The language number stands in both halves of the
  // handle.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(GetKeyboardLayout(0)), 0x04070407u);
  input.setLayout(Layout::US);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(GetKeyboardLayout(0)), 0x04090409u);
  desk.failCall(Call::VkKeyScanW, 0, 0, 1);
  EXPECT_EQ(VkKeyScanW(u'a'), -1);
}

TEST_F(PlatformInput, MapVirtualKeyGivesSetOneScanCodesAndBack) {
  struct Case {
    UINT code, type, us, german;
  };
  // Scan codes follow places on the keyboard and virtual keys follow labels, so Z is 0x2C on US
  // and 0x15 on German. The plain reverse lookup gives the generic Shift, the extended one tells
  // left from right. An unknown key or map type gives 0.
  const Case cases[] = {
      {VK_SHIFT, MAPVK_VK_TO_VSC, 0x2A, 0x2A},       {VK_CONTROL, MAPVK_VK_TO_VSC, 0x1D, 0x1D},
      {VK_MENU, MAPVK_VK_TO_VSC, 0x38, 0x38},        {'A', MAPVK_VK_TO_VSC, 0x1E, 0x1E},
      {'Z', MAPVK_VK_TO_VSC, 0x2C, 0x15},            {VK_DELETE, MAPVK_VK_TO_VSC, 0x53, 0x53},
      {VK_OEM_5, MAPVK_VK_TO_VSC, 0x2B, 0x29},       {VK_F1 + 11, MAPVK_VK_TO_VSC, 0x58, 0x58},
      {0x2A, MAPVK_VSC_TO_VK, VK_SHIFT, VK_SHIFT},   {0x2A, MAPVK_VSC_TO_VK_EX, VK_LSHIFT, VK_LSHIFT},
      {0x36, MAPVK_VSC_TO_VK_EX, VK_RSHIFT, VK_RSHIFT}, {0x15, MAPVK_VSC_TO_VK, 'Y', 'Z'},
      {'A', MAPVK_VK_TO_CHAR, 'A', 'A'},             {VK_OEM_1, MAPVK_VK_TO_CHAR, ';', 0xFC},
      {0x1FF, MAPVK_VK_TO_VSC, 0, 0},                {'A', 9, 0, 0},
  };
  for (const auto& c : cases) {
    input.setLayout(Layout::US);
    EXPECT_EQ(MapVirtualKeyA(c.code, c.type), c.us) << c.code << "/" << c.type;
    input.setLayout(Layout::German);
    EXPECT_EQ(MapVirtualKeyA(c.code, c.type), c.german) << c.code << "/" << c.type;
  }
}

TEST_F(PlatformInput, AbsoluteMotionSpansTheVirtualScreenAndRelativeMotionStaysOnIt) {
  // A second monitor left of the primary one: the virtual screen starts at -1280.
  desk.setMonitors({MonitorDef{0, 0, 1920, 1080, true, "a"}, MonitorDef{-1280, 0, 1280, 1024, false, "b"}});
  struct Case {
    INPUT event;
    POINT at;
  };
  // The cases build on each other, as relative motion starts where the case before left the
  // pointer: 960 - 5000 is clamped to -1280, and 540 + 10 gives 550. Absolute 26234 over 3200
  // pixels is pixel 1280 from the left edge, which is desktop pixel 0.
  const Case cases[] = {
      {mouse(0, 0, kAbsolute), {-1280, 0}},
      {mouse(65535, 65535, kAbsolute), {1919, 1079}},
      {mouse(26234, 60, kAbsolute), {0, 0}},
      // Without VIRTUALDESK absolute positions span the primary monitor.
      {mouse(32768, 32768, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE), {960, 540}},
      {mouse(-5000, 10, MOUSEEVENTF_MOVE), {-1280, 550}},
      {mouse(100000, 100000, MOUSEEVENTF_MOVE), {1919, 1079}},
      // Buttons alone do not move the pointer.
      {mouse(0, 0, MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE), {1919, 1079}},
  };
  for (const auto& c : cases) {
    INPUT e = c.event;
    ASSERT_EQ(SendInput(1, &e, int(sizeof(INPUT))), 1u);
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, c.at.x) << kvr::vdesk::describe(input.log().back());
    EXPECT_EQ(p.y, c.at.y) << kvr::vdesk::describe(input.log().back());
  }
}

// SwapMouseButton returns the setting from before the call, so the first call gives FALSE and the
// second TRUE.
TEST_F(PlatformInput, SwapMouseButtonSetsTheSystemMetric) {
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
  EXPECT_FALSE(SwapMouseButton(TRUE));
  EXPECT_NE(GetSystemMetrics(SM_SWAPBUTTON), 0);
  EXPECT_TRUE(SwapMouseButton(FALSE));
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
  SwapMouseButton(TRUE);
  desk.reset();
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
}

TEST_F(PlatformInput, TypedKeysBecomeTextAsTheLayoutTypesThem) {
  struct Case {
    Layout layout;
    std::vector<std::pair<BYTE, bool>> keys;  // virtual key, down
    std::u16string text;
  };
  // Presses make the text, using the modifiers held at that moment. Backspace takes back the last
  // character, so A, B, Backspace leaves one letter. On German, Control with Alt acts as AltGr and
  // turns Q into the at sign.
  const Case cases[] = {
      {Layout::US, {{'H', true}, {'H', false}, {'I', true}, {'I', false}}, u"hi"},
      {Layout::US, {{VK_SHIFT, true}, {'H', true}, {VK_SHIFT, false}, {'I', true}, {VK_OEM_2, true}}, u"Hi/"},
      {Layout::US, {{'A', true}, {'B', true}, {VK_BACK, true}, {VK_RETURN, true}, {VK_TAB, true}}, u"a\n\t"},
      // Ctrl+C is a shortcut, not a character; on the US layout AltGr is not there.
      {Layout::US, {{VK_CONTROL, true}, {'C', true}, {VK_MENU, true}, {'Q', true}}, u""},
      {Layout::German, {{'Z', true}, {'Y', true}, {VK_OEM_7, true}, {VK_SHIFT, true}, {'7', true}}, u"zy\u00E4/"},
      {Layout::German, {{VK_CONTROL, true}, {VK_MENU, true}, {'Q', true}, {'E', true}, {VK_OEM_4, true}},
       u"@\u20AC\\"},
      {Layout::US, {{VK_NUMPAD0 + 4, true}, {VK_ADD, true}, {VK_NUMPAD0 + 2, true}}, u"4+2"},
  };
  for (const auto& c : cases) {
    // A Shift left held by one case would change the text of the next.
    desk.reset();
    input.setLayout(c.layout);
    for (const auto& [vk, isDown] : c.keys) tap(vk, isDown);
    EXPECT_EQ(input.typedText(), c.text);
  }
  desk.reset();
  // A Unicode record needs no key on the layout, and its release adds no second character.
  EXPECT_EQ(send({key(0, KEYEVENTF_UNICODE, 0x4E2D), key(0, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 0x4E2D)}), 2u);
  EXPECT_EQ(input.typedText(), u"\u4E2D");
}

// Layout, held key, text and pointer are first moved away from their start values, so that their
// checks cannot pass without the reset.
TEST_F(PlatformInput, ResetForgetsLogKeysPointerLayoutAndText) {
  input.setLayout(Layout::German);
  tap('A', true);
  INPUT m = mouse(100, 100, MOUSEEVENTF_MOVE);
  SendInput(1, &m, int(sizeof(INPUT)));
  desk.reset();
  EXPECT_TRUE(input.log().empty());
  EXPECT_FALSE(down('A'));
  EXPECT_EQ(input.pointer(), (kvr::vdesk::PointerPosition{0, 0}));
  EXPECT_EQ(input.layout(), Layout::US);
  EXPECT_TRUE(input.typedText().empty());
  EXPECT_TRUE(input.reactions());
}
