// A virtual desktop with an empty clipboard and a fresh global heap for every
// test.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "kvrwin/virtual_clipboard.h"
#include "kvrwin/virtual_desktop.h"
#include "windows.h"

struct ClipboardTest : ::testing::Test {
  kvr::vdesk::VirtualDesktop& desk = kvr::vdesk::VirtualDesktop::instance();
  kvr::vdesk::VirtualClipboard& clip = kvr::vdesk::VirtualClipboard::instance();
  kvr::vdesk::GlobalHeap& heap = kvr::vdesk::GlobalHeap::instance();

  // The references above name process-wide singletons, so a reset on both sides keeps one test's
  // text and blocks from the next.
  void SetUp() override { desk.reset(); }
  void TearDown() override { desk.reset(); }

  // A missing text is a non-fatal failure: the test runs on.
  std::u16string clipboardText() {
    std::u16string text;
    EXPECT_TRUE(clip.text(text)) << "no Unicode text on the clipboard";
    return text;
  }
};

// GoogleTest allows one stdout capture at a time, so `f` must not call this again.
template <typename F>
std::string stdoutOf(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
