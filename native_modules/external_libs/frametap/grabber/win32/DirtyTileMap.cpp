/*
 * Keeps one bit per tile in rows of 32-bit words and turns the set bits into rectangles. setRect
 * marks tiles, merge closes small gaps and joins runs of neighbouring rows, and extractRects takes
 * out stacks of equal runs while clearing them. The iterator and runAt both search through
 * findFrom. Storage may be larger than width_ x height_, but no bit outside that area may be set,
 * because findFrom reads the last used word of a row whole.
 */
#include "DirtyTileMap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Region.h"

namespace {
// Limit of the half-again growth of the allocated rows.
constexpr std::int32_t kRowGrowthCap = 256;
}  // namespace

DirtyTileMap::Iterator::Iterator(const DirtyTileMap* map, std::int32_t x, std::int32_t y) : map_(map), x_(x), y_(y) {
  if (y_ >= map_->height_ || y_ < 0) {
    x_ = 0;
    y_ = map_->height_;
    return;
  }
  // findFrom moves x_ and y_ to the next set bit through its reference parameters.
  if (!map_->test(x_, y_) && !map_->findFrom(x_, y_)) {
    x_ = 0;
    y_ = map_->height_;
  }
}

void DirtyTileMap::Iterator::advance() {
  if (y_ >= map_->height_) return;
  std::int32_t x = x_ + 1, y = y_;
  if (map_->findFrom(x, y)) {
    x_ = x;
    y_ = y;
  } else {
    x_ = 0;
    y_ = map_->height_;
  }
}

DirtyTileMap::~DirtyTileMap() { delete[] words_; }

bool DirtyTileMap::test(std::int32_t x, std::int32_t y) const {
  // The unsigned casts turn negative coordinates into large values, so one comparison covers both
  // ends.
  if (std::uint32_t(x) >= std::uint32_t(width_) || std::uint32_t(y) >= std::uint32_t(height_)) return false;
  return (row(y)[x / 32] >> (x % 32)) & 1u;
}

bool DirtyTileMap::findFrom(std::int32_t& x, std::int32_t& y) const {
  if (x < 0) x = 0;
  const std::int32_t usedWords = (width_ + 31) / 32;
  for (; y < height_; ++y, x = 0) {
    if (x >= width_) continue;
    const std::uint32_t* r = row(y);
    std::int32_t w = x / 32;
    // Drops the bits before x: for x = 35, w is 1 and the lowest 3 bits are masked off.
    std::uint32_t bits = r[w] & (~0u << (x % 32));
    for (;;) {
      if (bits != 0) {
        x = w * 32 + std::countr_zero(bits);
        return true;
      }
      if (++w >= usedWords) break;
      bits = r[w];
    }
  }
  return false;
}

void DirtyTileMap::changeRect(const kvr::Rect& rect, bool set) {
  const kvr::Rect r = rect.clipped(0, 0, width_, height_);
  if (r.isEmpty()) return;
  for (std::int32_t y = r.top; y < r.bottom; ++y) {
    std::uint32_t* words = row(y);
    for (std::int32_t x = r.left; x < r.right;) {
      const std::int32_t stop = std::min((x / 32 + 1) * 32, r.right);
      const std::int32_t n = stop - x;
      // Shifting a 32-bit value by 32 is undefined, hence the full-word case. Columns 30 to 69
      // take three masks, of 2, 32 and 6 bits.
      const std::uint32_t mask = (n == 32 ? ~0u : ((1u << n) - 1u)) << (x % 32);
      if (set)
        words[x / 32] |= mask;
      else
        words[x / 32] &= ~mask;
      x = stop;
    }
  }
}

void DirtyTileMap::setRect(const kvr::Rect& r) { changeRect(r, true); }
void DirtyTileMap::clearRect(const kvr::Rect& r) { changeRect(r, false); }

void DirtyTileMap::clearRegion(const Region& region) {
  kvr::RectList rects;
  region.getRects(rects);
  for (const auto& r : rects) clearRect(r);
}

void DirtyTileMap::clearAll() {
  if (words_ != nullptr)
    std::memset(words_, 0, sizeof(std::uint32_t) * std::size_t(rowsAllocated_) * std::size_t(wordsPerRow_));
}

void DirtyTileMap::resize(std::int32_t width, std::int32_t height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  std::int32_t words = wordsPerRow_;
  std::int32_t rows = rowsAllocated_;
  // Growth takes the larger of the need and half again, the latter capped at 16 extra words: from
  // 4 words, a need of 5 gives 6.
  if (std::int64_t(words) * 32 < width)
    words = std::max((width + 31) / 32, std::min(3 * wordsPerRow_ / 2, wordsPerRow_ + 16));
  if (rows < height) rows = std::max(height, std::min(3 * rowsAllocated_ / 2, rowsAllocated_ + kRowGrowthCap));
  if (words != wordsPerRow_ || rows != rowsAllocated_) {
    auto* grown = new std::uint32_t[std::size_t(rows) * std::size_t(words)]();
    for (std::int32_t y = 0; y < rowsAllocated_; ++y)
      std::memcpy(grown + std::size_t(y) * std::size_t(words), row(y), sizeof(std::uint32_t) * std::size_t(wordsPerRow_));
    delete[] words_;
    words_ = grown;
    wordsPerRow_ = words;
    rowsAllocated_ = rows;
  }
  // Bits of the old area outside the new one must not come back when it grows again.
  Region outside(kvr::Rect{0, 0, width_, height_});
  outside.subtract(kvr::Rect{0, 0, width, height});
  // This must come before the new size is stored, because clearRect clips to the current one.
  clearRegion(outside);
  width_ = width;
  height_ = height;
}

kvr::Rect DirtyTileMap::runAt(std::int32_t x, std::int32_t y) const {
  if (std::uint32_t(x) >= std::uint32_t(width_) || std::uint32_t(y) >= std::uint32_t(height_)) return {};
  std::int32_t fx = x, fy = y;
  if (!findFrom(fx, fy) || fy != y) return {};
  std::int32_t end = fx + 1;
  while (end < width_ && test(end, y)) ++end;
  return kvr::Rect{fx, y, end, y + 1};
}

void DirtyTileMap::gapFill(std::int32_t gap) {
  Iterator it = begin();
  const Iterator last = end();
  if (it == last) return;
  std::int32_t px = it.x(), py = it.y();
  for (it.advance(); !(it == last); it.advance()) {
    // With gap 2, bits at columns 2 and 5 are joined, as 5 <= 2 + 2 + 1. The filled bits lie
    // behind the iterator and are not visited.
    if (it.y() == py && it.x() <= px + gap + 1) setRect(kvr::Rect{px, py, it.x() + 1, py + 1});
    px = it.x();
    py = it.y();
  }
}

void DirtyTileMap::rowMerge(std::int32_t threshold) {
  for (std::int32_t i = 0; i + 1 < height_; ++i) {
    kvr::Rect p = runAt(0, i);
    kvr::Rect q = runAt(0, i + 1);
    while (!p.isEmpty() && !q.isEmpty()) {
      const kvr::Rect u = p.united(q);
      // Counts the tiles of the bounding box that neither run covers: columns 0-3 above columns
      // 2-5 give 12 - 4 - 4 = 4.
      const std::int64_t waste = u.area() - p.area() - q.area();
      if (waste <= threshold) {
        setRect(u);
        p.left = q.left = u.left;
        p.right = q.right = u.right;
      }
      // The run starting further left moves on. After a join both starts are equal, so q moves and
      // is measured against the widened p.
      if (p.left < q.left)
        p = runAt(p.right, p.top);
      else
        q = runAt(q.right, q.top);
    }
  }
}

void DirtyTileMap::merge(std::int32_t gap) {
  gapFill(gap);
  rowMerge(2 * gap);
}

kvr::Rect DirtyTileMap::stackAt(std::int32_t x, std::int32_t y) const {
  const Iterator it(this, x, y);
  kvr::Rect r = runAt(it.x(), it.y());
  if (r.isEmpty() || r.bottom >= height_) return r;
  while (r.bottom < height_) {
    const kvr::Rect next = runAt(r.left, r.bottom);
    // An all-zero result also ends the stack, since r.bottom is at least 1 here.
    if (next.top != r.bottom || next.left != r.left || next.right != r.right) break;
    if (r.left > 0 && test(r.left - 1, r.bottom)) break;  // that row's run starts further left
    ++r.bottom;
  }
  return r;
}

kvr::RectList DirtyTileMap::extractRects() {
  kvr::RectList list;
  list.reserve(8);
  // Each stack is cleared before the next search, which keeps the rectangles disjoint. The search
  // can resume to the right of the stack in its top row, as no set bit is left before that point.
  for (kvr::Rect r = stackAt(0, 0); !r.isEmpty(); r = stackAt(r.right, r.top)) {
    list.push_back(r);
    clearRect(r);
  }
  return list;
}
