/*
 * Pins down the arithmetic of the rectangle, area and size types with tables of literal inputs and
 * results. Rect holds four edges, right and bottom exclusive, while GrabArea holds an origin with
 * a width and a height, so some cases convert between the two. Many cases are about emptiness: a
 * clip keeps empty rectangles in place, while a union with a non-empty one ignores them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Geometry.h"

using kvr::Rect;

TEST(Geometry, RectMeasuresAndEmptiness) {
  struct Case {
    Rect r;
    bool empty;
    int w, h;
    std::int64_t area;
  };
  // {5, 5, 5, 9} spans 4 rows by its edges, yet its height is 0 too: an empty rectangle measures 0
  // both ways.
  const Case cases[] = {
      {{0, 0, 0, 0}, true, 0, 0, 0},     {{10, 10, 20, 30}, false, 10, 20, 200},
      {{5, 5, 5, 9}, true, 0, 0, 0},     {{5, 9, 8, 5}, true, 0, 0, 0},
      {{-20, -10, -5, 0}, false, 15, 10, 150},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.isEmpty(), c.empty) << c.r;
    EXPECT_EQ(c.r.width(), c.w) << c.r;
    EXPECT_EQ(c.r.height(), c.h) << c.r;
    EXPECT_EQ(c.r.area(), c.area) << c.r;
  }
}

TEST(Geometry, ClipNeverInverts) {
  struct Case {
    Rect r, edges, want;
  };
  // In the first case left and top rise to 30, and right and bottom follow to 30 instead of
  // stopping at 20. In the fourth, left stays at 50 although the clip ends at 10.
  const Case cases[] = {
      {{10, 10, 20, 20}, {30, 30, 40, 40}, {30, 30, 30, 30}},
      {{10, 10, 20, 20}, {0, 0, 15, 15}, {10, 10, 15, 15}},
      {{-5, -5, 5, 5}, {0, 0, 100, 100}, {0, 0, 5, 5}},
      {{50, 50, 60, 60}, {0, 0, 10, 10}, {50, 50, 50, 50}},
      {{0, 0, 1920, 1080}, {0, 0, 1000, 500}, {0, 0, 1000, 500}},
  };
  for (const auto& c : cases) {
    const Rect got = c.r.clipped(c.edges);
    EXPECT_EQ(got, c.want) << c.r << " to " << c.edges;
    EXPECT_GE(got.right, got.left);
    EXPECT_GE(got.bottom, got.top);
  }
}

TEST(Geometry, UniteAndBoundingBox) {
  struct Case {
    Rect a, b, want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {10, 10, 20, 20}, {10, 10, 20, 20}},
      {{10, 10, 20, 20}, {0, 0, 0, 0}, {10, 10, 20, 20}},
      {{1, 1, 1, 5}, {3, 3, 3, 3}, {1, 1, 1, 5}},  // two empty: the first
      {{0, 0, 10, 10}, {-5, 5, 3, 20}, {-5, 0, 10, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.united(c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(kvr::boundingBox({}), Rect{});
  // The empty rectangle would pull the top to 0 if it counted; the top stays 5, and left 0 comes
  // from the third one.
  EXPECT_EQ(kvr::boundingBox({{5, 5, 6, 6}, {}, {0, 8, 2, 9}}), (Rect{0, 5, 6, 9}));
}

TEST(Geometry, ListTranslateClipAndScale) {
  kvr::RectList list{{0, 0, 10, 10}, {300, 310, 320, 330}, {5, 600, 9, 700}};
  kvr::translate(list, 0, -300);
  kvr::clipTo(list, 100, 300);
  ASSERT_EQ(list.size(), 3u);  // elements that became empty stay
  EXPECT_EQ(list[0], (Rect{0, 0, 10, 0}));
  // After the move this is {300, 10, 320, 30}. Its right edge is cut to 100, then raised to the
  // left edge, so it ends up empty at 300, outside the clip width.
  EXPECT_EQ(list[1], (Rect{300, 10, 300, 30}));
  EXPECT_EQ(list[2], (Rect{5, 300, 9, 300}));
  EXPECT_EQ((Rect{5, 5, 8, 8}).scaled(16, 16), (Rect{80, 80, 128, 128}));
}

TEST(Geometry, GrabAreaUnionAndConversions) {
  struct Case {
    GrabArea a, b, want;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}, {-1280, 0, 3200, 1080}},
      {{5, 5, 0, 100}, {1, 2, 3, 4}, {1, 2, 3, 4}},       // receiver is none
      {{1, 2, 3, 4}, {-50, -50, 0, 10}, {1, 2, 3, 4}},    // width 0: unchanged
      {{1, 2, 3, 4}, {9, 9, 10, 0}, {1, 2, 3, 4}},        // height 0: unchanged
      {{0, 0, 800, 600}, {800, -600, 800, 600}, {0, -600, 1600, 1200}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.united(c.b), c.want);
  const GrabArea m{-1280, 10, 1280, 1024};
  EXPECT_EQ(m.relativeTo(Point{-1280, 0}), (Rect{0, 10, 1280, 1034}));
  EXPECT_EQ(GrabArea::fromRelative(Rect{0, 10, 1280, 1034}, Point{-1280, 0}), m);
  // The height of 4 is lost because the rectangle is empty; only the origin, 5 + 1, is carried
  // over.
  EXPECT_EQ(GrabArea::fromRelative(Rect{5, 5, 5, 9}, Point{1, 1}), (GrabArea{6, 6, 0, 0}));
  EXPECT_TRUE((Size{1920, 1080}).equals(1920, 1080));
  EXPECT_FALSE((Size{1920, 1080}).equals(1080, 1920));
}

TEST(Geometry, RectText) {
  std::ostringstream os;
  os << Rect{-3, 4, 7, 10};
  // The text gives the size and not the far edges: 7 - (-3) is 10 and 10 - 4 is 6.
  EXPECT_EQ(os.str(), "    rect:     x: -3, y: 4, 10x6");
  EXPECT_EQ(kvr::toString(Rect{0, 0, 0, 0}), "    rect:     x: 0, y: 0, 0x0");
}
