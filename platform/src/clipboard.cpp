// Clipboard, global memory and UTF-8 conversion over the built-in virtual
// desktop.
#include "kvrwin/clipboard.h"

#include <cstring>
#include <string>

#include "injected_failure.h"
#include "kvrwin/desktop.h"
#include "kvrwin/virtual_clipboard.h"

using kvr::vdesk::Call;
using kvr::vdesk::GlobalHeap;
using kvr::vdesk::VirtualClipboard;

namespace {

bool failed(Call call) { return kvr::vdesk::injectedFailure(call); }

std::uintptr_t number(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }
HANDLE handle(std::uintptr_t n) { return reinterpret_cast<HANDLE>(n); }

bool report(std::uint32_t error) {
  if (error == 0) return true;
  SetLastError(error);
  return false;
}

// A 32-bit process never gets a block this large; refusing it here keeps the
// allocator from aborting on absurd sizes.
constexpr SIZE_T kMaxBlock = SIZE_T(1) << 30;

constexpr char32_t kReplacement = 0xFFFD;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes UTF-8; each maximal invalid subsequence becomes one U+FFFD (or the
// whole conversion fails when `strict`).
bool decodeUtf8(const unsigned char* s, std::size_t n, bool strict, std::u16string& out) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    char32_t cp = 0;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2, cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3, cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      if (strict) return false;
      out.push_back(char16_t(kReplacement));
      ++i;
      continue;
    }
    std::size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      const unsigned char b = s[i + j];
      const bool inRange = j == 1 ? (b >= lo && b <= hi) : continuation(b);
      if (!inRange) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      if (strict) return false;
      out.push_back(char16_t(kReplacement));
      i += j;  // the lead byte and the valid continuation bytes after it
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += need + 1;
  }
  return true;
}

void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Encodes UTF-16; an unpaired surrogate becomes U+FFFD (or fails when `strict`).
bool encodeUtf8(const char16_t* s, std::size_t n, bool strict, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      appendUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00), out);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      appendUtf8(kReplacement, out);
    } else {
      appendUtf8(c, out);
    }
  }
  return true;
}

// The argument checks both conversions share.
bool conversionArguments(UINT codePage, DWORD flags, DWORD allowedFlags, const void* text, int length, const void* out,
                         int outCount) {
  if (codePage != CP_UTF8) return report(ERROR_INVALID_PARAMETER);
  if ((flags & ~allowedFlags) != 0) return report(ERROR_INVALID_FLAGS);
  if (text == nullptr || length == 0 || length < -1 || outCount < 0 || (outCount > 0 && out == nullptr))
    return report(ERROR_INVALID_PARAMETER);
  return true;
}

// Copies the result out, or only tells its size.
template <typename String, typename Char>
int deliver(const String& result, Char* out, int outCount) {
  if (result.size() > std::size_t(INT32_MAX)) return report(ERROR_NOT_ENOUGH_MEMORY), 0;
  const int count = int(result.size());
  if (outCount == 0) return count;
  if (count > outCount) return report(ERROR_INSUFFICIENT_BUFFER), 0;
  std::memcpy(out, result.data(), result.size() * sizeof(Char));
  return count;
}

}  // namespace

// --- Clipboard ---

BOOL OpenClipboard(HWND) {
  if (failed(Call::OpenClipboard)) return FALSE;
  return report(VirtualClipboard::instance().open(GetCurrentThreadId())) ? TRUE : FALSE;
}

BOOL CloseClipboard() {
  if (failed(Call::CloseClipboard)) return FALSE;
  return report(VirtualClipboard::instance().close(GetCurrentThreadId())) ? TRUE : FALSE;
}

BOOL EmptyClipboard() {
  if (failed(Call::EmptyClipboard)) return FALSE;
  return report(VirtualClipboard::instance().empty(GetCurrentThreadId())) ? TRUE : FALSE;
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
  if (failed(Call::SetClipboardData)) return nullptr;
  if (!report(VirtualClipboard::instance().set(GetCurrentThreadId(), format, number(memory)))) return nullptr;
  return memory;
}

HANDLE GetClipboardData(UINT format) {
  if (failed(Call::GetClipboardData)) return nullptr;
  std::uintptr_t block = 0;
  if (!report(VirtualClipboard::instance().get(GetCurrentThreadId(), format, block))) return nullptr;
  return handle(block);
}

BOOL IsClipboardFormatAvailable(UINT format) { return VirtualClipboard::instance().has(format) ? TRUE : FALSE; }

// --- Global memory ---

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (failed(Call::GlobalAlloc)) return nullptr;
  if (bytes > kMaxBlock) return report(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  return handle(GlobalHeap::instance().alloc(bytes, (flags & GMEM_ZEROINIT) != 0));
}

LPVOID GlobalLock(HGLOBAL memory) {
  if (failed(Call::GlobalLock)) return nullptr;
  std::uint8_t* p = GlobalHeap::instance().lock(number(memory));
  if (p == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

BOOL GlobalUnlock(HGLOBAL memory) {
  if (failed(Call::GlobalUnlock)) return FALSE;
  const int left = GlobalHeap::instance().unlock(number(memory));
  if (left == -1) return report(ERROR_INVALID_HANDLE), FALSE;
  if (left == -2) return report(ERROR_NOT_LOCKED), FALSE;
  if (left == 0) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  return TRUE;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  if (memory == nullptr) return nullptr;
  if (failed(Call::GlobalFree)) return memory;
  if (!GlobalHeap::instance().free(number(memory))) return report(ERROR_INVALID_HANDLE), memory;
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL memory) {
  std::size_t bytes = 0;
  if (!GlobalHeap::instance().size(number(memory), bytes)) return report(ERROR_INVALID_HANDLE), 0;
  return bytes;
}

// --- Code pages ---

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out, int outCount) {
  if (failed(Call::MultiByteToWideChar)) return 0;
  if (!conversionArguments(codePage, flags, MB_ERR_INVALID_CHARS, text, length, out, outCount)) return 0;
  const std::size_t n = length == -1 ? std::strlen(text) + 1 : std::size_t(length);
  std::u16string result;
  if (!decodeUtf8(reinterpret_cast<const unsigned char*>(text), n, (flags & MB_ERR_INVALID_CHARS) != 0, result))
    return report(ERROR_NO_UNICODE_TRANSLATION), 0;
  return deliver(result, out, outCount);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out, int outCount,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (failed(Call::WideCharToMultiByte)) return 0;
  if (!conversionArguments(codePage, flags, WC_ERR_INVALID_CHARS, text, length, out, outCount)) return 0;
  // UTF-8 has no default character.
  if (defaultChar != nullptr || usedDefaultChar != nullptr) return report(ERROR_INVALID_PARAMETER), 0;
  std::size_t n = std::size_t(length);
  if (length == -1) {
    n = 0;
    while (text[n] != 0) ++n;
    ++n;
  }
  std::string result;
  if (!encodeUtf8(text, n, (flags & WC_ERR_INVALID_CHARS) != 0, result)) return report(ERROR_NO_UNICODE_TRANSLATION), 0;
  return deliver(result, out, outCount);
}
