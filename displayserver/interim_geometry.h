// The capture area type of the display server until the capture library's
// geometry header takes its place (same members, same meaning).
#pragma once
#include <cstdint>

// Origin and size; a width or height of 0 means "none".
struct GrabArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool isNone() const { return width == 0 || height == 0; }
  bool operator==(const GrabArea&) const = default;
};
