// A virtual desktop in its start state for every test, and the input log
// read as lines.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvrwin/virtual_desktop.h"
#include "kvrwin/virtual_input.h"
#include "windows.h"

struct InputTest : ::testing::Test {
  kvr::vdesk::VirtualDesktop& desk = kvr::vdesk::VirtualDesktop::instance();
  kvr::vdesk::VirtualInput& input = kvr::vdesk::VirtualInput::instance();

  void SetUp() override {
    unsetenv("KVR_LOG_KEYS");
    desk.reset();
  }
  void TearDown() override {
    unsetenv("KVR_LOG_KEYS");
    desk.reset();
  }
  // The events logged since the last call.
  std::vector<std::string> takeLog() {
    auto lines = kvr::vdesk::describe(input.log());
    input.clearLog();
    return lines;
  }
};

template <typename F>
std::string stdoutOf(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

using Lines = std::vector<std::string>;
