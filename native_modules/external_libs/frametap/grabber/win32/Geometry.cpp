/*
 * Formats a rectangle for log lines; the stream operator forwards to toString.
 */
#include "Geometry.h"

#include <cstdio>
#include <ostream>

namespace kvr {

std::string toString(const Rect& r) {
  char origin[64];  // "    x: -2147483648, y: -2147483648" fits
  std::snprintf(origin, sizeof origin, "    x: %i, y: %i", r.left, r.top);
  char text[1024];
  // An empty or inverted rectangle prints as 0x0, because width() and height() return 0 for it.
  std::snprintf(text, sizeof text, "    rect: %s, %ix%i", origin, r.width(), r.height());
  return text;
}

std::ostream& operator<<(std::ostream& os, const Rect& r) { return os << toString(r); }

}  // namespace kvr
