// Input on the built-in virtual desktop: every injected key and pointer event
// is kept in an input log, moves the key state that GetAsyncKeyState reads and
// the pointer, and the desktop reacts to it the way a desktop would (it draws
// the pointer and the characters typed). Tests read the log through here.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kvr::vdesk {

enum class Layout { US, German };

struct InputRecord {
  enum class Kind : std::uint8_t { Mouse, Key };
  enum class Source : std::uint8_t { SendInput, KeybdEvent };
  Kind kind = Kind::Key;
  Source source = Source::SendInput;
  std::uint16_t vk = 0;  // key records
  std::uint16_t scan = 0;
  std::int32_t dx = 0;  // mouse records
  std::int32_t dy = 0;
  std::uint32_t mouseData = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extraInfo = 0;
};

// One line per record, for tables in tests and for debugging:
//   "key 0x10 down", "key 0x2e up ext", "unicode 0xe4 down",
//   "mouse 34,60 data 0 flags 0xc001"
std::string describe(const InputRecord& record);
std::vector<std::string> describe(const std::vector<InputRecord>& records);

struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

class VirtualInput {
 public:
  static VirtualInput& instance();

  // Empty log, every key and button up, pointer at (0,0), buttons not
  // swapped, US layout, reactions on, nothing typed yet.
  void reset();

  // --- Called by the platform layer for each inserted event ---
  void keyEvent(InputRecord::Source source, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags,
                std::uint32_t time, std::uintptr_t extraInfo);
  void mouseEvent(std::int32_t dx, std::int32_t dy, std::uint32_t mouseData, std::uint32_t flags,
                  std::uint32_t time, std::uintptr_t extraInfo);

  // --- The input log ---
  std::vector<InputRecord> log() const;
  std::size_t logSize() const;
  void clearLog();

  // --- State ---
  // VK_SHIFT, VK_CONTROL and VK_MENU are also down while their left or right
  // key is down.
  bool keyDown(std::uint8_t vk) const;
  // A key held on the desktop itself (not injected, not logged).
  void setKeyDown(std::uint8_t vk, bool down);
  PointerPosition pointer() const;
  void setSwapButtons(bool swap);
  bool swapButtons() const;
  void setLayout(Layout layout);
  Layout layout() const;

  // --- Reactions ---
  // Drawing of the pointer and the typed text on the desktop; on by default.
  void setReactions(bool on);
  bool reactions() const;
  // The characters the injected keys typed, as the desktop understood them
  // (a backspace takes the last one away, Return adds '\n').
  std::u16string typedText() const;

 private:
  VirtualInput();
  char16_t typedCharLocked(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) const;
  bool keyDownLocked(std::uint8_t vk) const;
  mutable std::mutex lock_;
  std::vector<InputRecord> log_;
  std::array<bool, 256> keys_{};
  PointerPosition pointer_;
  bool swap_ = false;
  Layout layout_ = Layout::US;
  bool reactions_ = true;
  std::u16string typed_;
};

}  // namespace kvr::vdesk
