// The keyboard layouts of the virtual desktop: which key types which
// character, and the scan code of each key (set 1 of a PC keyboard).
#pragma once
#include <cstdint>

#include "kvrwin/virtual_input.h"

namespace kvr::vdesk {

// Shift-state bits as VkKeyScanW reports them.
constexpr std::uint8_t kShiftBit = 1;
constexpr std::uint8_t kCtrlBit = 2;
constexpr std::uint8_t kAltBit = 4;

struct KeyStroke {
  std::uint8_t vk = 0;
  std::uint8_t shift = 0;
};

// The key and shift state that type ch; false when the layout has none.
bool keyForChar(Layout layout, char16_t ch, KeyStroke& out);
// The character the key types with the shift state, 0 when it types none.
char16_t charForKey(Layout layout, std::uint8_t vk, std::uint8_t shift);
// MapVirtualKey: virtual key to scan code (0 when unknown), scan code to
// virtual key (generic modifiers, or left/right ones when `leftRight`).
std::uint16_t scanForKey(Layout layout, std::uint8_t vk);
std::uint8_t keyForScan(Layout layout, std::uint16_t scan, bool leftRight);

}  // namespace kvr::vdesk
