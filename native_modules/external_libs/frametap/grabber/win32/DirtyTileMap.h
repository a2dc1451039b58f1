// One bit per 16 x 16-pixel tile of the capture area. All coordinates here
// are tile columns and rows.
#pragma once
#include <cstdint>

#include "Geometry.h"

class Region;

class DirtyTileMap {
 public:
  // Stands on a set bit, or at the end position (0, height); visits bits in
  // row-major order.
  class Iterator {
   public:
    Iterator(const DirtyTileMap* map, std::int32_t x, std::int32_t y);
    void advance();
    std::int32_t x() const { return x_; }
    std::int32_t y() const { return y_; }
    bool operator==(const Iterator& o) const { return map_ == o.map_ && x_ == o.x_ && y_ == o.y_; }

   private:
    const DirtyTileMap* map_;
    std::int32_t x_;
    std::int32_t y_;
  };

  DirtyTileMap() = default;
  ~DirtyTileMap();
  DirtyTileMap(const DirtyTileMap&) = delete;
  DirtyTileMap& operator=(const DirtyTileMap&) = delete;

  bool test(std::int32_t x, std::int32_t y) const;
  void setRect(const kvr::Rect& r);
  void clearRect(const kvr::Rect& r);
  void clearRegion(const Region& region);
  void clearAll();
  // Keeps the bits inside both the old and the new size; storage never shrinks.
  void resize(std::int32_t width, std::int32_t height);

  Iterator begin() const { return Iterator(this, 0, 0); }
  Iterator end() const { return Iterator(this, 0, height_); }

  // The run of set bits that starts at the first set bit at or after (x, y),
  // when that bit lies in row y; otherwise the all-zero rectangle.
  kvr::Rect runAt(std::int32_t x, std::int32_t y) const;
  // Gap fill with `gap`, then row merge with threshold 2 x gap.
  void merge(std::int32_t gap);
  // Disjoint rectangles covering exactly the set bits; leaves the map empty.
  kvr::RectList extractRects();

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t wordsPerRow() const { return wordsPerRow_; }
  std::int32_t rowsAllocated() const { return rowsAllocated_; }

 private:
  // The first set bit at or after (x, y) in row-major order; false at the end.
  bool findFrom(std::int32_t& x, std::int32_t& y) const;
  void changeRect(const kvr::Rect& r, bool set);
  void gapFill(std::int32_t gap);
  void rowMerge(std::int32_t threshold);
  kvr::Rect stackAt(std::int32_t x, std::int32_t y) const;
  std::uint32_t* row(std::int32_t y) const { return words_ + std::size_t(y) * std::size_t(wordsPerRow_); }

  std::uint32_t* words_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t wordsPerRow_ = 0;
  std::int32_t rowsAllocated_ = 0;
};
