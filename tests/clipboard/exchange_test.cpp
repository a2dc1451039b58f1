// Cut text between the viewers and the Windows clipboard, through the input
// handler that the screen hooks and the main loop call.
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "InputHandler.h"
#include "clipboard_fixture.h"

using kvr::vdesk::Call;

namespace {

// Records each broadcast in order, so comparing the whole list also catches a text sent twice.
// `normal` stands in for the state of the viewers' handshakes.
struct Viewers : CutTextPeers {
  bool normal = true;
  std::vector<std::string> sent;
  bool allInNormalState() override { return normal; }
  void sendCutText(const std::string& text) override { sent.push_back(text); }
};

using Sent = std::vector<std::string>;

// GoogleTest builds the fixture, handler included, before SetUp runs, so the desktop is reset
// after the handler exists.
struct Exchange : ClipboardTest {
  InputHandler handler{GrabArea{}, 2};
  Viewers viewers;

  // Returns what the poll printed; an empty string means that it reported nothing.
  std::string poll() {
    return stdoutOf([&] { handler.pollClipboard(viewers); });
  }
  std::string cutText(std::string_view text) {
    return stdoutOf([&] { handler.clientCutText(text); });
  }
  // Blocks held by the clipboard don't count as appBlocks, so zero is right even while a text is
  // set. failedFrees would rise if the handler freed a block that it had already handed over.
  void expectClosedAndNothingLeaked() {
    EXPECT_FALSE(clip.isOpen());
    EXPECT_EQ(heap.appBlocks(), 0u);
    EXPECT_EQ(heap.failedFrees(), 0u);
  }
};

}  // namespace

// The text goes back out on the first poll after it was set; the second poll finds it unchanged
// and stays silent.
TEST_F(Exchange, AViewersTextReachesTheClipboardAndThenEveryViewerOnce) {
  EXPECT_EQ(cutText("abc"), "set clipboard\nclosed clipboard\n");
  EXPECT_EQ(clipboardText(), u"abc");
  expectClosedAndNothingLeaked();
  EXPECT_EQ(poll(), "");
  EXPECT_EQ(viewers.sent, Sent{"abc"});
  poll();
  EXPECT_EQ(viewers.sent, Sent{"abc"});
}

TEST_F(Exchange, NonAsciiTextRoundTrips) {
  cutText("\xC3\xA4");
  EXPECT_EQ(clipboardText(), u"\u00E4");
  poll();
  EXPECT_EQ(viewers.sent, Sent{"\xC3\xA4"});
  clip.putText(u"\u20AC \U0001F600");
  poll();
  EXPECT_EQ(viewers.sent, (Sent{"\xC3\xA4", "\xE2\x82\xAC \xF0\x9F\x98\x80"}));
}

// readClipboardText separates two outcomes: an empty string when there is no text to read, and no
// value when reading failed. `text` starts without a value, so the empty string must come from the
// call.
TEST_F(Exchange, APictureOnlyClipboardReadsAsEmpty) {
  clip.putData(CF_DIB, {1, 2, 3, 4});
  std::optional<std::string> text;
  EXPECT_EQ(stdoutOf([&] { text = readClipboardText(); }), "");
  EXPECT_EQ(text, std::optional<std::string>(""));
  EXPECT_FALSE(clip.isOpen());
  poll();
  EXPECT_TRUE(viewers.sent.empty());  // nothing was remembered either
  clip.putText(u"abc");
  poll();
  // Now a text was sent before, so its replacement by a picture is a change to empty, and is
  // announced once.
  clip.putData(CF_DIB, {1, 2, 3, 4});
  poll();
  poll();
  EXPECT_EQ(viewers.sent, (Sent{"abc", ""}));
}

// A poll made during a handshake must not remember the text as sent, or the viewers would never
// get it once they are ready.
TEST_F(Exchange, AChangeWaitsWhileAViewerIsInItsHandshake) {
  clip.putText(u"abc");
  viewers.normal = false;
  poll();
  poll();
  EXPECT_TRUE(viewers.sent.empty());
  viewers.normal = true;
  poll();
  poll();
  EXPECT_EQ(viewers.sent, Sent{"abc"});
}

// The clipboard is set to an empty text, not stripped of its text format, and the next poll passes
// that emptiness on to the remaining viewers.
TEST_F(Exchange, TheTextOfAViewerThatLeavesIsTakenOffTheClipboard) {
  cutText("abc");
  poll();
  EXPECT_EQ(stdoutOf([&] { handler.clientGone(); }), "set clipboard\nclosed clipboard\n");
  EXPECT_EQ(clipboardText(), u"");
  poll();
  EXPECT_EQ(viewers.sent, (Sent{"abc", ""}));
  // Nothing of a viewer is left on the clipboard now.
  EXPECT_EQ(stdoutOf([&] { handler.clientGone(); }), "");
  expectClosedAndNothingLeaked();
}

// The text to remove is the viewer's own: once "xyz" has replaced it, clientGone neither prints
// nor sets anything.
TEST_F(Exchange, AClipboardChangedSinceStaysWhenTheViewerLeaves) {
  cutText("abc");
  poll();
  clip.putText(u"xyz");
  poll();
  EXPECT_EQ(stdoutOf([&] { handler.clientGone(); }), "");
  EXPECT_EQ(clipboardText(), u"xyz");
  EXPECT_EQ(viewers.sent, (Sent{"abc", "xyz"}));
}

// What was sent last is remembered by each handler, not shared between them.
TEST_F(Exchange, ANewHandlerSendsTheCurrentTextAgain) {
  clip.putText(u"abc");
  poll();
  InputHandler next(GrabArea{0, 0, 800, 600}, 2);
  next.pollClipboard(viewers);
  EXPECT_EQ(viewers.sent, (Sent{"abc", "abc"}));
}

TEST_F(Exchange, EachFailureToSetTheClipboardIsPrintedAndLosesNothing) {
  struct Case {
    Call call;
    DWORD error;
    const char* output;
    std::optional<std::u16string> after;  // the clipboard's text afterwards
  };
  // The steps run in the order open, allocate, lock, empty, set. The old text outlives a failure
  // up to and including EmptyClipboard; once emptying has succeeded, a failing SetClipboardData
  // leaves no text. A refused conversion is no failure here: it yields an empty text, which is
  // then set.
  const Case cases[] = {
      {Call::OpenClipboard, ERROR_ACCESS_DENIED, "could not open clipboard - 5\n", u"old"},
      {Call::GlobalAlloc, ERROR_NOT_ENOUGH_MEMORY, "could not allocate clipboard memory - 8\n", u"old"},
      {Call::GlobalLock, ERROR_INVALID_HANDLE, "could not lock clipboard memory - 6\n", u"old"},
      {Call::EmptyClipboard, ERROR_ACCESS_DENIED, "unable to empty Win32 clipboard - 5\n", u"old"},
      {Call::SetClipboardData, ERROR_ACCESS_DENIED, "unable to set Win32 clipboard - 5\n", std::nullopt},
      {Call::MultiByteToWideChar, ERROR_NO_UNICODE_TRANSLATION, "set clipboard\nclosed clipboard\n", u""},
  };
  for (const auto& c : cases) {
    desk.reset();
    clip.putText(u"old");
    // Skips none and fails once, so the first such call in cutText is the one that fails.
    desk.failCall(c.call, c.error, 0, 1);
    EXPECT_EQ(cutText("new"), c.output) << c.output;
    std::u16string text;
    const bool hasText = clip.text(text);
    // Maps a missing text to no value, which keeps it apart from a text that is present but empty.
    EXPECT_EQ(hasText ? std::optional(text) : std::nullopt, c.after) << c.output;
    // After a failed lock or set the block still belongs to the handler, which has to free it.
    expectClosedAndNothingLeaked();
  }
  // A clipboard that does not close stays set, and says so.
  desk.reset();
  desk.failCall(Call::CloseClipboard, ERROR_CLIPBOARD_NOT_OPEN, 0, 1);
  EXPECT_EQ(cutText("new"), "set clipboard\nunable to close Win32 clipboard: 1418\n");
  EXPECT_EQ(clipboardText(), u"new");
  // Succeeds because the failed close left the clipboard open on this thread.
  EXPECT_TRUE(CloseClipboard());
}

TEST_F(Exchange, AClipboardThatCannotBeReadIsNotTakenForAnEmptyOne) {
  struct Case {
    Call call;
    DWORD error;
    const char* output;
  };
  const Case cases[] = {
      {Call::OpenClipboard, ERROR_ACCESS_DENIED, "could not open clipboard - 5\n"},
      {Call::GlobalLock, ERROR_INVALID_HANDLE, "could not lock clipboard data - 6\n"},
  };
  for (const auto& c : cases) {
    desk.reset();
    InputHandler fresh(GrabArea{}, 2);
    Viewers seen;
    clip.putText(u"abc");
    fresh.pollClipboard(seen);
    desk.failCall(c.call, c.error, 0, 1);
    // A starting value that the failed read has to clear.
    std::optional<std::string> text = "unset";
    EXPECT_EQ(stdoutOf([&] { text = readClipboardText(); }), c.output);
    EXPECT_FALSE(text.has_value());
    EXPECT_FALSE(clip.isOpen());
    // Armed again because the direct read above used up the single failure.
    desk.failCall(c.call, c.error, 0, 1);
    EXPECT_EQ(stdoutOf([&] { fresh.pollClipboard(seen); }), c.output);
    // Had the failed poll been taken for an empty clipboard, "" would have been sent, and then
    // "abc" a second time.
    fresh.pollClipboard(seen);  // readable again, and unchanged
    EXPECT_EQ(seen.sent, Sent{"abc"}) << c.output;
  }
}

TEST_F(Exchange, AnotherProgramHoldingTheClipboardDelaysThePoll) {
  clip.putText(u"abc");
  // The opening belongs to the thread, not the process, so a second thread can play the other
  // program.
  std::thread([] { OpenClipboard(nullptr); }).join();  // left open by that thread
  EXPECT_EQ(poll(), "could not open clipboard - 5\n");
  EXPECT_TRUE(viewers.sent.empty());
  // Ends the hold of the finished thread, which can no longer close the clipboard itself.
  clip.reset();
  clip.putText(u"abc");
  poll();
  EXPECT_EQ(viewers.sent, Sent{"abc"});
}

// The data is four bytes, two characters and no terminator, so the read has to be bounded by the
// size of the block.
TEST_F(Exchange, AClipboardBlockWithoutItsZeroIsReadOnlyToItsEnd) {
  const char16_t text[] = {u'a', u'b'};
  std::vector<std::uint8_t> bytes(sizeof text);
  std::memcpy(bytes.data(), text, sizeof text);
  clip.putData(CF_UNICODETEXT, bytes);
  EXPECT_EQ(readClipboardText(), std::optional<std::string>("ab"));
}

TEST_F(Exchange, ACutTextTooLongForTheConverterIsRefused) {
  clip.putText(u"old");
  const char small[4] = "abc";
  // Never read: the length alone refuses it.
  const std::string_view huge(small, std::size_t(INT_MAX) + 1);
  // INT_MAX + 1 is 2147483648. The view claims far more than its four-byte array holds, so the
  // size must be checked before the data is touched.
  EXPECT_EQ(cutText(huge), "cut text refused, too long: 2147483648 bytes\n");
  EXPECT_EQ(clipboardText(), u"old");
  // The refusal leaves the handler usable, and "old" is never sent because no poll ran while it
  // was there.
  cutText("new");
  poll();
  EXPECT_EQ(viewers.sent, Sent{"new"});
}
