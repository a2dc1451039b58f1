#include "Clipboard.h"

#include <climits>
#include <cstring>
#include <vector>

#include "CaptureLog.h"
#include "windows.h"

namespace {

void printFailure(const char* what) { kvr::capture::writeLine(what + std::to_string(GetLastError()) + "\n"); }

}  // namespace

std::u16string utf8ToWide(const char* bytes, std::size_t length) {
  if (length == 0 || length > std::size_t(INT_MAX)) return {};
  // The error is looked at after a call that succeeded, so start from none.
  SetLastError(ERROR_SUCCESS);
  const int count = MultiByteToWideChar(CP_UTF8, 0, bytes, int(length), nullptr, 0);
  if (count == 0 || GetLastError() == ERROR_NO_UNICODE_TRANSLATION) return {};
  std::u16string wide(std::size_t(count) + 1, u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, bytes, int(length), wide.data(), count + 1) != count) return {};
  wide.resize(std::size_t(count));
  return wide;
}

std::string wideToUtf8(const char16_t* text, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  if (n == 0 || n > std::size_t(INT_MAX)) return {};
  const int count = WideCharToMultiByte(CP_UTF8, 0, text, int(n), nullptr, 0, nullptr, nullptr);
  if (count == 0) return {};
  std::string utf8(std::size_t(count), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, int(n), utf8.data(), count, nullptr, nullptr) != count) return {};
  return utf8;
}

std::optional<std::string> readClipboardText() {
  if (!OpenClipboard(nullptr)) {
    printFailure("could not open clipboard - ");
    return std::nullopt;
  }
  HANDLE block = GetClipboardData(CF_UNICODETEXT);
  if (block == nullptr) {
    CloseClipboard();
    return std::string();
  }
  const auto* text = static_cast<const char16_t*>(GlobalLock(block));
  if (text == nullptr) {
    printFailure("could not lock clipboard data - ");
    CloseClipboard();
    return std::nullopt;
  }
  std::string utf8 = wideToUtf8(text, GlobalSize(block) / sizeof(char16_t));
  GlobalUnlock(block);
  CloseClipboard();
  return utf8;
}

void setClipboardText(const char* data, std::size_t length) {
  if (!OpenClipboard(nullptr)) {
    printFailure("could not open clipboard - ");
    return;
  }
  const std::u16string wide = utf8ToWide(data, length);
  // The block is ready before the clipboard is emptied, so that a failure
  // here leaves the old contents in place.
  const SIZE_T bytes = (wide.size() + 1) * sizeof(char16_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (block == nullptr) {
    printFailure("could not allocate clipboard memory - ");
    CloseClipboard();
    return;
  }
  void* target = GlobalLock(block);
  if (target == nullptr) {
    printFailure("could not lock clipboard memory - ");
    GlobalFree(block);
    CloseClipboard();
    return;
  }
  std::memcpy(target, wide.c_str(), bytes);
  GlobalUnlock(block);
  if (!EmptyClipboard()) {
    printFailure("unable to empty Win32 clipboard - ");
    GlobalFree(block);
    CloseClipboard();
    return;
  }
  // Once set, the block is the clipboard's; only a refused block is ours to free.
  if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
    printFailure("unable to set Win32 clipboard - ");
    GlobalFree(block);
    CloseClipboard();
    return;
  }
  kvr::capture::writeLine("set clipboard\n");
  if (CloseClipboard())
    kvr::capture::writeLine("closed clipboard\n");
  else
    printFailure("unable to close Win32 clipboard: ");
}

void ClipboardExchange::clientCutText(std::string_view text) {
  if (text.size() > kMaxCutText) {
    kvr::capture::writeLine("cut text refused, too long: " + std::to_string(text.size()) + " bytes\n");
    return;
  }
  lastClientText_.assign(text);
  setClipboardText(text.data(), text.size());
}

void ClipboardExchange::poll(CutTextPeers& peers) {
  std::optional<std::string> text = readClipboardText();
  // A clipboard that could not be read is not an empty one: look again next time.
  if (!text) return;
  lastClipboardText_ = *text;
  if (*text == lastSentText_) return;
  // A viewer still in its handshake would miss it: send it on a later poll.
  if (!peers.allInNormalState()) return;
  peers.sendCutText(*text);
  lastSentText_ = std::move(*text);
}

void ClipboardExchange::clientGone() {
  if (!lastClipboardText_.empty() && lastClipboardText_ == lastClientText_) setClipboardText("", 0);
}
