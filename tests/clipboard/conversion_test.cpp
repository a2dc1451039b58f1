// UTF-8 and UTF-16: the code-page calls and the exchange's conversions.
#include <functional>

#include "Clipboard.h"
#include "clipboard_fixture.h"

using kvr::vdesk::Call;

using Conversion = ClipboardTest;

// Each case is checked in both directions: the UTF-8 side is passed with its byte count, the wide
// side is read up to its terminator.
TEST_F(Conversion, Utf8AndUtf16RoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  const Case cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA4", u"\u00E4"},
      {"x\xE2\x82\xAC y", u"x\u20AC y"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"line\r\nnext", u"line\r\nnext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToWide(c.utf8.data(), c.utf8.size()), c.wide) << c.utf8;
    EXPECT_EQ(wideToUtf8(c.wide.c_str()), c.utf8) << c.utf8;
  }
  // A length of zero is an error to MultiByteToWideChar itself, as the "empty input" case below
  // shows, yet the wrapper must give an empty text for it.
  EXPECT_EQ(utf8ToWide("", 0), u"");
  EXPECT_EQ(wideToUtf8(u""), "");
}

// The number of replacements follows how far a sequence was still possible. E2 82 is a good start
// of three bytes, so both give one U+FFFD and the "(" after them survives; C0 can't start
// anything, so C0 and AF give one each.
TEST_F(Conversion, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  const Case cases[] = {
      {"a\xC3", u"a\uFFFD"},                  // cut short
      {"\xC3(", u"\uFFFD("},                  // no continuation byte
      {"\xE2\x82(", u"\uFFFD("},              // one bad sequence, one replacement
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToWide(c.utf8.data(), c.utf8.size()), c.wide) << testing::PrintToString(c.utf8);
    // Asked to, the converter refuses instead.
    SetLastError(0);
    // With a null buffer of size 0 the call only counts, so the refusal already comes at the
    // counting step.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(), int(c.utf8.size()), nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // D800 is followed by "b" instead of a low surrogate, and DC00 has no high one before it, so
  // each becomes the three bytes EF BF BD.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  // The literal is split because "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(wideToUtf8(unpaired), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, unpaired, -1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(Conversion, CodePageCallsCountSizeAndCheckTheirArguments) {
  // -1 includes the terminator.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA4x", -1, nullptr, 0), 3);
  // The filler shows that the call writes three characters, the terminator among them, and leaves
  // the fourth alone.
  char16_t out[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA4x", -1, out, 4), 3);
  EXPECT_EQ(std::u16string(out, 3), std::u16string(u"\u00E4x\0", 3));
  EXPECT_EQ(out[3], u'#');
  // Two bytes for the letter and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E4", -1, nullptr, 0, nullptr, nullptr), 3);

  char small[2];
  // For CP_UTF8 it is the mere presence of this pointer that is refused, even though "a" needs no
  // default character.
  BOOL usedDefault = FALSE;
  struct Case {
    const char* name;
    std::function<int()> call;
    DWORD error;
  };
  const Case calls[] = {
      {"buffer too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2); }, ERROR_INSUFFICIENT_BUFFER},
      {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0); }, ERROR_INVALID_PARAMETER},
      {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, nullptr, 0); }, ERROR_INVALID_PARAMETER},
      {"other code page", [&] { return MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 0); }, ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 1, "abc", 3, nullptr, 0); }, ERROR_INVALID_FLAGS},
      {"narrow buffer too small",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"\u00E4", 1, small, 1, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"default character",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, small, 2, nullptr, &usedDefault); },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : calls) {
    // Cleared so that the code read afterwards must come from this call.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

// The third argument of failCall is how many calls pass before one fails. utf8ToWide calls the
// converter twice, first to count and then to convert, so skip 0 hits the count and skip 1 the
// conversion; either way the result is empty rather than half filled.
TEST_F(Conversion, ARefusingConverterGivesAnEmptyText) {
  struct Case {
    Call call;
    int skip;
    DWORD error;
  };
  const Case cases[] = {
      {Call::MultiByteToWideChar, 0, ERROR_NO_UNICODE_TRANSLATION},  // the count
      {Call::MultiByteToWideChar, 1, ERROR_INVALID_PARAMETER},       // the conversion itself
  };
  for (const auto& c : cases) {
    desk.failCall(c.call, c.error, c.skip, 1);
    EXPECT_EQ(utf8ToWide("abc", 3), u"");
    desk.clearFailures();
  }
  desk.failCall(Call::WideCharToMultiByte, ERROR_INVALID_PARAMETER, 1, 1);
  EXPECT_EQ(wideToUtf8(u"abc"), "");
  desk.clearFailures();

  // A stale error from before does not spoil a good conversion.
  SetLastError(ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(utf8ToWide("abc", 3), u"abc");
  // Longer than the converter's int: refused without being read.
  EXPECT_EQ(utf8ToWide("abc", std::size_t(INT32_MAX) + 1), u"");
}

// The array has no terminator, so the capacity is the sole bound on the read. A terminator inside
// the capacity ends the text earlier: "ab\0cd" with 5 gives "ab".
TEST_F(Conversion, WideTextStopsAtItsTerminatorOrItsCapacity) {
  const char16_t text[] = {u'a', u'b', u'c'};
  EXPECT_EQ(wideToUtf8(text, 3), "abc");
  EXPECT_EQ(wideToUtf8(text, 2), "ab");
  EXPECT_EQ(wideToUtf8(u"ab\0cd", 5), "ab");
  EXPECT_EQ(wideToUtf8(text, 0), "");
}
