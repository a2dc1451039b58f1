// Keeping the Windows clipboard and the viewers' cut text in step. Only text
// travels: CF_UNICODETEXT on the Windows side, UTF-8 bytes on the RFB side.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 to UTF-16 and back (code page 65001); empty when the converter
// refuses the text. A UTF-8 text longer than the converter's int is refused.
std::u16string utf8ToWide(const char* bytes, std::size_t length);
// Converts up to the first zero character, but never past `capacity`
// characters (a clipboard block from another program may lack its zero).
std::string wideToUtf8(const char16_t* text, std::size_t capacity = std::u16string::npos);

// The clipboard's Unicode text as UTF-8: empty when the clipboard holds no
// text; nothing when it could not be read (the failure has been printed).
std::optional<std::string> readClipboardText();
// Puts the UTF-8 text on the clipboard; a failure is printed and leaves the
// clipboard as it was.
void setClipboardText(const char* data, std::size_t length);

// What the exchange needs of the connected viewers.
class CutTextPeers {
 public:
  virtual ~CutTextPeers() = default;
  // True when no viewer is still before the normal protocol state.
  virtual bool allInNormalState() = 0;
  // Server cut text to every viewer.
  virtual void sendCutText(const std::string& text) = 0;
};

class ClipboardExchange {
 public:
  // Longest cut text taken from a viewer: what the converter's int can hold.
  static constexpr std::size_t kMaxCutText = 0x7FFFFFFF;

  // A viewer's cut text goes onto the clipboard at once.
  void clientCutText(std::string_view text);
  // A changed clipboard text goes to every viewer, but only while all of them
  // are in the normal state; until then it stays due, so that a viewer in its
  // handshake delays it and nobody gets it twice.
  void poll(CutTextPeers& peers);
  // A viewer left: the text a viewer put on the clipboard does not outlive it
  // while nothing else changed the clipboard.
  void clientGone();

  const std::string& lastClientText() const { return lastClientText_; }
  const std::string& lastClipboardText() const { return lastClipboardText_; }

 private:
  std::string lastClientText_;     // the last cut text received, as received
  std::string lastClipboardText_;  // the clipboard text the last poll read
  std::string lastSentText_;       // the text the viewers were last sent
};
