// Union and subtraction by a sweep over the bands of both operands, with band
// coalescing, as in the X Window System's region code.
#include "Region.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using Box = RegionBox;
using Rec = RegionRecord;

constexpr std::int32_t kMin = -0x7FFFFFFF;
constexpr std::int32_t kMax = 0x7FFFFFFF;

Rec* newRecord() {
  auto* r = new Rec;
  r->boxes = static_cast<Box*>(std::malloc(sizeof(Box)));
  r->size = r->boxes != nullptr ? 1 : 0;
  return r;
}

void freeRecord(Rec* r) {
  if (r == nullptr) return;
  std::free(r->boxes);
  delete r;
}

void makeEmpty(Rec* r) {
  r->count = 0;
  r->extents = Box{};
}

// Makes room for one more box; false when memory ran out (the region is then empty).
bool reserveOne(Rec* r) {
  if (r->count < r->size - 1 && r->boxes != nullptr) return true;
  const std::int32_t newSize = std::max(2 * r->size, 2);
  auto* grown = static_cast<Box*>(std::realloc(r->boxes, sizeof(Box) * std::size_t(newSize)));
  if (grown == nullptr) {
    makeEmpty(r);
    return false;
  }
  r->boxes = grown;
  r->size = newSize;
  return true;
}

void append(Rec* r, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
  if (!reserveOne(r)) return;
  r->boxes[r->count++] = Box{x1, x2, y1, y2};
}

void copyRecord(Rec* dst, const Rec* src) {
  if (dst == src) return;
  if (dst->size < src->count || dst->boxes == nullptr) {
    auto* grown = static_cast<Box*>(std::realloc(dst->boxes, sizeof(Box) * std::size_t(std::max(src->count, 1))));
    if (grown == nullptr) {
      makeEmpty(dst);
      return;
    }
    dst->boxes = grown;
    dst->size = std::max(src->count, 1);
  }
  dst->count = src->count;
  dst->extents = src->extents;
  if (src->count > 0) std::memcpy(dst->boxes, src->boxes, sizeof(Box) * std::size_t(src->count));
}

// Joins the band starting at curStart with the one at prevStart when they
// touch vertically and have the same x spans; returns where the next band to
// coalesce with starts.
std::int32_t coalesce(Rec* r, std::int32_t prevStart, std::int32_t curStart) {
  Box* end = r->boxes + r->count;
  Box* prev = r->boxes + prevStart;
  std::int32_t prevCount = curStart - prevStart;
  Box* cur = r->boxes + curStart;
  const std::int32_t bandY1 = cur->y1;
  std::int32_t curCount = 0;
  for (; cur != end && cur->y1 == bandY1; ++curCount) ++cur;
  if (cur != end) {
    // Several bands were added: the next coalescing starts at the last one.
    Box* last = end - 1;
    const std::int32_t lastY1 = last->y1;
    while (last[-1].y1 == lastY1) --last;
    curStart = std::int32_t(last - r->boxes);
  }
  if (curCount == prevCount && curCount != 0) {
    cur -= curCount;
    if (prev->y2 == cur->y1) {
      for (std::int32_t i = 0; i < prevCount; ++i)
        if (prev[i].x1 != cur[i].x1 || prev[i].x2 != cur[i].x2) return curStart;
      for (std::int32_t i = 0; i < curCount; ++i) prev[i].y2 = cur[i].y2;
      r->count -= curCount;
      Box* from = cur + curCount;
      if (from == end) {
        curStart = prevStart;
      } else {
        std::memmove(cur, from, sizeof(Box) * std::size_t(end - from));
      }
    }
  }
  return curStart;
}

using OverlapFn = void (*)(Rec*, const Box*, const Box*, const Box*, const Box*, std::int32_t, std::int32_t);
using NonOverlapFn = void (*)(Rec*, const Box*, const Box*, std::int32_t, std::int32_t);

// Appends the boxes of one band over [y1, y2).
void copyBand(Rec* r, const Box* b, const Box* end, std::int32_t y1, std::int32_t y2) {
  for (; b != end; ++b) append(r, b->x1, y1, b->x2, y2);
}

void unionOverlap(Rec* r, const Box* b1, const Box* e1, const Box* b2, const Box* e2, std::int32_t y1,
                  std::int32_t y2) {
  auto merge = [&](const Box*& b) {
    if (r->count != 0) {
      Box& last = r->boxes[r->count - 1];
      if (last.y1 == y1 && last.y2 == y2 && last.x2 >= b->x1) {
        last.x2 = std::max(last.x2, b->x2);
        ++b;
        return;
      }
    }
    append(r, b->x1, y1, b->x2, y2);
    ++b;
  };
  while (b1 != e1 && b2 != e2) {
    if (b1->x1 < b2->x1)
      merge(b1);
    else
      merge(b2);
  }
  while (b1 != e1) merge(b1);
  while (b2 != e2) merge(b2);
}

void subtractOverlap(Rec* r, const Box* b1, const Box* e1, const Box* b2, const Box* e2, std::int32_t y1,
                     std::int32_t y2) {
  std::int32_t x1 = b1->x1;
  while (b1 != e1 && b2 != e2) {
    if (b2->x2 <= x1) {
      ++b2;  // subtrahend entirely left of what is left of the minuend
    } else if (b2->x1 <= x1) {
      x1 = b2->x2;  // subtrahend covers the minuend's left edge
      if (x1 >= b1->x2) {
        if (++b1 != e1) x1 = b1->x1;
      } else {
        ++b2;
      }
    } else if (b2->x1 < b1->x2) {
      append(r, x1, y1, b2->x1, y2);  // the part left of the subtrahend stays
      x1 = b2->x2;
      if (x1 >= b1->x2) {
        if (++b1 != e1) x1 = b1->x1;
      } else {
        ++b2;
      }
    } else {
      if (b1->x2 > x1) append(r, x1, y1, b1->x2, y2);
      if (++b1 != e1) x1 = b1->x1;
    }
  }
  while (b1 != e1) {
    append(r, x1, y1, b1->x2, y2);
    if (++b1 != e1) x1 = b1->x1;
  }
}

const Box* bandEnd(const Box* b, const Box* end) {
  const Box* e = b;
  while (e != end && e->y1 == b->y1) ++e;
  return e;
}

// The sweep over both regions' bands into `out` (which may be r1 or r2).
void regionOp(Rec* out, const Rec* r1, const Rec* r2, OverlapFn overlap, NonOverlapFn nonOverlap1,
              NonOverlapFn nonOverlap2) {
  const std::int32_t newSize = std::max(std::max(r1->count, r2->count) * 2, 1);
  auto* boxes = static_cast<Box*>(std::malloc(sizeof(Box) * std::size_t(newSize)));
  if (boxes == nullptr) {
    makeEmpty(out);
    return;
  }
  Rec result;
  result.boxes = boxes;
  result.size = newSize;

  const Box* b1 = r1->boxes;
  const Box* end1 = b1 + r1->count;
  const Box* b2 = r2->boxes;
  const Box* end2 = b2 + r2->count;
  std::int32_t ybot = std::min(r1->extents.y1, r2->extents.y1);
  std::int32_t prevBand = 0;
  std::int32_t ytop = 0;
  do {
    std::int32_t curBand = result.count;
    const Box* e1 = bandEnd(b1, end1);
    const Box* e2 = bandEnd(b2, end2);
    // The part of a band that the other region does not reach in y.
    if (b1->y1 < b2->y1) {
      const std::int32_t top = std::max(b1->y1, ybot), bot = std::min(b1->y2, b2->y1);
      if (top != bot && nonOverlap1 != nullptr) nonOverlap1(&result, b1, e1, top, bot);
      ytop = b2->y1;
    } else if (b2->y1 < b1->y1) {
      const std::int32_t top = std::max(b2->y1, ybot), bot = std::min(b2->y2, b1->y1);
      if (top != bot && nonOverlap2 != nullptr) nonOverlap2(&result, b2, e2, top, bot);
      ytop = b1->y1;
    } else {
      ytop = b1->y1;
    }
    if (result.count != curBand) prevBand = coalesce(&result, prevBand, curBand);
    // The part where both have a band.
    ybot = std::min(b1->y2, b2->y2);
    curBand = result.count;
    if (ybot > ytop) overlap(&result, b1, e1, b2, e2, ytop, ybot);
    if (result.count != curBand) prevBand = coalesce(&result, prevBand, curBand);
    if (b1->y2 == ybot) b1 = e1;
    if (b2->y2 == ybot) b2 = e2;
  } while (b1 != end1 && b2 != end2);

  // What is left of one region overlaps nothing.
  const std::int32_t curBand = result.count;
  if (b1 != end1) {
    if (nonOverlap1 != nullptr)
      while (b1 != end1) {
        const Box* e1 = bandEnd(b1, end1);
        nonOverlap1(&result, b1, e1, std::max(b1->y1, ybot), b1->y2);
        b1 = e1;
      }
  } else if (b2 != end2 && nonOverlap2 != nullptr) {
    while (b2 != end2) {
      const Box* e2 = bandEnd(b2, end2);
      nonOverlap2(&result, b2, e2, std::max(b2->y1, ybot), b2->y2);
      b2 = e2;
    }
  }
  if (result.count != curBand) coalesce(&result, prevBand, curBand);

  // Trim an array used by fewer than half its boxes.
  if (result.count < (result.size >> 1)) {
    const std::int32_t keep = std::max(result.count, 1);
    if (auto* shrunk = static_cast<Box*>(std::realloc(result.boxes, sizeof(Box) * std::size_t(keep)))) {
      result.boxes = shrunk;
      result.size = keep;
    }
  }
  std::free(out->boxes);
  out->boxes = result.boxes;
  out->size = result.size;
  out->count = result.count;
}

void setExtents(Rec* r) {
  if (r->count == 0) {
    r->extents = Box{};  // nothing left: all zero
    return;
  }
  Box e{r->boxes[0].x1, r->boxes[r->count - 1].x2, r->boxes[0].y1, r->boxes[r->count - 1].y2};
  for (std::int32_t i = 0; i < r->count; ++i) {
    e.x1 = std::min(e.x1, r->boxes[i].x1);
    e.x2 = std::max(e.x2, r->boxes[i].x2);
  }
  r->extents = e;
}

bool contains(const Box& outer, const Box& inner) {
  return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 && outer.y2 >= inner.y2;
}

void unite(const Rec* a, const Rec* b, Rec* out) {
  if (a == b || a->count == 0) {
    copyRecord(out, b);
    return;
  }
  if (b->count == 0 || (a->count == 1 && contains(a->extents, b->extents))) {
    copyRecord(out, a);
    return;
  }
  if (b->count == 1 && contains(b->extents, a->extents)) {
    copyRecord(out, b);
    return;
  }
  const Box ea = a->extents, eb = b->extents;
  regionOp(out, a, b, unionOverlap, copyBand, copyBand);
  if (out->count == 0) {
    out->extents = Box{};
    return;
  }
  out->extents = Box{std::min(ea.x1, eb.x1), std::max(ea.x2, eb.x2), std::min(ea.y1, eb.y1), std::max(ea.y2, eb.y2)};
}

void subtractFrom(const Rec* m, const Rec* s, Rec* out) {
  const Box& a = m->extents;
  const Box& b = s->extents;
  if (m->count == 0 || s->count == 0 || !(b.x1 < a.x2 && a.x1 < b.x2 && b.y1 < a.y2 && a.y1 < b.y2)) {
    copyRecord(out, m);
    return;
  }
  regionOp(out, m, s, subtractOverlap, copyBand, nullptr);
  setExtents(out);
}

// The one-box record of a rectangle, its edges limited to +-0x7FFFFFFF.
void setToRect(Rec* r, const kvr::Rect& rect) {
  makeEmpty(r);
  if (rect.isEmpty() || r->boxes == nullptr) return;
  const Box b{std::max(rect.left, kMin), std::min(rect.right, kMax), std::max(rect.top, kMin),
              std::min(rect.bottom, kMax)};
  r->boxes[0] = b;
  r->count = 1;
  r->extents = b;
}

}  // namespace

Region::Region() : rec_(newRecord()) {}

Region::Region(const kvr::Rect& r) : rec_(newRecord()) { setToRect(rec_, r); }

Region::Region(const Region& other) : rec_(newRecord()) { copyRecord(rec_, other.rec_); }

Region& Region::operator=(const Region& other) {
  copyRecord(rec_, other.rec_);
  return *this;
}

Region::~Region() { freeRecord(rec_); }

void Region::unionRect(const kvr::Rect& r) {
  // Edges are taken as 32-bit values, so rectangles beyond the 16-bit range
  // are added as given rather than wrapped.
  if (r.isEmpty()) return;
  Region one(r);
  unite(one.rec_, rec_, rec_);
}

void Region::subtract(const kvr::Rect& r) {
  if (r.isEmpty()) return;
  Region other(r);
  subtractFrom(rec_, other.rec_, rec_);
}

bool Region::getRects(kvr::RectList& out) const {
  out.clear();
  for (std::int32_t i = 0; i < rec_->count; ++i) {
    const Box& b = rec_->boxes[i];
    out.push_back(kvr::Rect{b.x1, b.y1, b.x2, b.y2});
  }
  return !out.empty();
}
