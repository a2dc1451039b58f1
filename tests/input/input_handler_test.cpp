// The input handler's pointer and key sequences, read back from the virtual
// desktop's input log.
#include <thread>

#include "InputHandler.h"
#include "input_fixture.h"

using kvr::vdesk::Call;
using kvr::vdesk::Layout;
using kvr::vdesk::MonitorDef;

namespace {

constexpr Size kFullHd{1920, 1080};

// The mask is the whole button state at that moment, not a change, so a click is written as {1, x,
// y}, {0, x, y}. Positions are frame pixels, before the capture area's offset.
struct PointerStep {
  std::int32_t mask, x, y;
};

// Keysyms used below.
constexpr std::uint32_t kShiftL = 0xFFE1, kControlL = 0xFFE3, kAltL = 0xFFE9, kDelete = 0xFFFF, kInsert = 0xFF63,
                        kTab = 0xFF09, kIsoLeftTab = 0xFE20;

struct KeyStep {
  bool down;
  std::uint32_t keysym;
};

// Turns the calls of the RDP side into lines, so that order and arguments compare as one list.
// Keysyms are written in decimal: 0x61 appears as 97.
struct RecordingRdp : RdpInput {
  Lines sent;
  void sendPointer(std::int32_t mask, std::int32_t x, std::int32_t y, bool down) override {
    sent.push_back("pointer " + std::to_string(mask) + " " + std::to_string(x) + "," + std::to_string(y) +
                   (down ? " down" : " up"));
  }
  void sendKey(std::uint32_t keysym, bool down) override {
    sent.push_back("key " + std::to_string(keysym) + (down ? " down" : " up"));
  }
};

// Runs steps through a fresh handler and returns what the desktop logged. The desktop's key state
// and layout outlive that handler, so the key tests reset the desktop between cases.
struct Handler : InputTest {
  // Events a fresh handler injects for the steps.
  Lines pointerLog(const std::vector<PointerStep>& steps, GrabArea area = {}, Size frame = kFullHd) {
    InputHandler handler(area, 2);
    // One handler takes the steps in turn, because what a mask injects depends on the mask before
    // it: 1 after 1 is a plain move.
    for (const auto& s : steps) handler.pointerEvent(s.mask, s.x, s.y, frame);
    return takeLog();
  }
  Lines keyLog(const std::vector<KeyStep>& steps) {
    InputHandler handler({}, 2);
    for (const auto& s : steps) handler.keyEvent(s.down, s.keysym);
    // The log is read while the handler still exists, so an event injected by its destructor would
    // not be part of the result.
    return takeLog();
  }
};

}  // namespace

// On the screen, the expected numbers equal ((p + 1) * 65535 - 1) / size, rounded down, with p
// counted from the left or top edge of the virtual screen: pixel 0 of 1920 gives 65534 / 1920 =
// 34, pixel 0 of 1080 gives 60. That is the last absolute position inside the pixel, so converting
// back does not land on a neighbour.
TEST_F(Handler, PointerPositionsScaleOntoTheVirtualScreen) {
  struct Case {
    const char* name;
    std::vector<MonitorDef> monitors;
    GrabArea area;
    Size frame;
    PointerStep step;
    const char* expected;
  };
  // The area's origin is added before scaling: 100 plus frame pixel 0 is desktop pixel 100, which
  // becomes 3447. With a monitor at -1280, desktop pixel 0 lies 1280 pixels into a screen 3200
  // wide, hence 26234.
  const Case cases[] = {
      {"origin of one full-HD monitor", {{0, 0, 1920, 1080, true, "a"}}, {}, kFullHd, {0, 0, 0},
       "mouse 34,60 data 0 flags 0xc001"},
      {"capture area offset", {{0, 0, 1920, 1080, true, "a"}}, {100, 50, 800, 600}, {800, 600}, {0, 0, 0},
       "mouse 3447,3094 data 0 flags 0xc001"},
      // Frame pixel 1280 is desktop pixel 0 when the frame shows the whole
      // virtual screen, with or without a capture area that says so.
      {"whole virtual screen left of the primary", {{0, 0, 1920, 1080, true, "a"}, {-1280, 0, 1280, 1024, false, "b"}},
       {}, {3200, 1080}, {0, 1280, 0}, "mouse 26234,60 data 0 flags 0xc001"},
      {"area of the virtual screen", {{0, 0, 1920, 1080, true, "a"}, {-1280, 0, 1280, 1024, false, "b"}},
       {-1280, 0, 3200, 1080}, {3200, 1080}, {0, 1280, 0}, "mouse 26234,60 data 0 flags 0xc001"},
      {"area of the primary", {{0, 0, 1920, 1080, true, "a"}, {-1280, 0, 1280, 1024, false, "b"}},
       {0, 0, 1920, 1080}, kFullHd, {0, 0, 0}, "mouse 26234,60 data 0 flags 0xc001"},
      {"wire coordinates clipped to the frame", {{0, 0, 1920, 1080, true, "a"}}, {}, kFullHd, {0, 5000, 5000},
       "mouse 65534,65534 data 0 flags 0xc001"},
      // 39999 x 65535 does not fit 32 bits.
      {"wide virtual screen", {{0, 0, 20000, 1, true, "a"}, {20000, 0, 20000, 1, false, "b"}}, {}, {40000, 1},
       {0, 39999, 0}, "mouse 65534,65534 data 0 flags 0xc001"},
      // A capture area that no longer lies on the screen stays at its edge.
      {"area beyond the screen", {{0, 0, 1920, 1080, true, "a"}}, {3000, 0, 100, 100}, {100, 100}, {0, 50, 0},
       "mouse 65535,60 data 0 flags 0xc001"},
  };
  for (const auto& c : cases) {
    desk.setMonitors(c.monitors);
    EXPECT_EQ(pointerLog({c.step}, c.area, c.frame), Lines{c.expected}) << c.name;
  }
}

// With no monitors there is no width or height to scale by, so the press and the release are
// dropped along with their positions.
TEST_F(Handler, WithoutAVirtualScreenNothingIsInjected) {
  desk.setMonitors({});
  EXPECT_TRUE(pointerLog({{1, 10, 10}, {0, 10, 10}}).empty());
}

// Flags 0xc001 are move, absolute and virtual desk. A change of the mask adds its own bit, such as
// 2 for left down or 4 for left up, so position and button travel in one event.
TEST_F(Handler, ButtonsAndWheel) {
  struct Case {
    const char* name;
    bool swapped;
    std::vector<PointerStep> steps;
    Lines expected;
  };
  // With swapped buttons mask 1 goes in as right down (8) and mask 4 as left down (2), because the
  // system exchanges them again. A wheel bit acts when it becomes set: holding 8 over two events
  // scrolls once, and a second notch needs a 0 in between.
  const Case cases[] = {
      {"button 1", false, {{1, 0, 0}, {1, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data 0 flags 0xc003", "mouse 34,60 data 0 flags 0xc001", "mouse 34,60 data 0 flags 0xc005"}},
      {"button 1 swapped", true, {{1, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data 0 flags 0xc009", "mouse 34,60 data 0 flags 0xc011"}},
      {"button 3", false, {{4, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data 0 flags 0xc009", "mouse 34,60 data 0 flags 0xc011"}},
      {"button 3 swapped", true, {{4, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data 0 flags 0xc003", "mouse 34,60 data 0 flags 0xc005"}},
      {"button 2", false, {{2, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data 0 flags 0xc021", "mouse 34,60 data 0 flags 0xc041"}},
      {"one notch up", false, {{8, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data 25 flags 0xc801", "mouse 34,60 data 0 flags 0xc001"}},
      {"wheel held over two events", false, {{8, 0, 0}, {8, 0, 0}},
       {"mouse 34,60 data 25 flags 0xc801", "mouse 34,60 data 0 flags 0xc001"}},
      {"one notch down", false, {{16, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data -25 flags 0xc801", "mouse 34,60 data 0 flags 0xc001"}},
      {"two notches", false, {{8, 0, 0}, {0, 0, 0}, {8, 0, 0}, {0, 0, 0}},
       {"mouse 34,60 data 25 flags 0xc801", "mouse 34,60 data 0 flags 0xc001", "mouse 34,60 data 25 flags 0xc801",
        "mouse 34,60 data 0 flags 0xc001"}},
  };
  for (const auto& c : cases) {
    // The swap belongs to the desktop and outlives a case's handler, so FALSE is written too;
    // otherwise a swapped case would affect the next one.
    SwapMouseButton(c.swapped ? TRUE : FALSE);
    EXPECT_EQ(pointerLog(c.steps), c.expected) << c.name;
  }
}

// With the RDP type, events go to the RdpInput object instead of the desktop, and keysyms pass
// through unmapped. The area's origin of 100,100 is there to show that it is not added.
TEST_F(Handler, RdpSessionGetsPointerEventsByItsRules) {
  struct Case {
    const char* name;
    std::vector<PointerStep> steps;
    Lines expected;
  };
  // A second button at an unchanged place sends nothing; its mask 3 travels with the next move.
  // The release carries the mask that was held, 3, with the direction up, since mask 0 would not
  // tell which buttons went up.
  const Case cases[] = {
      {"plain moves", {{0, 5, 6}, {0, 7, 8}}, {"pointer 0 5,6 up", "pointer 0 7,8 up"}},
      {"press, second button at the same place, drag, release",
       {{1, 10, 10}, {3, 10, 10}, {3, 12, 10}, {0, 12, 10}},
       {"pointer 1 10,10 down", "pointer 3 12,10 down", "pointer 3 12,10 up"}},
      {"not offset by the area, but clipped", {{0, 3000, 20}}, {"pointer 0 799,20 up"}},
  };
  for (const auto& c : cases) {
    auto rdp = std::make_shared<RecordingRdp>();
    InputHandler handler({100, 100, 800, 600}, InputHandler::kRdpGrabberType, {nullptr, rdp});
    for (const auto& s : c.steps) handler.pointerEvent(s.mask, s.x, s.y, {800, 600});
    handler.keyEvent(true, 0x61);
    handler.keyEvent(false, 0x61);
    Lines expected = c.expected;
    expected.push_back("key 97 down");
    expected.push_back("key 97 up");
    EXPECT_EQ(rdp->sent, expected) << c.name;
    EXPECT_TRUE(takeLog().empty()) << c.name;
  }
  // Without a session nothing goes anywhere.
  InputHandler lonely({}, InputHandler::kRdpGrabberType);
  lonely.pointerEvent(1, 0, 0, kFullHd);
  lonely.keyEvent(true, 0x61);
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(Handler, KeySequences) {
  struct Case {
    const char* name;
    Layout layout;
    std::vector<KeyStep> steps;
    Lines expected;
  };
  // Shift is corrected around one key and then put back: a capital presses it, a small letter
  // under a held Shift lifts it. A Unicode character is completed by the press, down and up
  // together, and its release adds nothing. U+1F600 splits into 0xd83d and 0xde00, the first half
  // finished before the second begins. A release without a recorded press is dropped, and Delete
  // and Insert are swallowed while Control and Alt are held.
  const Case cases[] = {
      {"ISO_Left_Tab without Shift", Layout::US, {{true, kIsoLeftTab}, {false, kIsoLeftTab}},
       {"key 0x10 down", "key 0x09 down", "key 0x10 up", "key 0x10 down", "key 0x09 up", "key 0x10 up"}},
      {"ISO_Left_Tab with Shift_L held", Layout::US, {{true, kShiftL}, {true, kIsoLeftTab}, {false, kIsoLeftTab}},
       {"key 0x10 down", "key 0x09 down", "key 0x09 up"}},
      {"release never pressed", Layout::US, {{false, 0x61}, {false, kTab}}, {}},
      {"Ctrl+Alt+Delete", Layout::US, {{true, kControlL}, {true, kAltL}, {true, kDelete}},
       {"key 0x11 down", "key 0x12 down"}},
      {"Ctrl+Alt+Insert", Layout::US, {{true, kControlL}, {true, kAltL}, {true, kInsert}},
       {"key 0x11 down", "key 0x12 down"}},
      {"Delete alone", Layout::US, {{true, kDelete}, {false, kDelete}}, {"key 0x2e down ext", "key 0x2e up ext"}},
      {"repeated press, one release", Layout::US, {{true, 0x61}, {true, 0x61}, {false, 0x61}, {false, 0x61}},
       {"key 0x41 down", "key 0x41 down", "key 0x41 up"}},
      {"capital letter presses Shift around it", Layout::US, {{true, 0x41}, {false, 0x41}},
       {"key 0x10 down", "key 0x41 down", "key 0x10 up", "key 0x41 up"}},
      {"small letter with Shift held lifts it", Layout::US, {{true, kShiftL}, {true, 0x61}},
       {"key 0x10 down", "key 0x10 up", "key 0x41 down", "key 0x10 down"}},
      {"Latin-1 keysym on the German layout", Layout::German, {{true, 0xE4}, {false, 0xE4}},
       {"key 0xde down", "key 0xde up"}},
      {"AltGr character goes in as Unicode", Layout::German, {{true, 0x40}, {false, 0x40}},
       {"unicode 0x40 down", "unicode 0x40 up"}},
      {"no key on the layout", Layout::US, {{true, 0x10020AC}, {false, 0x10020AC}},
       {"unicode 0x20ac down", "unicode 0x20ac up"}},
      {"character beyond 16 bits goes in as its surrogate pair", Layout::US, {{true, 0x101F600}, {false, 0x101F600}},
       {"unicode 0xd83d down", "unicode 0xd83d up", "unicode 0xde00 down", "unicode 0xde00 up"}},
      {"function keys and keypad", Layout::US, {{true, 0xFFC9}, {true, 0xFFB7}, {true, 0xFF8D}},
       {"key 0x7b down", "key 0x67 down", "key 0x0d down ext"}},
  };
  for (const auto& c : cases) {
    // The reset has to come before the layout, which it puts back to US. It also drops keys the
    // previous case left held.
    desk.reset();
    input.setLayout(c.layout);
    EXPECT_EQ(keyLog(c.steps), c.expected) << c.name;
  }
  desk.reset();
  keyLog({{true, 0x101F600}});
  EXPECT_EQ(input.typedText(), u"\U0001F600");
}

// With Control and Alt held, some keysyms are exchanged for another character before the layout is
// asked: 0x5B and 0x3F become a backslash, 0xE2 a less-than sign, 0x3D and 0xAB a tilde. On US the
// tilde is key 0xc0 with Shift, hence the Shift pair around it.
TEST_F(Handler, CtrlAltReplacements) {
  struct Case {
    std::uint32_t keysym;
    Layout layout;
    Lines expected;  // after Ctrl and Alt are down
  };
  const Case cases[] = {
      {0x5B, Layout::US, {"key 0xdc down"}},
      {0x3F, Layout::US, {"key 0xdc down"}},
      {0xE2, Layout::US, {"key 0x10 down", "key 0xbc down", "key 0x10 up"}},
      {0x3D, Layout::US, {"key 0x10 down", "key 0xc0 down", "key 0x10 up"}},
      {0xAB, Layout::US, {"key 0x10 down", "key 0xc0 down", "key 0x10 up"}},
      // On the German layout the backslash is AltGr: Unicode, with Ctrl and Alt lifted meanwhile.
      {0x3F, Layout::German,
       {"key 0x11 up", "key 0x12 up", "unicode 0x5c down", "unicode 0x5c up", "key 0x12 down", "key 0x11 down"}},
  };
  for (const auto& c : cases) {
    desk.reset();
    input.setLayout(c.layout);
    Lines expected = {"key 0x11 down", "key 0x12 down"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(keyLog({{true, kControlL}, {true, kAltL}, {true, c.keysym}}), expected) << std::hex << c.keysym;
  }
  // With Shift held as well nothing is replaced: the question mark is typed.
  desk.reset();
  EXPECT_EQ(keyLog({{true, kShiftL}, {true, kControlL}, {true, kAltL}, {true, 0x3F}}),
            (Lines{"key 0x10 down", "key 0x11 down", "key 0x12 down", "key 0xbf down"}));
}

// On the German layout 0x40 needs AltGr and goes through SendInput as Unicode. When that fails,
// the bare key 0x51 is pressed instead and must be released at once, because the viewer's later
// release of such a character injects nothing.
TEST_F(Handler, UnicodeFallbackReleasesTheKeyItPressed) {
  input.setLayout(Layout::German);
  desk.failCall(Call::SendInput, ERROR_ACCESS_DENIED);
  EXPECT_EQ(keyLog({{true, 0x40}}), (Lines{"key 0x51 down", "key 0x51 up"}));
  EXPECT_FALSE(input.keyDown('Q'));
}

TEST_F(Handler, KeyDiagnosticsOnlyWithKeyLoggingOn) {
  struct Case {
    const char* name;
    Layout layout;
    std::vector<KeyStep> steps;
    const char* output;
  };
  // The vkey code is the layout's answer with the modifiers in the high byte: 0x651 is key 0x51
  // with Control and Alt, 0xffff means no key. Neither prints a scan code, as the character goes
  // in as Unicode and not through keybd_event.
  const Case cases[] = {
      {"letter", Layout::US, {{true, 0x61}},
       "  X11 code: 0x61, Unicode: 0xffff\n  use useOldStyleInjection, vkey code: 0x41\n"
       "  keybd_event, scan code: 0x1e\n"},
      {"table key", Layout::US, {{true, kDelete}}, "  keybd_event, scan code: 0x53\n"},
      {"replaced", Layout::US, {{true, kControlL}, {true, kAltL}, {true, 0x3F}},
       "  keybd_event, scan code: 0x1d\n  keybd_event, scan code: 0x38\n  replace X11 code: 0x3f\n"
       "  X11 code: 0x5c, Unicode: 0xffff\n  use useOldStyleInjection, vkey code: 0xdc\n"
       "  keybd_event, scan code: 0x2b\n"},
      {"AltGr", Layout::German, {{true, 0x40}},
       "  X11 code: 0x40, Unicode: 0xffff\n  use NO useOldStyleInjection, vkey code: 0x651\n"},
      {"no key", Layout::US, {{true, 0x4E2D}},
       "  X11 code: 0x4e2d, Unicode: 0xffff\n  use NO useOldStyleInjection, vkey code: 0xffff\n"},
      {"beyond 16 bits", Layout::US, {{true, 0x101F600}},
       "  X11 code: 0x101f600, Unicode: 0xffff\n  use NO useOldStyleInjection, vkey code: 0xffff\n"},
  };
  // The element type is spelled out because string literals and nullptr do not deduce to one type.
  // nullptr means that the variable is unset.
  for (const char* setting : std::initializer_list<const char*>{"1", "0", "yes", nullptr}) {
    if (setting)
      setenv("KVR_LOG_KEYS", setting, 1);
    else
      unsetenv("KVR_LOG_KEYS");
    const bool on = setting != nullptr && std::string(setting) == "1";
    for (const auto& c : cases) {
      desk.reset();
      input.setLayout(c.layout);
      Lines injected;
      const std::string out = stdoutOf([&] { injected = keyLog(c.steps); });
      EXPECT_EQ(out, on ? c.output : "") << c.name << " with " << (setting ? setting : "none");
      // Silence would prove little if the key had been dropped, so the injection is checked for
      // the silent settings too.
      EXPECT_FALSE(injected.empty()) << c.name;
    }
  }
}

// The handover moves the record of held keys and injects no releases. Without that record the new
// handler would ignore the releases, as it does for a key that was not pressed.
TEST_F(Handler, ANewHandlerTakesOverThePressedKeys) {
  auto before = std::make_unique<InputHandler>(GrabArea{}, 2);
  before->keyEvent(true, 0x61);
  before->keyEvent(true, kShiftL);
  InputHandler after({0, 0, 800, 600}, 2);
  after.takePressedKeysFrom(*before);
  after.takePressedKeysFrom(after);  // harmless
  takeLog();
  before->keyEvent(false, 0x61);  // the old handler holds nothing any more
  before.reset();
  EXPECT_TRUE(takeLog().empty());
  after.keyEvent(false, 0x61);
  after.keyEvent(false, kShiftL);
  EXPECT_EQ(takeLog(), (Lines{"key 0x41 up", "key 0x10 up"}));
  EXPECT_FALSE(input.keyDown(VK_SHIFT));
}

// After the handover the old handler passes its calls on, so a key pressed through either one can
// be released through the other.
TEST_F(Handler, EventsThatStillReachAReplacedHandlerGoOnToItsSuccessor) {
  auto before = std::make_shared<InputHandler>(GrabArea{}, 2);
  before->keyEvent(true, 0x61);
  before->pointerEvent(1, 0, 0, kFullHd);
  auto after = std::make_shared<InputHandler>(GrabArea{0, 0, 800, 600}, 2);
  after->takePressedKeysFrom(*before);
  takeLog();
  // Hooks that found the old handler just before the change.
  before->keyEvent(true, kShiftL);
  before->keyEvent(false, 0x61);
  EXPECT_EQ(takeLog(), (Lines{"key 0x10 down", "key 0x41 up"}));
  // The button held across the change is released through the new handler.
  after->pointerEvent(0, 0, 0, {800, 600});
  EXPECT_EQ(takeLog(), Lines{"mouse 34,60 data 0 flags 0xc005"});
  after->keyEvent(false, 0x61);  // released already
  after->keyEvent(false, kShiftL);
  EXPECT_EQ(takeLog(), Lines{"key 0x10 up"});
  EXPECT_FALSE(input.keyDown(VK_SHIFT));
  EXPECT_FALSE(input.keyDown('A'));
  EXPECT_FALSE(input.keyDown(VK_LBUTTON));

  // A viewer's cut text that reached the old handler is the new one's to take
  // off the clipboard when that viewer leaves.
  stdoutOf([&] { before->clientCutText("abc"); });
  // Reports the viewers as ready and discards text sent to them. The new handler polls, while the
  // viewer's leaving is reported to the old one, so the expected output shows that the call was
  // passed on.
  struct : CutTextPeers {
    bool allInNormalState() override { return true; }
    void sendCutText(const std::string&) override {}
  } viewers;
  after->pollClipboard(viewers);
  EXPECT_EQ(stdoutOf([&] { before->clientGone(); }), "set clipboard\nclosed clipboard\n");
}

// The releases come from the record of held keys, here the last pressed first: F12, then Control.
// The record is empty afterwards, so a second call injects nothing.
TEST_F(Handler, ReleaseAllKeysReleasesWhatIsHeld) {
  InputHandler handler({}, 2);
  handler.keyEvent(true, kControlL);
  handler.keyEvent(true, 0xFFC9);
  takeLog();
  handler.releaseAllKeys();
  EXPECT_EQ(takeLog(), (Lines{"key 0x7b up", "key 0x11 up"}));
  handler.releaseAllKeys();
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(Handler, ViewOnlyIsTheServersFlag) {
  std::vector<bool> set;
  InputHandler handler({}, 2, {[&](bool v) { set.push_back(v); }, nullptr});
  handler.setViewOnly(true);
  handler.setViewOnly(false);
  EXPECT_EQ(set, (std::vector<bool>{true, false}));
  // The handler keeps no state of its own: input still goes in.
  handler.keyEvent(true, 0x61);
  EXPECT_EQ(takeLog(), Lines{"key 0x41 down"});
  InputHandler unlinked({}, 2);
  unlinked.setViewOnly(true);
  unlinked.statusPointerEvent(1, 2, 3, "text");
  EXPECT_TRUE(takeLog().empty());
}

// Windows binds a desktop to a thread, so the handler has to switch the calling thread. The events
// are therefore sent from the test's own thread, whose desktop is checked afterwards.
TEST_F(Handler, FollowsTheInputDesktopOnceTheCheckIsDue) {
  InputHandler handler({}, 2);
  ASSERT_TRUE(desk.setInputDesktop("Winlogon"));
  handler.keyEvent(true, 0x61);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const std::string out = stdoutOf([&] { handler.pointerEvent(0, 0, 0, kFullHd); });
  EXPECT_NE(out.find("switched to Winlogon\nswitched to input desktop\n"), std::string::npos) << out;
  EXPECT_TRUE(desk.threadOnInputDesktop(GetCurrentThreadId()));
  EXPECT_EQ(takeLog().size(), 2u);
}

// The threads share one handler but have a function key each, so none releases another's key. One
// event per call gives 4 * 200 * 3 = 2400 log entries if none is lost or doubled.
TEST_F(Handler, ConcurrentViewersLeaveNoKeyDown) {
  InputHandler handler({}, 2);
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      const std::uint32_t keysym = 0xFFBE + std::uint32_t(t);  // F1 to F4
      for (int i = 0; i < kRounds; ++i) {
        handler.keyEvent(true, keysym);
        handler.pointerEvent(i & 1, i, t, kFullHd);
        handler.keyEvent(false, keysym);
      }
    });
  }
  // The log and the key state are read after the joins, when no thread can still inject.
  for (auto& th : threads) th.join();
  EXPECT_EQ(input.logSize(), std::size_t(kThreads * kRounds * 3));
  for (int vk = VK_F1; vk < VK_F1 + kThreads; ++vk) EXPECT_FALSE(input.keyDown(std::uint8_t(vk))) << vk;
}
