// Turning X11 keysyms (the key codes of RFB) into Windows key input: a fixed
// table for keys that have a virtual key, the keyboard layout for characters,
// and Unicode input for characters the layout cannot type.
#pragma once
#include <cstdint>
#include <map>

struct KeyEvent {
  static constexpr std::uint32_t kNoUnicode = 0xFFFF;
  std::uint32_t keysym = 0;
  std::uint32_t unicode = kNoUnicode;  // the character's value, or kNoUnicode
  bool down = false;
};

class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  virtual void injectKey(const KeyEvent& event) = 0;
};

// Key diagnostics show what a viewer types, passwords included, so they are
// printed only when KVR_LOG_KEYS=1 is set in the environment.
bool keyLoggingEnabled();

class Win32KeyInjector : public KeyInjector {
 public:
  explicit Win32KeyInjector(bool logKeys = keyLoggingEnabled());
  void injectKey(const KeyEvent& event) override;
  // keybd_event of vk with its scan code.
  void sendVirtualKey(std::uint8_t vk, std::uint32_t flags);

 private:
  void typeCharacter(const KeyEvent& event);
  std::map<std::uint32_t, std::uint8_t> virtualKeys_;
  std::map<std::uint32_t, bool> extendedKeys_;
  bool logKeys_;
};

// Puts one modifier key into the state a keystroke needs and back afterwards.
class ModifierGuard {
 public:
  ModifierGuard(Win32KeyInjector& injector, std::uint8_t vk) : injector_(injector), vk_(vk) {}
  ~ModifierGuard();
  ModifierGuard(const ModifierGuard&) = delete;
  ModifierGuard& operator=(const ModifierGuard&) = delete;
  void pressIfUp();
  void releaseIfDown();

 private:
  Win32KeyInjector& injector_;
  std::uint8_t vk_;
  bool pressedByUs_ = false;
  bool releasedByUs_ = false;
};

// The keys pressed through a handler and not yet released, so that a release
// injects the key-up of exactly what was pressed.
class PressedKeys {
 public:
  // Injects the key-down; a repeated press injects again and keeps one entry.
  void press(KeyInjector& injector, std::uint32_t keysym);
  // Injects the key-up of a held key; a key never pressed injects nothing.
  void release(KeyInjector& injector, std::uint32_t keysym);
  void releaseAll(KeyInjector& injector);
  bool holds(std::uint32_t keysym) const { return keys_.count(keysym) != 0; }
  bool empty() const { return keys_.empty(); }
  // Moves every held key over from `other`, which is left empty.
  void takeOver(PressedKeys& other);

 private:
  std::map<std::uint32_t, KeyEvent> keys_;
};
