// Rectangles, areas, points and sizes in desktop pixels (32-bit, may be negative).
#pragma once
#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kvr {

// Edges; right and bottom are exclusive. Empty unless left < right and top < bottom.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  bool isEmpty() const { return !(left < right && top < bottom); }
  std::int32_t width() const { return isEmpty() ? 0 : right - left; }
  std::int32_t height() const { return isEmpty() ? 0 : bottom - top; }
  std::int64_t area() const { return std::int64_t(width()) * height(); }

  // Never inverted: a rectangle outside the edges comes out with right == left
  // or bottom == top.
  Rect clipped(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) const {
    Rect c;
    c.left = std::max(left, l);
    c.top = std::max(top, t);
    c.right = std::max(c.left, std::min(right, r));
    c.bottom = std::max(c.top, std::min(bottom, b));
    return c;
  }
  Rect clipped(const Rect& edges) const { return clipped(edges.left, edges.top, edges.right, edges.bottom); }

  // Bounding box; an empty side gives the other one.
  Rect united(const Rect& o) const {
    if (o.isEmpty()) return *this;
    if (isEmpty()) return o;
    return Rect{std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
  }

  Rect scaled(std::int32_t sx, std::int32_t sy) const { return Rect{left * sx, top * sy, right * sx, bottom * sy}; }
  Rect translated(std::int32_t dx, std::int32_t dy) const {
    return Rect{left + dx, top + dy, right + dx, bottom + dy};
  }

  bool operator==(const Rect&) const = default;
};

using RectList = std::vector<Rect>;

// Bounding box of a list, starting from the all-zero rectangle.
inline Rect boundingBox(const RectList& list) {
  Rect box;
  for (const auto& r : list) box = box.united(r);
  return box;
}
inline void translate(RectList& list, std::int32_t dx, std::int32_t dy) {
  for (auto& r : list) r = r.translated(dx, dy);
}
// Clips in place; elements may become empty and stay in the list.
inline void clipTo(RectList& list, std::int32_t width, std::int32_t height) {
  for (auto& r : list) r = r.clipped(0, 0, width, height);
}

// The text form used in log lines: "    rect:     x: L, y: T, WxH".
std::string toString(const Rect& r);
std::ostream& operator<<(std::ostream& os, const Rect& r);

}  // namespace kvr

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool equals(std::int32_t w, std::int32_t h) const { return width == w && height == h; }
  bool operator==(const Size&) const = default;
};

// Origin and size; a width or height of 0 means "none".
struct GrabArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool isNone() const { return width == 0 || height == 0; }

  // Bounding area; a side that is "none" leaves the other one unchanged.
  GrabArea united(const GrabArea& o) const {
    if (o.isNone()) return *this;
    if (isNone()) return o;
    const std::int64_t l = std::min(x, o.x), t = std::min(y, o.y);
    const std::int64_t r = std::max(std::int64_t(x) + width, std::int64_t(o.x) + o.width);
    const std::int64_t b = std::max(std::int64_t(y) + height, std::int64_t(o.y) + o.height);
    return GrabArea{std::int32_t(l), std::int32_t(t), std::int32_t(r - l), std::int32_t(b - t)};
  }

  // This area as edges relative to p.
  kvr::Rect relativeTo(const Point& p) const { return kvr::Rect{x - p.x, y - p.y, x + width - p.x, y + height - p.y}; }
  // A rectangle relative to p back as an area in desktop coordinates.
  static GrabArea fromRelative(const kvr::Rect& r, const Point& p) {
    return GrabArea{r.left + p.x, r.top + p.y, r.width(), r.height()};
  }

  bool operator==(const GrabArea&) const = default;
};
