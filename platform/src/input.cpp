// Keyboard and pointer input over the built-in virtual desktop.
#include "kvrwin/input.h"

#include "injected_failure.h"
#include "keyboard_layouts.h"
#include "kvrwin/virtual_input.h"

using kvr::vdesk::Call;
using kvr::vdesk::InputRecord;
using kvr::vdesk::Layout;
using kvr::vdesk::VirtualInput;

namespace {
bool failed(Call call) { return kvr::vdesk::injectedFailure(call); }
}  // namespace

// All or nothing: the result is either count or 0. The size must match INPUT exactly, because the
// array is walked in steps of that structure.
UINT SendInput(UINT count, LPINPUT inputs, int size) {
  if (failed(Call::SendInput)) return 0;
  if (size != int(sizeof(INPUT)) || (count > 0 && inputs == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Windows checks the whole batch before it inserts any of it.
  for (UINT i = 0; i < count; ++i) {
    if (inputs[i].type != INPUT_MOUSE && inputs[i].type != INPUT_KEYBOARD) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  auto& input = VirtualInput::instance();
  for (UINT i = 0; i < count; ++i) {
    const INPUT& in = inputs[i];
    if (in.type == INPUT_MOUSE)
      input.mouseEvent(in.mi.dx, in.mi.dy, in.mi.mouseData, in.mi.dwFlags, in.mi.time, in.mi.dwExtraInfo);
    else
      input.keyEvent(InputRecord::Source::SendInput, in.ki.wVk, in.ki.wScan, in.ki.dwFlags, in.ki.time,
                     in.ki.dwExtraInfo);
  }
  return count;
}

void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extraInfo) {
  // keybd_event reports nothing; a failing call loses the event.
  if (failed(Call::keybd_event)) return;
  VirtualInput::instance().keyEvent(InputRecord::Source::KeybdEvent, vk, scan, flags, 0, extraInfo);
}

UINT MapVirtualKeyA(UINT code, UINT mapType) {
  if (failed(Call::MapVirtualKeyA)) return 0;
  const Layout layout = VirtualInput::instance().layout();
  switch (mapType) {
    // The range is checked before the cast to eight bits; otherwise 0x141 would be taken for 0x41,
    // the A key.
    case MAPVK_VK_TO_VSC: return code > 0xFF ? 0 : kvr::vdesk::scanForKey(layout, std::uint8_t(code));
    case MAPVK_VSC_TO_VK:
    // The two map types differ for modifiers: scan code 0x2A gives VK_SHIFT with the first and
    // VK_LSHIFT with the second.
    case MAPVK_VSC_TO_VK_EX: return kvr::vdesk::keyForScan(layout, std::uint16_t(code), mapType == MAPVK_VSC_TO_VK_EX);
    case MAPVK_VK_TO_CHAR: {
      if (code > 0xFF) return 0;
      // Letters come back in upper case, as on Windows.
      if (code >= 'A' && code <= 'Z') return code;
      return kvr::vdesk::charForKey(layout, std::uint8_t(code), 0);
    }
    default: return 0;
  }
}

SHORT VkKeyScanW(WCHAR ch) {
  if (failed(Call::VkKeyScanW)) return -1;
  kvr::vdesk::KeyStroke k;
  if (!kvr::vdesk::keyForChar(VirtualInput::instance().layout(), ch, k)) return -1;
  // The low byte is the virtual key and the high byte the modifier bits. On the German layout '@'
  // gives 0x51 (Q) with the Ctrl and Alt bits. A character that no key types gives -1.
  return SHORT((k.shift << 8) | k.vk);
}

SHORT GetAsyncKeyState(int vk) {
  // Windows answers 0 when it will not tell (another desktop in front).
  if (failed(Call::GetAsyncKeyState)) return 0;
  if (vk < 0 || vk > 0xFF) return 0;
  // Only the top bit is used, which makes the result negative while the key is down. The low bit
  // is never set.
  return VirtualInput::instance().keyDown(std::uint8_t(vk)) ? SHORT(0x8000) : SHORT(0);
}

HKL GetKeyboardLayout(DWORD) {
  if (failed(Call::GetKeyboardLayout)) return nullptr;
  // Both halves hold the same number, 0x0407 for German and 0x0409 otherwise. A layout other than
  // German thus reports the US id, in line with charKeys, which falls back to the US table.
  const std::uintptr_t id = VirtualInput::instance().layout() == Layout::German ? 0x04070407u : 0x04090409u;
  return reinterpret_cast<HKL>(id);
}

BOOL SwapMouseButton(BOOL swap) {
  auto& input = VirtualInput::instance();
  // The result is the earlier setting, not a success flag, so it has to be read before the new one
  // is stored.
  const bool before = input.swapButtons();
  input.setSwapButtons(swap != FALSE);
  return before ? TRUE : FALSE;
}

BOOL GetCursorPos(LPPOINT point) {
  if (point == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto p = VirtualInput::instance().pointer();
  point->x = p.x;
  point->y = p.y;
  return TRUE;
}
