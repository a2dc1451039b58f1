// A set of pixels held as y-x banded rectangles (the classic X11 region
// layout), with union and subtraction. Boxes are 32-bit.
#pragma once
#include <cstdint>

#include "Geometry.h"

struct RegionBox {
  std::int32_t x1 = 0;
  std::int32_t x2 = 0;
  std::int32_t y1 = 0;
  std::int32_t y2 = 0;
};

// Boxes sorted by y1 then x1; the boxes of a band share y1/y2 and neither
// touch nor overlap; bands do not overlap; vertically adjacent bands with the
// same x spans are coalesced. An empty record has count 0 and owns >= 1 box.
struct RegionRecord {
  std::int32_t size = 0;
  std::int32_t count = 0;
  RegionBox* boxes = nullptr;
  RegionBox extents;
};

class Region {
 public:
  Region();
  explicit Region(const kvr::Rect& r);
  Region(const Region& other);
  Region& operator=(const Region& other);
  ~Region();

  void unionRect(const kvr::Rect& r);
  void subtract(const kvr::Rect& r);
  // Empties `out`, then appends every box band by band, left to right.
  bool getRects(kvr::RectList& out) const;

  const RegionRecord& record() const { return *rec_; }
  bool isEmpty() const { return rec_->count == 0; }

 private:
  RegionRecord* rec_;
};
