// Every capture test starts and ends on the virtual desktop's start state.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "BitmapContext_w32.h"
#include "kvrwin/virtual_desktop.h"
#include "windows.h"

struct CaptureTest : ::testing::Test {
  kvr::vdesk::VirtualDesktop& desk = kvr::vdesk::VirtualDesktop::instance();
  void SetUp() override { desk.reset(); }
  void TearDown() override { desk.reset(); }
};

// The frame pixel (x, y) as a BGRX value.
inline std::uint32_t pixelAt(BitmapContext& bmp, std::int32_t x, std::int32_t y) {
  std::uint32_t v;
  std::memcpy(&v, bmp.pixelAddress(x, y), 4);
  return v;
}

// True when the bitmap shows the desktop area starting at (ox, oy).
inline bool showsDesktop(BitmapContext& bmp, std::int32_t ox, std::int32_t oy) {
  const Size s = bmp.size();
  std::vector<std::uint32_t> expect(std::size_t(s.width) * std::size_t(s.height));
  kvr::vdesk::VirtualDesktop::instance().read(ox, oy, s.width, s.height,
                                              reinterpret_cast<std::uint8_t*>(expect.data()), std::size_t(s.width) * 4);
  return std::memcmp(expect.data(), bmp.pixelAddress(0, 0), expect.size() * 4) == 0;
}
