/*
 * Translates between characters, virtual keys and scan codes for the US and German layouts. Each
 * layout has a table of the keys that type characters, and a shared table holds the remaining
 * keys. The lookups walk these tables from the top and stop at the first match, so the order of
 * the entries decides which key wins when several share a character or a scan code. The tables are
 * constant, so the functions keep no state and the caller passes the layout each time.
 */
#include "keyboard_layouts.h"

#include <span>

#include "kvrwin/input.h"

namespace kvr::vdesk {
namespace {

// A key that types characters: plain, with Shift, with AltGr (Ctrl+Alt).
// 0 means the key types nothing in that state (dead keys are left out).
struct CharKey {
  std::uint8_t vk;
  std::uint8_t scan;
  char16_t plain;
  char16_t shifted;
  char16_t altGr;
};

// A letter's virtual key is its upper-case ASCII code, and the plain character is that code moved
// to lower case: 'Q' - 'A' + 'a' is 'q'. AltGr is fixed at 0, which is why German Q, E and M are
// written out in full.
#define LETTER(c, scan) {std::uint8_t(c), scan, char16_t(c - 'A' + 'a'), char16_t(c), 0}

// '\\' and '|' appear on both VK_OEM_5 and VK_OEM_102. keyForChar finds VK_OEM_5 because it stands
// first, so moving entries can change which key is reported.
constexpr CharKey kUs[] = {
    {VK_OEM_3, 0x29, '`', '~', 0},      {'1', 0x02, '1', '!', 0},         {'2', 0x03, '2', '@', 0},
    {'3', 0x04, '3', '#', 0},           {'4', 0x05, '4', '$', 0},         {'5', 0x06, '5', '%', 0},
    {'6', 0x07, '6', '^', 0},           {'7', 0x08, '7', '&', 0},         {'8', 0x09, '8', '*', 0},
    {'9', 0x0A, '9', '(', 0},           {'0', 0x0B, '0', ')', 0},         {VK_OEM_MINUS, 0x0C, '-', '_', 0},
    {VK_OEM_PLUS, 0x0D, '=', '+', 0},   LETTER('Q', 0x10),                LETTER('W', 0x11),
    LETTER('E', 0x12),                  LETTER('R', 0x13),                LETTER('T', 0x14),
    LETTER('Y', 0x15),                  LETTER('U', 0x16),                LETTER('I', 0x17),
    LETTER('O', 0x18),                  LETTER('P', 0x19),                {VK_OEM_4, 0x1A, '[', '{', 0},
    {VK_OEM_6, 0x1B, ']', '}', 0},      {VK_OEM_5, 0x2B, '\\', '|', 0},   LETTER('A', 0x1E),
    LETTER('S', 0x1F),                  LETTER('D', 0x20),                LETTER('F', 0x21),
    LETTER('G', 0x22),                  LETTER('H', 0x23),                LETTER('J', 0x24),
    LETTER('K', 0x25),                  LETTER('L', 0x26),                {VK_OEM_1, 0x27, ';', ':', 0},
    {VK_OEM_7, 0x28, '\'', '"', 0},     LETTER('Z', 0x2C),                LETTER('X', 0x2D),
    LETTER('C', 0x2E),                  LETTER('V', 0x2F),                LETTER('B', 0x30),
    LETTER('N', 0x31),                  LETTER('M', 0x32),                {VK_OEM_COMMA, 0x33, ',', '<', 0},
    {VK_OEM_PERIOD, 0x34, '.', '>', 0}, {VK_OEM_2, 0x35, '/', '?', 0},    {VK_SPACE, 0x39, ' ', ' ', 0},
    {VK_OEM_102, 0x56, '\\', '|', 0},
};

// German (QWERTZ): Y and Z change places, umlauts on the OEM keys, and AltGr
// types @, \, {, [, ], }, ~, |, the euro sign and more.
constexpr CharKey kGerman[] = {
    {VK_OEM_5, 0x29, 0, u'\u00B0', 0},  {'1', 0x02, '1', '!', 0},
    {'2', 0x03, '2', '"', u'\u00B2'},   {'3', 0x04, '3', u'\u00A7', u'\u00B3'},
    {'4', 0x05, '4', '$', 0},           {'5', 0x06, '5', '%', 0},
    {'6', 0x07, '6', '&', 0},           {'7', 0x08, '7', '/', '{'},
    {'8', 0x09, '8', '(', '['},         {'9', 0x0A, '9', ')', ']'},
    {'0', 0x0B, '0', '=', '}'},         {VK_OEM_4, 0x0C, u'\u00DF', '?', '\\'},
    {'Q', 0x10, 'q', 'Q', '@'},         LETTER('W', 0x11),
    {'E', 0x12, 'e', 'E', u'\u20AC'},   LETTER('R', 0x13),
    LETTER('T', 0x14),                  LETTER('Z', 0x15),
    LETTER('U', 0x16),                  LETTER('I', 0x17),
    LETTER('O', 0x18),                  LETTER('P', 0x19),
    {VK_OEM_1, 0x1A, u'\u00FC', u'\u00DC', 0}, {VK_OEM_PLUS, 0x1B, '+', '*', '~'},
    LETTER('A', 0x1E),                  LETTER('S', 0x1F),
    LETTER('D', 0x20),                  LETTER('F', 0x21),
    LETTER('G', 0x22),                  LETTER('H', 0x23),
    LETTER('J', 0x24),                  LETTER('K', 0x25),
    LETTER('L', 0x26),                  {VK_OEM_3, 0x27, u'\u00F6', u'\u00D6', 0},
    {VK_OEM_7, 0x28, u'\u00E4', u'\u00C4', 0}, {VK_OEM_2, 0x2B, '#', '\'', 0},
    {VK_OEM_102, 0x56, '<', '>', '|'},  LETTER('Y', 0x2C),
    LETTER('X', 0x2D),                  LETTER('C', 0x2E),
    LETTER('V', 0x2F),                  LETTER('B', 0x30),
    LETTER('N', 0x31),                  {'M', 0x32, 'm', 'M', u'\u00B5'},
    {VK_OEM_COMMA, 0x33, ',', ';', 0},  {VK_OEM_PERIOD, 0x34, '.', ':', 0},
    {VK_OEM_MINUS, 0x35, '-', '_', 0},  {VK_SPACE, 0x39, ' ', ' ', 0},
};
#undef LETTER

// Keys that type nothing by themselves (or the same on every layout). The
// generic modifiers come before their left and right keys, so that a scan
// code maps back to the generic key.
struct ScanKey {
  std::uint8_t vk;
  std::uint8_t scan;
};
// Scan codes may repeat here, but each virtual key appears once. The number pad stands before the
// keys that share its codes, so 0x47 maps back to VK_NUMPAD0 + 7, while VK_HOME still maps forward
// to 0x47.
constexpr ScanKey kOtherKeys[] = {
    {VK_ESCAPE, 0x01},   {VK_BACK, 0x0E},      {VK_TAB, 0x0F},       {VK_RETURN, 0x1C},
    {VK_CONTROL, 0x1D},  {VK_SHIFT, 0x2A},     {VK_MENU, 0x38},      {VK_CAPITAL, 0x3A},
    {VK_F1, 0x3B},       {VK_F1 + 1, 0x3C},    {VK_F1 + 2, 0x3D},    {VK_F1 + 3, 0x3E},
    {VK_F1 + 4, 0x3F},   {VK_F1 + 5, 0x40},    {VK_F1 + 6, 0x41},    {VK_F1 + 7, 0x42},
    {VK_F1 + 8, 0x43},   {VK_F1 + 9, 0x44},    {VK_NUMLOCK, 0x45},   {VK_SCROLL, 0x46},
    {VK_NUMPAD0 + 7, 0x47}, {VK_NUMPAD0 + 8, 0x48}, {VK_NUMPAD0 + 9, 0x49}, {VK_SUBTRACT, 0x4A},
    {VK_NUMPAD0 + 4, 0x4B}, {VK_NUMPAD0 + 5, 0x4C}, {VK_NUMPAD0 + 6, 0x4D}, {VK_ADD, 0x4E},
    {VK_NUMPAD0 + 1, 0x4F}, {VK_NUMPAD0 + 2, 0x50}, {VK_NUMPAD0 + 3, 0x51}, {VK_NUMPAD0, 0x52},
    {VK_DECIMAL, 0x53},  {VK_MULTIPLY, 0x37},  {VK_F1 + 10, 0x57},   {VK_F1 + 11, 0x58},
    {VK_F1 + 12, 0x64},  {VK_F1 + 13, 0x65},   {VK_F1 + 14, 0x66},   {VK_F1 + 15, 0x67},
    {VK_F1 + 16, 0x68},  {VK_F1 + 17, 0x69},   {VK_F1 + 18, 0x6A},   {VK_F1 + 19, 0x6B},
    {VK_F1 + 20, 0x6C},  {VK_F1 + 21, 0x6D},   {VK_F1 + 22, 0x6E},   {VK_F24, 0x76},
    // Extended keys share their scan code with a numeric-pad key.
    {VK_HOME, 0x47},     {VK_UP, 0x48},        {VK_PRIOR, 0x49},     {VK_LEFT, 0x4B},
    {VK_CLEAR, 0x4C},    {VK_RIGHT, 0x4D},     {VK_END, 0x4F},       {VK_DOWN, 0x50},
    {VK_NEXT, 0x51},     {VK_INSERT, 0x52},    {VK_DELETE, 0x53},    {VK_DIVIDE, 0x35},
    {VK_SNAPSHOT, 0x54}, {VK_PAUSE, 0x45},     {VK_CANCEL, 0x46},    {VK_LWIN, 0x5B},
    {VK_RWIN, 0x5C},     {VK_APPS, 0x5D},      {VK_LSHIFT, 0x2A},    {VK_RSHIFT, 0x36},
    {VK_LCONTROL, 0x1D}, {VK_RCONTROL, 0x1D},  {VK_LMENU, 0x38},     {VK_RMENU, 0x38},
};

// Returns a view of a constant table, so nothing is copied and the result stays valid.
std::span<const CharKey> charKeys(Layout layout) {
  if (layout == Layout::German) return kGerman;
  return kUs;
}

}  // namespace

// Fills out only when it returns true. Number-pad keys are not in the searched tables, so '1'
// gives the key in the top row and '+' on the US layout gives Shift with VK_OEM_PLUS.
bool keyForChar(Layout layout, char16_t ch, KeyStroke& out) {
  // 0 marks an empty state in the tables. Without this test, character 0 would match the AltGr
  // column of the first US key.
  if (ch == 0) return false;
  for (const auto& k : charKeys(layout)) {
    // The plain state is tried first, so a space, which is listed both plain and shifted, is
    // reported without Shift.
    if (k.plain == ch) return out = {k.vk, 0}, true;
    if (k.shifted == ch) return out = {k.vk, kShiftBit}, true;
    if (k.altGr == ch) return out = {k.vk, std::uint8_t(kCtrlBit | kAltBit)}, true;
  }
  // These come before the general Ctrl rule because their codes also lie in its range or next to
  // it: '\b' is 8 and would otherwise become Ctrl+H, and '\n' is 10 and would become Ctrl+J.
  switch (ch) {
    case u'\b': return out = {VK_BACK, 0}, true;
    case u'\t': return out = {VK_TAB, 0}, true;
    case u'\r': return out = {VK_RETURN, 0}, true;
    case u'\n': return out = {VK_RETURN, kCtrlBit}, true;
    case 0x1B: return out = {VK_ESCAPE, 0}, true;
    default: break;
  }
  // Control characters 1 to 26 are Ctrl with a letter key.
  if (ch >= 1 && ch <= 26) {
    KeyStroke letter;
    // Code 3 becomes 'c' and so Ctrl+C. The inner call looks for a lower-case letter, which both
    // tables contain, so it goes no deeper.
    if (keyForChar(layout, char16_t('a' + ch - 1), letter)) return out = {letter.vk, kCtrlBit}, true;
  }
  return false;
}

// Number-pad keys are answered first and ignore the shift state. 0 means that the key types
// nothing in the given state.
char16_t charForKey(Layout layout, std::uint8_t vk, std::uint8_t shift) {
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return char16_t('0' + vk - VK_NUMPAD0);
  switch (vk) {
    case VK_MULTIPLY: return '*';
    case VK_ADD: return '+';
    case VK_SUBTRACT: return '-';
    case VK_DECIMAL: return layout == Layout::German ? ',' : '.';
    case VK_DIVIDE: return '/';
    default: break;
  }
  for (const auto& k : charKeys(layout)) {
    // The first entry with this virtual key settles the answer, even when that answer is 0.
    if (k.vk != vk) continue;
    if (shift == 0) return k.plain;
    if (shift == kShiftBit) return k.shifted;
    // Both Ctrl and Alt must be set, and other bits do not matter, so Shift+Ctrl+Alt also reads
    // the AltGr column. Ctrl or Alt alone falls through to 0.
    if ((shift & (kCtrlBit | kAltBit)) == (kCtrlBit | kAltBit) && layout == Layout::German) return k.altGr;
    return 0;
  }
  return 0;
}

// Left and right keys can give the same code: VK_LCONTROL and VK_RCONTROL both return 0x1D, so the
// result alone cannot tell them apart. An unknown key gives 0.
std::uint16_t scanForKey(Layout layout, std::uint8_t vk) {
  for (const auto& k : charKeys(layout))
    if (k.vk == vk) return k.scan;
  for (const auto& k : kOtherKeys)
    if (k.vk == vk) return k.scan;
  return 0;
}

// The scan code is compared in full against eight-bit entries, so a value above 0xFF, such as
// 0xE01D, matches nothing and gives 0.
std::uint8_t keyForScan(Layout layout, std::uint16_t scan, bool leftRight) {
  if (leftRight) {
    switch (scan) {
      case 0x2A: return VK_LSHIFT;
      case 0x36: return VK_RSHIFT;
      case 0x1D: return VK_LCONTROL;
      case 0x38: return VK_LMENU;
      default: break;
    }
  }
  // The layout's table is searched before the shared one, so 0x35 is VK_OEM_2 on US and
  // VK_OEM_MINUS on German, never VK_DIVIDE. In the same way 0x15 gives Y on US and Z on German.
  for (const auto& k : charKeys(layout))
    if (k.scan == scan) return k.vk;
  for (const auto& k : kOtherKeys)
    if (k.scan == scan) return k.vk;
  return 0;
}

}  // namespace kvr::vdesk
