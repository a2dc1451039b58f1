#include "KeyInjector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CaptureLog.h"
#include "windows.h"

namespace {

struct VirtualKey {
  std::uint32_t keysym;
  std::uint8_t vk;
  bool extended;
};

constexpr VirtualKey kVirtualKeys[] = {
    {0xFF08, VK_BACK, false},     {0xFF09, VK_TAB, false},     {0xFF0B, VK_CLEAR, false},
    {0xFF0D, VK_RETURN, false},   {0xFF13, VK_PAUSE, false},   {0xFF1B, VK_ESCAPE, false},
    {0xFFFF, VK_DELETE, true},    {0xFF50, VK_HOME, true},     {0xFF51, VK_LEFT, true},
    {0xFF52, VK_UP, true},        {0xFF53, VK_RIGHT, true},    {0xFF54, VK_DOWN, true},
    {0xFF55, VK_PRIOR, true},     {0xFF56, VK_NEXT, true},     {0xFF57, VK_END, true},
    {0xFF60, VK_SELECT, false},   {0xFF61, VK_SNAPSHOT, false}, {0xFF62, VK_EXECUTE, false},
    {0xFF63, VK_INSERT, true},    {0xFF6A, VK_HELP, false},    {0xFF6B, VK_CANCEL, true},
    {0xFF89, VK_TAB, false},      {0xFF8D, VK_RETURN, true},   {0xFF95, VK_HOME, false},
    {0xFF96, VK_LEFT, false},     {0xFF97, VK_UP, false},      {0xFF98, VK_RIGHT, false},
    {0xFF99, VK_DOWN, false},     {0xFF9C, VK_END, false},     {0xFF9A, VK_PRIOR, false},
    {0xFF9B, VK_NEXT, false},     {0xFF9D, VK_CLEAR, false},   {0xFF9E, VK_INSERT, false},
    {0xFF9F, VK_DELETE, false},   {0xFFAA, VK_MULTIPLY, false}, {0xFFAB, VK_ADD, false},
    {0xFFAC, VK_SEPARATOR, false}, {0xFFAD, VK_SUBTRACT, false}, {0xFFAE, VK_DECIMAL, false},
    {0xFFAF, VK_DIVIDE, true},    {0xFFE1, VK_SHIFT, false},   {0xFFE2, VK_SHIFT, false},
    {0xFFE3, VK_CONTROL, false},  {0xFFE4, VK_CONTROL, true},  {0xFFE9, VK_MENU, false},
    {0xFFEA, VK_MENU, true},      {0xFFEB, VK_LWIN, false},    {0xFFEC, VK_RWIN, false},
    {0xFF67, VK_APPS, false},     {0xFF21, VK_KANJI, false},   {0xFF2E, VK_KANA, false},
};

// Runs of keysyms whose virtual keys follow in step.
struct VirtualKeyRun {
  std::uint32_t firstKeysym;
  std::uint8_t firstVk;
  int count;
};
constexpr VirtualKeyRun kVirtualKeyRuns[] = {
    {0xFFBE, VK_F1, 24},      // F1 to F24
    {0xFF91, VK_F1, 4},       // KP_F1 to KP_F4
    {0xFFB0, VK_NUMPAD0, 10},  // KP_0 to KP_9
};

constexpr int kShift = 1, kCtrl = 2, kAlt = 4;

// With exactly Ctrl and Alt held, viewers on some layouts send these keysyms
// for characters the layout types with AltGr.
const std::map<std::pair<int, std::uint32_t>, std::uint32_t> kCtrlAltReplacements = {
    {{kCtrl | kAlt, 0x3D}, 0x7E},  // equal -> asciitilde
    {{kCtrl | kAlt, 0x3F}, 0x5C},  // question -> backslash
    {{kCtrl | kAlt, 0x5B}, 0x5C},  // bracketleft -> backslash
    {{kCtrl | kAlt, 0xAB}, 0x7E},  // guillemotleft -> asciitilde
    {{kCtrl | kAlt, 0xE2}, 0x3C},  // acircumflex -> less
};

// Keysyms 0x1000000 + U name the Unicode character U.
constexpr std::uint32_t kUnicodeKeysyms = 0x1000000;

// The character beyond 16 bits that the event names, or 0: no key of a layout
// types one, and it goes in as its two UTF-16 units.
std::uint32_t supplementaryCharacter(const KeyEvent& event) {
  std::uint32_t ch = event.unicode;
  if (ch == KeyEvent::kNoUnicode) ch = event.keysym >= kUnicodeKeysyms ? event.keysym - kUnicodeKeysyms : 0;
  return ch > 0xFFFF && ch <= 0x10FFFF ? ch : 0;
}

bool isDown(int vk) { return (std::uint16_t(GetAsyncKeyState(vk)) & 0x8000) != 0; }

std::string hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", unsigned(value));
  return buf;
}

}  // namespace

bool keyLoggingEnabled() {
  const char* v = std::getenv("KVR_LOG_KEYS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

Win32KeyInjector::Win32KeyInjector(bool logKeys) : logKeys_(logKeys) {
  for (const auto& k : kVirtualKeys) {
    virtualKeys_[k.keysym] = k.vk;
    extendedKeys_[k.keysym] = k.extended;
  }
  for (const auto& run : kVirtualKeyRuns) {
    for (int i = 0; i < run.count; ++i) {
      virtualKeys_[run.firstKeysym + i] = std::uint8_t(run.firstVk + i);
      extendedKeys_[run.firstKeysym + i] = false;
    }
  }
}

void Win32KeyInjector::sendVirtualKey(std::uint8_t vk, std::uint32_t flags) {
  const UINT scan = MapVirtualKeyA(vk, MAPVK_VK_TO_VSC);
  keybd_event(vk, BYTE(scan), flags, 0);
  if (logKeys_) kvr::capture::writeLine("  keybd_event, scan code: 0x" + hex(scan) + "\n");
}

void Win32KeyInjector::injectKey(const KeyEvent& received) {
  KeyEvent event = received;
  const bool ctrl = isDown(VK_CONTROL), alt = isDown(VK_MENU);
  const int modifiers = (isDown(VK_SHIFT) ? kShift : 0) | (ctrl ? kCtrl : 0) | (alt ? kAlt : 0);
  auto replacement = kCtrlAltReplacements.find({modifiers, event.keysym});
  if (replacement != kCtrlAltReplacements.end()) {
    if (logKeys_) kvr::capture::writeLine("  replace X11 code: 0x" + hex(event.keysym) + "\n");
    event.keysym = replacement->second;
    event.unicode = KeyEvent::kNoUnicode;
  }

  auto vk = virtualKeys_.find(event.keysym);
  if (vk == virtualKeys_.end()) {
    typeCharacter(event);
    return;
  }
  const bool extended = extendedKeys_.at(event.keysym);
  std::uint32_t flags = extended ? KEYEVENTF_EXTENDEDKEY : 0;
  if (event.down) {
    // Ctrl+Alt+Delete and Ctrl+Alt+Insert are not for a viewer to send.
    if ((vk->second == VK_DELETE || vk->second == VK_INSERT) && ctrl && alt) return;
  } else {
    flags |= KEYEVENTF_KEYUP;
  }
  sendVirtualKey(vk->second, flags);
}

void Win32KeyInjector::typeCharacter(const KeyEvent& event) {
  const std::uint32_t wide = supplementaryCharacter(event);
  const std::uint32_t ch = event.unicode != KeyEvent::kNoUnicode ? event.unicode : (event.keysym & 0xFFFF);
  const std::uint16_t scan = wide ? 0xFFFF : std::uint16_t(VkKeyScanW(WCHAR(ch)));
  std::uint8_t vk = 0;
  int shiftBits = 0;
  if (scan != 0xFFFF) {
    vk = std::uint8_t(scan & 0xFF);
    shiftBits = scan >> 8;
  }
  // A character the layout types only with Ctrl+Alt (AltGr) goes in as
  // Unicode input, like one the layout has no key for.
  const bool keyPath = scan != 0xFFFF && shiftBits != (kCtrl | kAlt);
  if (logKeys_) {
    kvr::capture::writeLine("  X11 code: 0x" + hex(event.keysym) + ", Unicode: 0x" + hex(event.unicode) + "\n");
    kvr::capture::writeLine(std::string(keyPath ? "  use useOldStyleInjection" : "  use NO useOldStyleInjection") +
                            ", vkey code: 0x" + hex(scan) + "\n");
  }

  ModifierGuard ctrlGuard(*this, VK_CONTROL);
  ModifierGuard altGuard(*this, VK_MENU);
  ModifierGuard shiftGuard(*this, VK_SHIFT);
  if (keyPath) {
    if (event.down) {
      if (shiftBits & kCtrl) ctrlGuard.pressIfUp();
      if (shiftBits & kAlt) altGuard.pressIfUp();
      if (shiftBits & kShift)
        shiftGuard.pressIfUp();
      else
        shiftGuard.releaseIfDown();
    }
    sendVirtualKey(vk, event.down ? 0 : KEYEVENTF_KEYUP);
    return;
  }
  // The Unicode records carry their own key-up, so a key-up has nothing to do.
  if (!event.down) return;
  ctrlGuard.releaseIfDown();
  altGuard.releaseIfDown();
  shiftGuard.releaseIfDown();
  // Each UTF-16 unit goes in as a press and a release of its own.
  WORD units[2] = {WORD(ch), 0};
  UINT count = 2;
  if (wide) {
    units[0] = WORD(0xD800 + ((wide - 0x10000) >> 10));
    units[1] = WORD(0xDC00 + ((wide - 0x10000) & 0x3FF));
    count = 4;
  }
  INPUT records[4] = {};
  for (UINT i = 0; i < count; ++i) {
    records[i].type = INPUT_KEYBOARD;
    records[i].ki.wScan = units[i / 2];
    records[i].ki.dwFlags = KEYEVENTF_UNICODE | (i % 2 ? KEYEVENTF_KEYUP : 0);
  }
  if (SendInput(count, records, int(sizeof(INPUT))) == 0) {
    // The virtual key instead, released again so that it does not stay down.
    sendVirtualKey(vk, 0);
    sendVirtualKey(vk, KEYEVENTF_KEYUP);
  }
}

ModifierGuard::~ModifierGuard() {
  if (pressedByUs_)
    injector_.sendVirtualKey(vk_, KEYEVENTF_KEYUP);
  else if (releasedByUs_)
    injector_.sendVirtualKey(vk_, 0);
}

void ModifierGuard::pressIfUp() {
  if (isDown(vk_)) return;
  injector_.sendVirtualKey(vk_, 0);
  pressedByUs_ = true;
}

void ModifierGuard::releaseIfDown() {
  if (!isDown(vk_)) return;
  injector_.sendVirtualKey(vk_, KEYEVENTF_KEYUP);
  releasedByUs_ = true;
}

void PressedKeys::press(KeyInjector& injector, std::uint32_t keysym) {
  const KeyEvent event{keysym, KeyEvent::kNoUnicode, true};
  injector.injectKey(event);
  keys_.emplace(keysym, event);
}

void PressedKeys::release(KeyInjector& injector, std::uint32_t keysym) {
  auto it = keys_.find(keysym);
  if (it == keys_.end()) return;
  KeyEvent up = it->second;
  up.down = false;
  keys_.erase(it);
  injector.injectKey(up);
}

void PressedKeys::releaseAll(KeyInjector& injector) {
  while (!keys_.empty()) release(injector, keys_.begin()->first);
}

void PressedKeys::takeOver(PressedKeys& other) {
  keys_.merge(other.keys_);
  other.keys_.clear();
}
