// The Win32 clipboard and global memory calls over the virtual desktop.
#include <algorithm>
#include <cstring>
#include <thread>

#include "clipboard_fixture.h"

using PlatformClipboard = ClipboardTest;

namespace {
// The size counts the terminator: "abc" takes (3 + 1) * 2 = 8 bytes. The block is returned
// unlocked and belongs to the caller until SetClipboardData accepts it.
HGLOBAL textBlock(const std::u16string& text) {
  const SIZE_T bytes = (text.size() + 1) * sizeof(char16_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(block), text.c_str(), bytes);
  GlobalUnlock(block);
  return block;
}
}  // namespace

TEST_F(PlatformClipboard, OnlyOneThreadHasTheClipboardOpen) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(OpenClipboard(nullptr));  // again from the same thread
  DWORD otherError = 0;
  // Starts as TRUE so that the refusal has to come from the call.
  BOOL otherOpened = TRUE;
  std::thread([&] {
    otherOpened = OpenClipboard(nullptr);
    // The last error is kept per thread, so it must be read inside the thread that failed.
    otherError = GetLastError();
  }).join();
  EXPECT_FALSE(otherOpened);
  EXPECT_EQ(otherError, ERROR_ACCESS_DENIED);
  // Opening twice does not nest: this single close ends both.
  ASSERT_TRUE(CloseClipboard());
  EXPECT_FALSE(clip.isOpen());
  std::thread([&] {
    otherOpened = OpenClipboard(nullptr);
    // Closed by the thread that opened it, since the main thread couldn't do so.
    CloseClipboard();
  }).join();
  EXPECT_TRUE(otherOpened);
}

// A refused SetClipboardData takes no ownership, so the caller still has to free the block.
// GlobalFree returns null on success and the handle itself on failure.
TEST_F(PlatformClipboard, EveryCallButOpenNeedsTheClipboardOpen) {
  HGLOBAL block = textBlock(u"abc");
  SetLastError(0);
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, block), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  SetLastError(0);
  EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  SetLastError(0);
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(GlobalFree(block), nullptr);  // still ours after the refusal
}

TEST_F(PlatformClipboard, TheClipboardOwnsWhatWasSetAndFreesItWhenEmptied) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL first = textBlock(u"first");
  // From this success on, the block is the clipboard's to free.
  ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, first), first);
  EXPECT_EQ(GlobalFree(first), first);  // not ours any more
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(heap.failedFrees(), 1u);
  // A second block of the format replaces and frees the first.
  HGLOBAL second = textBlock(u"second");
  ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, second), second);
  // One live block proves the replacement freed the first, as `second` is still there.
  EXPECT_EQ(heap.liveBlocks(), 1u);
  HANDLE got = GetClipboardData(CF_UNICODETEXT);
  ASSERT_EQ(got, second);
  // The string is built up to the terminator that textBlock copied along.
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(got))), u"second");
  GlobalUnlock(got);
  EXPECT_EQ(GetClipboardData(CF_DIB), nullptr);
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
  // An unknown block is refused.
  EXPECT_EQ(SetClipboardData(CF_TEXT, reinterpret_cast<HANDLE>(0x42)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(EmptyClipboard());
  // Emptying freed `second` too, although the test never did.
  EXPECT_EQ(heap.liveBlocks(), 0u);
  EXPECT_TRUE(clip.formats().empty());
  ASSERT_TRUE(CloseClipboard());
}

TEST_F(PlatformClipboard, GlobalMemoryLocksAndFrees) {
  HGLOBAL block = GlobalAlloc(GHND, 6);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalSize(block), 6u);
  auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::count(bytes, bytes + 6, 0), 6);  // zeroed
  // The block now has two locks, which the steps below undo.
  EXPECT_EQ(GlobalLock(block), bytes);           // the same memory, a second lock
  struct Step {
    BOOL result;
    DWORD error;
  };
  // The first unlock leaves one lock and returns TRUE. The second releases the last lock and
  // returns FALSE with ERROR_SUCCESS, which is no failure. The third finds nothing locked. A
  // caller can tell the last two apart by the error code alone.
  for (const Step& s : {Step{TRUE, 0}, Step{FALSE, ERROR_SUCCESS}, Step{FALSE, ERROR_NOT_LOCKED}}) {
    // An arbitrary value, so ERROR_SUCCESS must have been written by the call.
    SetLastError(12345);
    EXPECT_EQ(GlobalUnlock(block), s.result);
    if (!s.result) {
      EXPECT_EQ(GetLastError(), s.error);
    }
  }
  EXPECT_EQ(GlobalFree(block), nullptr);
  EXPECT_EQ(GlobalLock(block), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GlobalSize(block), 0u);
  EXPECT_EQ(GlobalFree(block), block);  // twice is an error
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
  // 1 << 40 bytes is one tebibyte, which the heap refuses; this needs a 64-bit SIZE_T.
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, SIZE_T(1) << 40), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST_F(PlatformClipboard, TestsSeeWhatAnotherProgramPutThere) {
  clip.putText(u"from elsewhere");
  EXPECT_EQ(clipboardText(), u"from elsewhere");
  clip.putData(CF_DIB, {1, 2, 3, 4});
  EXPECT_EQ(clip.formats(), std::vector<unsigned>{CF_DIB});
  std::u16string none;
  EXPECT_FALSE(clip.text(none));
  // The picture replaced the text and its block, so one block is live, and the clipboard holds it
  // rather than the program.
  EXPECT_EQ(heap.liveBlocks(), 1u);
  EXPECT_EQ(heap.appBlocks(), 0u);
}
