/*
 * Checks DirtyTileMap, which holds one bit per tile, from single bits through runs and merging to
 * the extraction of rectangles. Its rectangles are counted in tiles, right and bottom exclusive.
 * Extraction gives disjoint rectangles and clears the map as it goes, so the random test copies
 * the bits through test() before it extracts.
 */
#include <gtest/gtest.h>

#include <random>

#include "DirtyTileMap.h"

using kvr::Rect;
using kvr::RectList;

namespace {
void setBits(DirtyTileMap& m, std::initializer_list<std::pair<int, int>> bits) {
  for (auto [x, y] : bits) m.setRect(Rect{x, y, x + 1, y + 1});
}
// Counts through test() and not through the iterator, so that it does not depend on the iteration
// being right.
int countBits(const DirtyTileMap& m) {
  int n = 0;
  for (int y = 0; y < m.height(); ++y)
    for (int x = 0; x < m.width(); ++x) n += m.test(x, y);
  return n;
}
}  // namespace

TEST(TileMap, TestSetClearAndIterate) {
  DirtyTileMap m;
  EXPECT_FALSE(m.test(0, 0));  // no storage yet
  m.resize(70, 3);
  // Columns 31 and 32 lie on either side of a 32-bit word edge, and 69 is in the last, partly used
  // word of a row.
  setBits(m, {{0, 0}, {69, 0}, {31, 1}, {32, 1}, {5, 2}});
  EXPECT_FALSE(m.test(-1, 0));
  EXPECT_FALSE(m.test(70, 0));
  EXPECT_FALSE(m.test(0, 3));
  EXPECT_TRUE(m.test(69, 0));
  std::vector<std::pair<int, int>> seen;
  for (auto it = m.begin(); !(it == m.end()); it.advance()) seen.emplace_back(it.x(), it.y());
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {69, 0}, {31, 1}, {32, 1}, {5, 2}}));
  EXPECT_EQ(m.end().x(), 0);
  EXPECT_EQ(m.end().y(), 3);
  // Word-crossing rectangles, clipped to the map.
  m.clearAll();
  m.setRect({-5, -5, 100, 1});
  EXPECT_EQ(countBits(m), 70);
  // Clears columns 30 to 33 across the word edge, which splits the full row into 0 to 30 and 34 to
  // 70. The bottom of 9 is clipped to the map.
  m.clearRect({30, 0, 34, 9});
  EXPECT_EQ(m.runAt(0, 0), (Rect{0, 0, 30, 1}));
  // Column 30 is clear, so the search moves on to the next set bit, 34.
  EXPECT_EQ(m.runAt(30, 0), (Rect{34, 0, 70, 1}));
  EXPECT_EQ(m.runAt(0, 1), Rect{});   // first set bit after (0, 1) is not in row 1
  EXPECT_EQ(m.runAt(-1, 0), Rect{});  // outside
  EXPECT_EQ(m.runAt(0, 3), Rect{});
}

TEST(TileMap, MergeCases) {
  struct Case {
    const char* name;
    // The longest stretch of clear tiles between two runs of a row that merge fills.
    int gap;
    std::initializer_list<Rect> set;
    RectList runs;  // runAt(0, row) for every row after the merge
  };
  // Tiles 3 to 10 are the 8 clear ones in the first case, and 3 to 11 the 9 in the second. Waste
  // is the box around two runs less their own tiles: 5 x 2 less 4 + 5 is 1, and 22 x 2 less 2 + 2
  // is 40.
  const Case cases[] = {
      {"8 clear tiles are filled", 8, {{2, 0, 3, 1}, {11, 0, 12, 1}}, {{2, 0, 12, 1}, {}}},
      {"9 clear tiles stay", 8, {{2, 0, 3, 1}, {12, 0, 13, 1}}, {{2, 0, 3, 1}, {}}},
      {"waste 1 merges rows", 1, {{0, 0, 4, 1}, {0, 1, 5, 2}}, {{0, 0, 5, 1}, {0, 1, 5, 2}}},
      {"waste 40 stays apart", 8, {{0, 0, 2, 1}, {20, 1, 22, 2}}, {{0, 0, 2, 1}, {20, 1, 22, 2}}},
  };
  for (const auto& c : cases) {
    DirtyTileMap m;
    m.resize(40, 2);
    for (const auto& r : c.set) m.setRect(r);
    m.merge(c.gap);
    RectList got{m.runAt(0, 0), m.runAt(0, 1)};
    EXPECT_EQ(got, c.runs) << c.name;
  }
}

TEST(TileMap, ExtractionCases) {
  struct Case {
    const char* name;
    std::initializer_list<Rect> set;
    RectList want;
  };
  // In the L the run below is shorter, and in the next case it starts further left; neither is
  // joined to the run above.
  const Case cases[] = {
      {"3x3 block", {{5, 5, 8, 8}}, {{5, 5, 8, 8}}},
      {"L shape", {{0, 0, 4, 1}, {0, 1, 1, 2}}, {{0, 0, 4, 1}, {0, 1, 1, 2}}},
      {"run below starts further left", {{2, 0, 4, 1}, {1, 1, 4, 2}}, {{2, 0, 4, 1}, {1, 1, 4, 2}}},
      {"reaches the last row", {{3, 8, 5, 10}}, {{3, 8, 5, 10}}},
      {"two columns", {{0, 0, 1, 3}, {9, 0, 10, 3}}, {{0, 0, 1, 3}, {9, 0, 10, 3}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    DirtyTileMap m;
    m.resize(10, 10);
    for (const auto& r : c.set) m.setRect(r);
    EXPECT_EQ(m.extractRects(), c.want) << c.name;
    EXPECT_TRUE(m.begin() == m.end()) << c.name;
  }
}

TEST(TileMap, ResizeKeepsInsideClearsOutsideAndGrowsByHalf) {
  DirtyTileMap m;
  m.resize(40, 10);
  EXPECT_EQ(m.wordsPerRow(), 2);
  EXPECT_EQ(m.rowsAllocated(), 10);
  m.setRect({0, 0, 40, 10});
  // The storage does not shrink, so the bits outside 20 x 5 must be cleared here or the next
  // resize would bring them back.
  m.resize(20, 5);
  EXPECT_EQ(countBits(m), 100);
  m.resize(40, 10);
  EXPECT_EQ(countBits(m), 100);  // the tiles outside came back clear
  EXPECT_TRUE(m.test(19, 4));
  EXPECT_FALSE(m.test(20, 4));
  EXPECT_FALSE(m.test(0, 5));
  m.resize(70, 12);  // 3 words needed, half again of 2 is 3; rows: max(12, 15)
  EXPECT_EQ(m.wordsPerRow(), 3);
  EXPECT_EQ(m.rowsAllocated(), 15);
  EXPECT_TRUE(m.test(19, 4));
  EXPECT_EQ(countBits(m), 100);
  m.resize(10, 2);
  EXPECT_EQ(m.wordsPerRow(), 3);  // never shrinks
  EXPECT_EQ(m.rowsAllocated(), 15);
}

// Random maps: the rectangles are disjoint, cover exactly the set bits, come
// in row-major order of their top-left tiles and leave the map empty.
TEST(TileMap, ExtractionPropertiesOnRandomMaps) {
  std::mt19937 rng(777);
  for (int round = 0; round < 400; ++round) {
    // Widths up to 130 cover rows of one to five words.
    const int w = 1 + int(rng() % 130), h = 1 + int(rng() % 70);
    DirtyTileMap m;
    m.resize(w, h);
    std::vector<char> want(std::size_t(w) * std::size_t(h), 0);
    const int blobs = int(rng() % 40);
    for (int i = 0; i < blobs; ++i) {
      const int x = int(rng() % unsigned(w)), y = int(rng() % unsigned(h));
      // The corner lies inside the map, so clipping cuts what sticks out and leaves at least one
      // tile.
      const Rect r = Rect{x, y, x + 1 + int(rng() % 12), y + 1 + int(rng() % 6)}.clipped(0, 0, w, h);
      m.setRect(r);
    }
    if (round % 2) m.merge(int(rng() % 9));
    // Taken after the merge, which can set more tiles, and before the extraction, which clears
    // them.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) want[std::size_t(y * w + x)] = m.test(x, y);

    const RectList rects = m.extractRects();
    std::vector<char> covered(want.size(), 0);
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const Rect& r = rects[i];
      ASSERT_FALSE(r.isEmpty());
      if (i > 0) {
        const Rect& p = rects[i - 1];
        // The comparison is strict, so two rectangles with the same top-left tile fail as well.
        ASSERT_TRUE(p.top < r.top || (p.top == r.top && p.left < r.left)) << "order, round " << round;
      }
      for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
          // Must come before the lookups below, which would index outside covered.
          ASSERT_TRUE(x >= 0 && x < w && y >= 0 && y < h);
          ASSERT_EQ(covered[std::size_t(y * w + x)], 0) << "overlap at " << x << "," << y << " round " << round;
          covered[std::size_t(y * w + x)] = 1;
        }
    }
    // Overlaps were ruled out above; this finds set tiles that were missed and clear tiles that
    // were covered.
    ASSERT_EQ(covered, want) << "round " << round;
    ASSERT_TRUE(m.begin() == m.end()) << "round " << round;
  }
}
