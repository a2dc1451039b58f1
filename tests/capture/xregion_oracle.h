// libX11's own region code as the reference for Region (kept in its own file:
// the X headers define names of their own, Region among them).
#pragma once
#include <vector>

#include "Geometry.h"

struct RegionStep {
  bool unite;  // false: subtract
  kvr::Rect rect;
};

// Runs the steps from an empty region with XUnionRectWithRegion and
// XSubtractRegion; gives the boxes as {x1, y1, x2, y2} in box order and the extents.
kvr::RectList xlibRegion(const std::vector<RegionStep>& steps, kvr::Rect& extents);
