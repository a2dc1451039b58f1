/*
 * Replays steps on an Xlib region and reads the boxes and extents straight from the structure that
 * Xregion.h exposes. XSubtractRegion takes two regions, so a rectangle to subtract first becomes a
 * region of its own.
 */
#include "xregion_oracle.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xregion.h>
// clang-format on

kvr::RectList xlibRegion(const std::vector<RegionStep>& steps, kvr::Rect& extents) {
  Region acc = XCreateRegion();
  for (const auto& s : steps) {
    // XRectangle has 16-bit fields, so callers must keep edges within a short and widths and
    // heights from being negative.
    XRectangle xr{short(s.rect.left), short(s.rect.top), (unsigned short)(s.rect.right - s.rect.left),
                  (unsigned short)(s.rect.bottom - s.rect.top)};
    if (s.unite) {
      XUnionRectWithRegion(&xr, acc, acc);
    } else {
      Region one = XCreateRegion();
      XUnionRectWithRegion(&xr, one, one);
      XSubtractRegion(acc, one, acc);
      XDestroyRegion(one);
    }
  }
  kvr::RectList out;
  for (long i = 0; i < acc->numRects; ++i) {
    const BOX& b = acc->rects[i];
    out.push_back(kvr::Rect{b.x1, b.y1, b.x2, b.y2});
  }
  extents = kvr::Rect{acc->extents.x1, acc->extents.y1, acc->extents.x2, acc->extents.y2};
  XDestroyRegion(acc);
  return out;
}
