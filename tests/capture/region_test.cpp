/*
 * Checks the unions and subtractions of Region against literal box lists, and against libX11 on
 * random steps. A region lists its boxes in bands from top to bottom: boxes of one band share top
 * and bottom and run from left to right. One area therefore has one list, and the tests can
 * compare lists exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Region.h"
#include "xregion_oracle.h"

using kvr::Rect;
using kvr::RectList;

namespace {
RectList rectsOf(const Region& r) {
  RectList out{{1, 2, 3, 4}};  // getRects must empty the list first
  r.getRects(out);
  return out;
}
Rect extentsOf(const Region& r) {
  const auto& e = r.record().extents;
  return Rect{e.x1, e.y1, e.x2, e.y2};
}
}  // namespace

TEST(CaptureRegion, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<RegionStep> steps;
    RectList want;
  };
  // The hole leaves three bands: full width from 0 to 25, two boxes beside it from 25 to 75, and
  // full width again from 75 to 100.
  const Case cases[] = {
      {"touching boxes join", {{true, {0, 0, 10, 10}}, {true, {10, 0, 20, 10}}}, {{0, 0, 20, 10}}},
      {"adjacent bands coalesce", {{true, {0, 0, 10, 10}}, {true, {0, 10, 10, 20}}}, {{0, 0, 10, 20}}},
      {"hole in the middle",
       {{true, {0, 0, 100, 100}}, {false, {25, 25, 75, 75}}},
       {{0, 0, 100, 25}, {0, 25, 25, 75}, {75, 25, 100, 75}, {0, 75, 100, 100}}},
      {"subtract what does not overlap", {{true, {0, 0, 10, 10}}, {false, {20, 20, 30, 30}}}, {{0, 0, 10, 10}}},
      {"width 0 adds nothing", {{true, {0, 0, 10, 10}}, {true, {50, 0, 50, 10}}}, {{0, 0, 10, 10}}},
      {"inverted adds nothing", {{true, {0, 0, 10, 10}}, {true, {60, 0, 50, 10}}}, {{0, 0, 10, 10}}},
      {"contained one", {{true, {0, 0, 10, 10}}, {true, {2, 2, 5, 5}}}, {{0, 0, 10, 10}}},
      {"containing one", {{true, {2, 2, 5, 5}}, {true, {0, 0, 10, 10}}}, {{0, 0, 10, 10}}},
      {"beyond 16 bits", {{true, {40000, 70000, 40010, 70010}}}, {{40000, 70000, 40010, 70010}}},
  };
  for (const auto& c : cases) {
    Region r;
    for (const auto& s : c.steps) s.unite ? r.unionRect(s.rect) : r.subtract(s.rect);
    EXPECT_EQ(rectsOf(r), c.want) << c.name;
  }
  Region hole(Rect{0, 0, 100, 100});
  hole.subtract({25, 25, 75, 75});
  const auto& b = hole.record().boxes[0];
  EXPECT_EQ(b.x1, 0);  // box field order x1, x2, y1, y2
  EXPECT_EQ(b.x2, 100);
  EXPECT_EQ(b.y1, 0);
  EXPECT_EQ(b.y2, 25);
}

TEST(CaptureRegion, ConstructionCopyAndExtents) {
  // The smallest int is written as a difference because 2147483648 does not fit an int. The
  // constructor raises that edge by one.
  Region big(Rect{-2147483647 - 1, 0, 10, 10});
  EXPECT_EQ(big.record().boxes[0].x1, -2147483647);
  EXPECT_EQ(extentsOf(big), (Rect{-2147483647, 0, 10, 10}));
  Region empty(Rect{5, 5, 5, 9});
  EXPECT_TRUE(empty.isEmpty());
  // Even an empty region keeps room for at least one box.
  EXPECT_GE(empty.record().size, 1);
  RectList none;
  EXPECT_FALSE(empty.getRects(none));

  Region a(Rect{0, 0, 10, 10});
  a.unionRect({20, 0, 30, 5});
  Region copy(a);
  a.subtract({0, 0, 100, 100});
  // The copy has boxes of its own, so the subtraction empties only a. The first box was split at y
  // = 5, where the second one ends, since a band has a single height.
  EXPECT_EQ(rectsOf(copy), (RectList{{0, 0, 10, 5}, {20, 0, 30, 5}, {0, 5, 10, 10}}));
  EXPECT_EQ(extentsOf(copy), (Rect{0, 0, 30, 10}));
  // Nothing left: the extents are all zero, not those of boxes that are gone.
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(extentsOf(a), Rect{});
  // The extents must start afresh from the new box; a union with the zero extents would stretch
  // them to 0, 0.
  a.unionRect({3, 3, 4, 4});
  EXPECT_EQ(extentsOf(a), (Rect{3, 3, 4, 4}));
}

// Random unions and subtractions give exactly libX11's boxes after every step.
TEST(CaptureRegion, MatchesXlibBoxForBox) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    // Small spans make many touching edges; the widest stays inside Xlib's 16 bits.
    const int span = round % 3 == 0 ? 40 : round % 3 == 1 ? 2000 : 30000;
    // 30000 + 2700 is 32700, still below the 32767 that a short can hold. A length of 0 can occur,
    // so empty rectangles are tried too.
    std::uniform_int_distribution<int> pos(-span, span), len(0, std::min(span / 2, 2700));
    std::vector<RegionStep> steps;
    Region r;
    const int n = 1 + round % 25;
    for (int i = 0; i < n; ++i) {
      const int x = pos(rng), y = pos(rng);
      // About two steps in three unite. The braces evaluate left to right, so the draws have a
      // fixed order.
      RegionStep s{rng() % 3 != 0, Rect{x, y, x + len(rng), y + len(rng)}};
      steps.push_back(s);
      s.unite ? r.unionRect(s.rect) : r.subtract(s.rect);
      Rect xext;
      // Replays the whole history from an empty region, so the expected boxes never build on a
      // result of the code under test.
      const RectList want = xlibRegion(steps, xext);
      ASSERT_EQ(rectsOf(r), want) << "round " << round << " step " << i;
      ASSERT_EQ(extentsOf(r), xext) << "round " << round << " step " << i;
    }
  }
}
