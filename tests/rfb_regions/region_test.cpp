/*
 * Checks the region library against values worked out without it. snapshot() turns the linked
 * chains of a region into plain bands while testing their links, and the fixed cases compare those
 * bands with lists written by hand. The random cases repeat each operation on a Bitmap, whose
 * canonical() form the region must match in bands, counts, bounds and iteration order, not just in
 * covered pixels. Other cases cover clipping, null chains with their log lines, and freeing on
 * another thread. Regions are held in Rgn, so a test that stops early still frees them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rfbregion.h"
#include "spine_support.h"

// Found by argument-dependent lookup, so it lives beside sraBox.
bool operator==(const sraBox& a, const sraBox& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

namespace {

struct RgnDeleter {
  void operator()(sraRgn* r) const { sraRgnFree(r); }
};
using Rgn = std::unique_ptr<sraRgn, RgnDeleter>;

Rgn rect(int x1, int y1, int x2, int y2) { return Rgn(sraRgnNewRect(x1, y1, x2, y2)); }

std::string str(const sraBox& b) {
  return "{" + std::to_string(b.x1) + "," + std::to_string(b.y1) + "," + std::to_string(b.x2) + "," +
         std::to_string(b.y2) + "}";
}

// The representation of a region as plain values: bands with their x spans.
struct Band {
  // Half-open ranges in both directions, with spans running left to right. Equality is member by
  // member, so one band of 0 to 20 and two bands of 0 to 10 and 10 to 20 differ although they
  // cover the same pixels.
  int y1, y2;
  std::vector<std::pair<int, int>> spans;
  bool operator==(const Band&) const = default;
};

std::string str(const std::vector<Band>& bands) {
  std::string s;
  for (const Band& b : bands) {
    s += "[" + std::to_string(b.y1) + "," + std::to_string(b.y2) + "):";
    for (auto [x1, x2] : b.spans) s += " [" + std::to_string(x1) + "," + std::to_string(x2) + ")";
    s += "\n";
  }
  return s;
}

// Checks the links and sentinels of one chain level; returns its spans.
std::vector<const sraSpanNode*> checkedSpans(const sraSpanChain* chain, bool expectSub) {
  std::vector<const sraSpanNode*> out;
  // front and back are sentinels inside the chain, not spans. In an empty chain front.next is
  // &back, the loop does not run, and back.prev has to be &front.
  EXPECT_EQ(chain->front.prev, nullptr);
  EXPECT_EQ(chain->back.next, nullptr);
  const sraSpanNode* prev = &chain->front;
  for (const sraSpanNode* s = chain->front.next; s != &chain->back; s = s->next) {
    EXPECT_EQ(s->prev, prev) << "broken back link";
    EXPECT_EQ(s->subspan != nullptr, expectSub);
    out.push_back(s);
    prev = s;
    // A chain whose links form a ring would not reach back; the limit turns a hang into a failure.
    if (out.size() > 100000) {
      ADD_FAILURE() << "chain does not end";
      break;
    }
  }
  EXPECT_EQ(chain->back.prev, prev);
  return out;
}

std::vector<Band> snapshot(const sraRgn* r) {
  std::vector<Band> bands;
  for (const sraSpanNode* b : checkedSpans(r, true)) {
    Band band{b->start, b->end, {}};
    for (const sraSpanNode* x : checkedSpans(b->subspan, false)) band.spans.emplace_back(x->start, x->end);
    bands.push_back(band);
  }
  return bands;
}

// A plain bitmap over a fixed window of the plane, the reference for every
// region operation.
class Bitmap {
 public:
  // The window is 128 x 128 cells. The random rects reach at most 48 + 16 = 64 and shifts are
  // tested with shiftFits() first, so a model does not lose cells at the border.
  static constexpr int kLo = -32, kHi = 96, kSize = kHi - kLo;

  // Clamps to the window. For a rect with equal or inverted edges the loops set nothing, which
  // matches the empty region the library makes of it.
  void fill(int x1, int y1, int x2, int y2, bool on) {
    for (int y = std::max(y1, kLo); y < std::min(y2, kHi); ++y)
      for (int x = std::max(x1, kLo); x < std::min(x2, kHi); ++x) at(x, y) = on;
  }
  // Cells are stored row by row from the lowest coordinates: (0, 0) is at 32 * 128 + 32 = 4128.
  // The index is not checked, so both coordinates must be in the window.
  bool get(int x, int y) const { return bits_[(y - kLo) * kSize + (x - kLo)]; }
  bool empty() const { return std::none_of(bits_.begin(), bits_.end(), [](char c) { return c != 0; }); }

  Bitmap combined(const Bitmap& o, char (*op)(char, char)) const {
    Bitmap r;
    for (size_t i = 0; i < bits_.size(); ++i) r.bits_[i] = op(bits_[i], o.bits_[i]);
    return r;
  }
  // Needs shiftFits() to hold for the same offsets, because at() does not check its index.
  Bitmap shifted(int dx, int dy) const {
    Bitmap r;
    for (int y = kLo; y < kHi; ++y)
      for (int x = kLo; x < kHi; ++x)
        if (get(x, y)) r.at(x + dx, y + dy) = 1;
    return r;
  }
  // Whether the set stays inside the window after a shift.
  bool shiftFits(int dx, int dy) const {
    for (int y = kLo; y < kHi; ++y)
      for (int x = kLo; x < kHi; ++x)
        if (get(x, y) && (x + dx < kLo || x + dx >= kHi || y + dy < kLo || y + dy >= kHi)) return false;
    return true;
  }
  // The one canonical form: maximal x runs per row, rows with equal runs that
  // touch form one band.
  std::vector<Band> canonical() const {
    std::vector<Band> bands;
    for (int y = kLo; y < kHi; ++y) {
      std::vector<std::pair<int, int>> runs;
      for (int x = kLo; x < kHi;) {
        if (!get(x, y)) {
          ++x;
          continue;
        }
        int e = x;
        while (e < kHi && get(e, y)) ++e;
        runs.emplace_back(x, e);
        x = e;
      }
      // A row without runs is skipped, and the next filled row then fails the y2 == y test. Equal
      // runs in rows 0 to 4 and 6 to 9 therefore give two bands, 0 to 5 and 6 to 10.
      if (runs.empty()) continue;
      if (!bands.empty() && bands.back().y2 == y && bands.back().spans == runs)
        bands.back().y2 = y + 1;
      else
        bands.push_back({y, y + 1, runs});
    }
    return bands;
  }

 private:
  char& at(int x, int y) { return bits_[(y - kLo) * kSize + (x - kLo)]; }
  std::vector<char> bits_ = std::vector<char>(kSize * kSize, 0);
};

// Every rectangle of the region, in the order the iterator must give them.
std::vector<sraBox> expectedRects(const std::vector<Band>& bands, bool reverseX, bool reverseY) {
  std::vector<sraBox> out;
  // A copy, since reversing works in place. reverseY turns the order of the bands, reverseX the
  // spans within a band.
  std::vector<Band> order = bands;
  if (reverseY) std::reverse(order.begin(), order.end());
  for (Band& b : order) {
    if (reverseX) std::reverse(b.spans.begin(), b.spans.end());
    for (auto [x1, x2] : b.spans) out.push_back({x1, b.y1, x2, b.y2});
  }
  return out;
}

std::vector<sraBox> iterate(const sraRgn* r, bool reverseX, bool reverseY) {
  std::vector<sraBox> out;
  sraRgnIterator* it = sraRgnIterateDirected(r, reverseX, reverseY);
  sraBox box;
  while (sraRgnIteratorNext(it, &box) && out.size() < 100000) out.push_back(box);
  EXPECT_FALSE(sraRgnIteratorNext(it, &box)) << "a finished iterator stays finished";
  sraRgnIteratorFree(it);
  return out;
}

// The whole contract of a region against the model: same pixels, the one
// canonical representation, and consistent counting, bounds and iteration.
void expectMatches(const sraRgn* r, const Bitmap& model, const std::string& what) {
  // The bands are compared first, and on a mismatch the ASSERT leaves this function, because the
  // checks below take their expected values from got. A caller has to ask HasFatalFailure() to
  // stop as well.
  const std::vector<Band> got = snapshot(r);
  const std::vector<Band> want = model.canonical();
  ASSERT_EQ(got, want) << what << "\ngot:\n" << str(got) << "want:\n" << str(want);
  int spans = 0;
  for (const Band& b : got) spans += static_cast<int>(b.spans.size());
  EXPECT_EQ(sraRgnRectCount(r), spans) << what;
  EXPECT_EQ(sraRgnIsEmpty(r), got.empty()) << what;
  // Bit 0 of dir reverses x and bit 1 reverses y, which gives the four directions.
  for (int dir = 0; dir < 4; ++dir) {
    const bool rx = dir & 1, ry = dir & 2;
    const auto rects = iterate(r, rx, ry);
    const auto exp = expectedRects(got, rx, ry);
    ASSERT_EQ(rects.size(), exp.size()) << what;
    for (size_t i = 0; i < rects.size(); ++i) EXPECT_EQ(rects[i], exp[i]) << what << " dir " << dir << " #" << i;
  }
  Rgn bounds(sraRgnBounds(r));
  const std::vector<Band> b = snapshot(bounds.get());
  if (got.empty()) {
    EXPECT_TRUE(b.empty()) << what;
  } else {
    // Spans are sorted, so the outer edges of a band are the start of its first span and the end
    // of its last. The y range comes from the first and last band in the same way.
    int x1 = INT_MAX, x2 = INT_MIN;
    for (const Band& band : got) {
      x1 = std::min(x1, band.spans.front().first);
      x2 = std::max(x2, band.spans.back().second);
    }
    EXPECT_EQ(b, (std::vector<Band>{{got.front().y1, got.back().y2, {{x1, x2}}}})) << what;
  }
}

std::vector<std::string> g_logged;
void captureLog(const char* line) { g_logged.emplace_back(line); }

// Starts with an empty log and takes the sink out again at the end of the scope, so that a later
// test gets the default log.
struct LogCapture {
  LogCapture() {
    g_logged.clear();
    sraSetLogSink(&captureLog);
  }
  ~LogCapture() { sraSetLogSink(nullptr); }
};

// [0,100)x[0,100) minus [25,75)x[25,75): the frame used by several cases.
Rgn frame() {
  Rgn r = rect(0, 0, 100, 100);
  Rgn hole = rect(25, 25, 75, 75);
  sraRgnRemove(r.get(), hole.get());
  return r;
}

}  // namespace

TEST(RegionShapes, UnionsOfTouchingRectsMerge) {
  struct Case {
    sraBox a, b;
    std::vector<Band> want;
  };
  // The first four cases are two unions, each in both orders. In the corner overlap, rows 0 to 5
  // hold the first rect, rows 5 to 10 both, joined to [0,15), and rows 10 to 15 the second alone.
  const Case cases[] = {
      {{0, 0, 10, 10}, {10, 0, 20, 10}, {{0, 10, {{0, 20}}}}},
      {{0, 0, 10, 10}, {0, 10, 10, 20}, {{0, 20, {{0, 10}}}}},
      {{10, 0, 20, 10}, {0, 0, 10, 10}, {{0, 10, {{0, 20}}}}},
      {{0, 10, 10, 20}, {0, 0, 10, 10}, {{0, 20, {{0, 10}}}}},
      {{0, 0, 10, 10}, {20, 0, 30, 10}, {{0, 10, {{0, 10}, {20, 30}}}}},
      {{0, 0, 10, 10}, {5, 5, 15, 15}, {{0, 5, {{0, 10}}}, {5, 10, {{0, 15}}}, {10, 15, {{5, 15}}}}},
      {{0, 0, 10, 10}, {2, 2, 8, 8}, {{0, 10, {{0, 10}}}}},
  };
  for (const Case& c : cases) {
    Rgn r = rect(c.a.x1, c.a.y1, c.a.x2, c.a.y2);
    Rgn s = rect(c.b.x1, c.b.y1, c.b.x2, c.b.y2);
    sraRgnUnite(r.get(), s.get());
    EXPECT_EQ(snapshot(r.get()), c.want) << str(c.a) << " | " << str(c.b) << "\n" << str(snapshot(r.get()));
  }
}

// Bands that an operation leaves equal to a touching neighbour merge with it,
// wherever in the walk that happens.
TEST(RegionShapes, BandsMadeEqualByAnOperationMerge) {
  enum Op { Or, And, Sub };
  struct Case {
    const char* name;
    Op op;
    std::vector<sraBox> dest, src;
    std::vector<Band> want;
  };
  // In the first case the source has edges at y = 10, 15 and 18 that cut the one band of dest.
  // Rows 0 to 10 and 10 to 15 both still hold [0,10), so they have to rejoin as 0 to 15, while 15
  // to 18 gains [20,30).
  const Case cases[] = {
      {"or: unchanged head split from a band", Or, {{0, 0, 10, 20}}, {{0, 0, 5, 10}, {20, 15, 30, 18}},
       {{0, 15, {{0, 10}}}, {15, 18, {{0, 10}, {20, 30}}}, {18, 20, {{0, 10}}}}},
      {"or: band grows into its upper neighbour", Or, {{0, 0, 5, 10}, {0, 10, 10, 20}}, {{5, 0, 10, 10}},
       {{0, 20, {{0, 10}}}}},
      {"or: band grows into its lower neighbour", Or, {{0, 0, 10, 10}, {0, 10, 5, 20}}, {{5, 10, 10, 20}},
       {{0, 20, {{0, 10}}}}},
      {"sub: band shrinks to the untouched one after it", Sub, {{0, 0, 10, 10}, {0, 10, 5, 20}},
       {{5, 0, 10, 10}, {0, 30, 10, 40}}, {{0, 20, {{0, 5}}}}},
      {"sub: band shrinks to the one before it", Sub, {{0, 0, 5, 10}, {0, 10, 10, 20}}, {{5, 10, 10, 20}},
       {{0, 20, {{0, 5}}}}},
      {"and: two bands cut to the same spans", And, {{0, 0, 10, 10}, {0, 10, 5, 20}}, {{0, 0, 5, 20}},
       {{0, 20, {{0, 5}}}}},
      {"and: split band rejoins", And, {{0, 0, 5, 20}}, {{0, 0, 5, 10}, {0, 10, 8, 20}}, {{0, 20, {{0, 5}}}}},
  };
  for (const Case& c : cases) {
    Rgn d(sraRgnNewEmpty()), s(sraRgnNewEmpty());
    for (const sraBox& b : c.dest) sraRgnUnite(d.get(), rect(b.x1, b.y1, b.x2, b.y2).get());
    for (const sraBox& b : c.src) sraRgnUnite(s.get(), rect(b.x1, b.y1, b.x2, b.y2).get());
    if (c.op == Or) sraRgnUnite(d.get(), s.get());
    if (c.op == And) sraRgnIntersect(d.get(), s.get());
    if (c.op == Sub) sraRgnRemove(d.get(), s.get());
    EXPECT_EQ(snapshot(d.get()), c.want) << c.name << "\n" << str(snapshot(d.get()));
  }
}

TEST(RegionShapes, FrameWithHoleHasThreeBandsAndFourRects) {
  Rgn r = frame();
  EXPECT_EQ(snapshot(r.get()),
            (std::vector<Band>{{0, 25, {{0, 100}}}, {25, 75, {{0, 25}, {75, 100}}}, {75, 100, {{0, 100}}}}));
  EXPECT_EQ(sraRgnRectCount(r.get()), 4);

  // The middle band becomes [0,100) like its neighbours, so three touching equal bands have to
  // fall into one.
  Rgn inner = rect(25, 25, 75, 75);
  sraRgnUnite(r.get(), inner.get());
  EXPECT_EQ(snapshot(r.get()), (std::vector<Band>{{0, 100, {{0, 100}}}})) << "filling the hole restores one rect";
}

// The result of sraRgnIntersect() says whether anything is left, and the first operand holds what
// is left.
TEST(RegionShapes, DisjointIntersectionIsEmptyAndFalse) {
  Rgn r = rect(0, 0, 10, 10);
  Rgn s = rect(20, 20, 30, 30);
  EXPECT_FALSE(sraRgnIntersect(r.get(), s.get()));
  EXPECT_TRUE(sraRgnIsEmpty(r.get()));
  Rgn t = rect(0, 0, 10, 10);
  Rgn u = rect(5, 5, 20, 20);
  EXPECT_TRUE(sraRgnIntersect(t.get(), u.get()));
  EXPECT_EQ(snapshot(t.get()), (std::vector<Band>{{5, 10, {{5, 10}}}}));
}

TEST(RegionShapes, IteratorsWalkInEveryDirection) {
  Rgn r = frame();
  const std::vector<sraBox> forward = {{0, 0, 100, 25}, {0, 25, 25, 75}, {75, 25, 100, 75}, {0, 75, 100, 100}};
  const std::vector<sraBox> backward = {{0, 75, 100, 100}, {75, 25, 100, 75}, {0, 25, 25, 75}, {0, 0, 100, 25}};
  // Reversing y alone keeps the two rects of the middle band left to right; reversing x alone
  // keeps the bands top to bottom.
  const std::vector<sraBox> onlyY = {{0, 75, 100, 100}, {0, 25, 25, 75}, {75, 25, 100, 75}, {0, 0, 100, 25}};
  const std::vector<sraBox> onlyX = {{0, 0, 100, 25}, {75, 25, 100, 75}, {0, 25, 25, 75}, {0, 75, 100, 100}};
  struct Case {
    bool rx, ry;
    const std::vector<sraBox>& want;
  };
  for (const Case& c : {Case{false, false, forward}, Case{true, true, backward}, Case{false, true, onlyY},
                        Case{true, false, onlyX}}) {
    const auto got = iterate(r.get(), c.rx, c.ry);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << c.rx << c.ry << " #" << i << str(got[i]);
  }
  Rgn empty(sraRgnNewEmpty());
  EXPECT_TRUE(iterate(empty.get(), false, false).empty());
}

TEST(RegionShapes, TakeRectTakesFromTheChosenEnd) {
  struct Case {
    std::uint32_t flags;
    sraBox want;
  };
  // Bit 0 takes from the last band instead of the first. The outer bands of the frame have one
  // span, so bit 1 makes no difference until the middle band comes up below.
  for (const Case& c : {Case{0, {0, 0, 100, 25}}, Case{1, {0, 75, 100, 100}}, Case{2, {0, 0, 100, 25}},
                        Case{3, {0, 75, 100, 100}}}) {
    Rgn r = frame();
    sraBox box;
    ASSERT_TRUE(sraRgnTakeRect(r.get(), &box, c.flags));
    EXPECT_EQ(box, c.want) << c.flags << " " << str(box);
    EXPECT_EQ(sraRgnRectCount(r.get()), 3);
  }
  // The middle band: flag bit 1 picks its right span.
  Rgn r = frame();
  sraBox box;
  sraRgnTakeRect(r.get(), &box, 0);
  ASSERT_TRUE(sraRgnTakeRect(r.get(), &box, 2));
  EXPECT_EQ(box, (sraBox{75, 25, 100, 75}));
  Rgn empty(sraRgnNewEmpty());
  EXPECT_FALSE(sraRgnTakeRect(empty.get(), &box, 0));
}

TEST(RegionShapes, TakeRectMergesBandsThatBecomeEqual) {
  // The union has [0,5) and [10,15) in rows 0 to 10 and [10,15) in rows 10 to 20. Taking the first
  // rect leaves [10,15) in both, so they become one band.
  Rgn r = rect(0, 0, 5, 10);
  Rgn a = rect(10, 0, 15, 20);
  sraRgnUnite(r.get(), a.get());
  sraBox box;
  ASSERT_TRUE(sraRgnTakeRect(r.get(), &box, 0));
  EXPECT_EQ(box, (sraBox{0, 0, 5, 10}));
  EXPECT_EQ(snapshot(r.get()), (std::vector<Band>{{0, 20, {{10, 15}}}}));
}

TEST(RegionShapes, BoundsOfEmptyAndOfFrame) {
  Rgn empty(sraRgnNewEmpty());
  Rgn b(sraRgnBounds(empty.get()));
  EXPECT_TRUE(sraRgnIsEmpty(b.get()));
  Rgn r = rect(10, 40, 20, 50);
  Rgn s = rect(-5, 0, 0, 3);
  sraRgnUnite(r.get(), s.get());
  Rgn rb(sraRgnBounds(r.get()));
  EXPECT_EQ(snapshot(rb.get()), (std::vector<Band>{{0, 50, {{-5, 20}}}}));
}

TEST(RegionShapes, EmptyOrInvertedRectsGiveEmptyRegions) {
  const sraBox degenerate[] = {{5, 5, 5, 10}, {5, 5, 10, 5}, {10, 0, 0, 10}, {0, 10, 10, 0}, {3, 3, 3, 3}};
  for (const sraBox& d : degenerate) {
    Rgn e = rect(d.x1, d.y1, d.x2, d.y2);
    EXPECT_TRUE(sraRgnIsEmpty(e.get())) << str(d);
    EXPECT_EQ(sraRgnRectCount(e.get()), 0);
    Rgn r = frame();
    const auto before = snapshot(r.get());
    sraRgnUnite(r.get(), e.get());
    EXPECT_EQ(snapshot(r.get()), before) << "uniting " << str(d);
    // True means that something is left, as the frame is untouched. The intersection comes last
    // because it empties r.
    EXPECT_TRUE(sraRgnRemove(r.get(), e.get()));
    EXPECT_EQ(snapshot(r.get()), before) << "removing " << str(d);
    EXPECT_FALSE(sraRgnIntersect(r.get(), e.get()));
    EXPECT_TRUE(sraRgnIsEmpty(r.get()));
    sraBox box;
    EXPECT_FALSE(sraRgnTakeRect(e.get(), &box, 0));
  }
}

// An operation that edits its first operand while it walks the second must cope with both being
// one chain. Removal is last, since it leaves nothing for the other two to work on.
TEST(RegionShapes, OperandsMayBeTheSameRegion) {
  Rgn r = frame();
  const auto before = snapshot(r.get());
  sraRgnUnite(r.get(), r.get());
  EXPECT_EQ(snapshot(r.get()), before);
  EXPECT_TRUE(sraRgnIntersect(r.get(), r.get()));
  EXPECT_EQ(snapshot(r.get()), before);
  EXPECT_FALSE(sraRgnRemove(r.get(), r.get()));
  EXPECT_TRUE(sraRgnIsEmpty(r.get()));
}

TEST(RegionShapes, ShiftMovesAndSaturatesAtTheLimits) {
  Rgn r = frame();
  sraRgnShift(r.get(), -10, 7);
  EXPECT_EQ(snapshot(r.get()),
            (std::vector<Band>{{7, 32, {{-10, 90}}}, {32, 82, {{-10, 15}, {65, 90}}}, {82, 107, {{-10, 90}}}}));

  // Far past the limits everything is squeezed to nothing and dropped.
  Rgn s = frame();
  // The left edge 0 lands on INT_MAX and the larger ones are held there, so each span ends up with
  // zero width.
  sraRgnShift(s.get(), INT_MAX, 0);
  EXPECT_TRUE(sraRgnIsEmpty(s.get()));
  Rgn t = frame();
  // The first shift makes the y values negative. From 0 to 100, adding INT_MIN would still fit in
  // an int and the region would survive; from -200 to -100 it goes below the limit.
  sraRgnShift(t.get(), 0, -200);
  sraRgnShift(t.get(), 0, INT_MIN);
  EXPECT_TRUE(sraRgnIsEmpty(t.get()));
  // Partly past: what is left stays canonical.
  Rgn u = frame();
  // 0 and 25 become INT_MAX - 50 and INT_MAX - 25, while 75 and 100 both stop at INT_MAX. The
  // right span of the middle band is therefore empty and goes, and the outer bands keep 50
  // columns.
  sraRgnShift(u.get(), INT_MAX - 50, 0);
  EXPECT_EQ(snapshot(u.get()), (std::vector<Band>{{0, 25, {{INT_MAX - 50, INT_MAX}}},
                                                  {25, 75, {{INT_MAX - 50, INT_MAX - 25}}},
                                                  {75, 100, {{INT_MAX - 50, INT_MAX}}}}));
}

TEST(RegionShapes, CloneIsDeepAndClearKeepsTheRegionUsable) {
  Rgn r = frame();
  Rgn c(sraRgnClone(r.get()));
  // Clearing the original shows that the clone does not depend on its nodes; the union below shows
  // that a cleared region can be filled again.
  sraRgnClear(r.get());
  EXPECT_TRUE(sraRgnIsEmpty(r.get()));
  EXPECT_EQ(sraRgnRectCount(c.get()), 4);
  Rgn a = rect(1, 2, 3, 4);
  sraRgnUnite(r.get(), a.get());
  EXPECT_EQ(snapshot(r.get()), (std::vector<Band>{{2, 4, {{1, 3}}}}));
}

TEST(RegionClip, ClipToArea) {
  struct Case {
    sraBox in, area, out;
    bool result;
  };
  // A box wholly outside is not emptied but becomes the nearest pixel at the edge, so
  // {20,20,30,30} gives {9,9,10,10}. An empty input gives false and is left alone, while an empty
  // area at 5 still gives {4,4,5,5} and true. The last case puts the edge arithmetic at the limits
  // of int.
  const Case cases[] = {
      {{-5, -5, 5, 5}, {0, 0, 10, 10}, {0, 0, 5, 5}, true},
      {{20, 20, 30, 30}, {0, 0, 10, 10}, {9, 9, 10, 10}, true},
      {{2, 3, 4, 5}, {0, 0, 10, 10}, {2, 3, 4, 5}, true},
      {{-5, 2, -1, 4}, {0, 0, 10, 10}, {0, 2, 1, 4}, true},
      {{4, 4, 4, 8}, {0, 0, 10, 10}, {4, 4, 4, 8}, false},
      {{0, 0, 10, 10}, {5, 5, 5, 5}, {4, 4, 5, 5}, true},
      {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
       {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, true},
  };
  for (const Case& c : cases) {
    sraBox b = c.in;
    EXPECT_EQ(sraClipToArea(&b.x1, &b.y1, &b.x2, &b.y2, c.area.x1, c.area.y1, c.area.x2, c.area.y2), c.result)
        << str(c.in);
    EXPECT_EQ(b, c.out) << str(c.in) << " -> " << str(b);
  }
}

TEST(RegionChains, OneNullSideIsReportedAndFails) {
  LogCapture capture;
  // An empty chain is still a chain, so pairing it with a null pointer is an error. Two nulls
  // count as a match and log nothing.
  sraSpanChain* chain = sraSpanChainNew();
  EXPECT_FALSE(sraSpanListAnd(chain, nullptr));
  EXPECT_FALSE(sraSpanListOr(nullptr, chain));
  EXPECT_FALSE(sraSpanListSubtract(chain, nullptr));
  EXPECT_FALSE(sraSpanListEqual(nullptr, chain));
  EXPECT_EQ(g_logged, (std::vector<std::string>{"sraSpanListAnd:incompatible spans (only one NULL!)\n",
                                                "sraSpanListOr:incompatible spans (only one NULL!)\n",
                                                "sraSpanListSubtract:incompatible spans (only one NULL!)\n",
                                                "sraSpanListEqual:incompatible spans (only one NULL!)\n"}));
  g_logged.clear();
  EXPECT_TRUE(sraSpanListAnd(nullptr, nullptr));
  EXPECT_TRUE(sraSpanListOr(nullptr, nullptr));
  EXPECT_TRUE(sraSpanListSubtract(nullptr, nullptr));
  EXPECT_TRUE(sraSpanListEqual(nullptr, nullptr));
  EXPECT_TRUE(g_logged.empty());
  sraSpanChainFree(chain);
}

TEST(RegionChains, ReportsGoToTheLibraryLogByDefault) {
  spinetest::StdoutCapture out;
  sraSpanChain* chain = sraSpanChainNew();
  EXPECT_FALSE(sraSpanListOr(nullptr, chain));
  sraSpanChainFree(chain);
  const std::string text = out.text();
  // The stamp varies from run to run, so the pattern asks for a date and one further word and pins
  // just the message. The search ignores other output around it.
  const std::regex stamped(R"(\d\d/\d\d/\d{4} \S+ sraSpanListOr:incompatible spans \(only one NULL!\)\n)");
  EXPECT_TRUE(std::regex_search(text, stamped)) << text;
}

// Random sequences of every operation on a few regions, each step checked
// against the bitmap model, including operations of a region with itself.
TEST(RegionDifferential, RandomOperationsMatchTheBitmapModel) {
  // Fixed seeds repeat the same draws on each run, so the seed and step in a failure message are
  // enough to find it again.
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    // For coord(48), about two draws in three give a multiple of 4 from 0 to 48 and the rest give
    // any value from 0 to 48.
    auto coord = [&](int hi) {
      // Mostly a coarse grid, so that edges meet and bands and spans touch.
      return rng() % 3 ? static_cast<int>(rng() % (hi / 4 + 1)) * 4 : static_cast<int>(rng() % (hi + 1));
    };
    constexpr int kRegions = 3;
    std::vector<Rgn> regions;
    std::vector<Bitmap> models(kRegions);
    for (int i = 0; i < kRegions; ++i) regions.emplace_back(sraRgnNewEmpty());

    for (int step = 0; step < 1500; ++step) {
      // d and s are equal in about one step of three, which brings in operations of a region with
      // itself.
      const int d = rng() % kRegions, s = rng() % kRegions;
      const std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {  // unite or remove a random rect, sometimes degenerate
          // Mostly small rects, so regions fragment; now and then a degenerate one.
          const int x1 = coord(48), y1 = coord(48);
          // Three times in four the edge lies 0 to 16 past the first one; otherwise it is drawn
          // freely and may fall before it, which gives an inverted rect.
          const int x2 = rng() % 4 ? x1 + coord(16) : coord(48), y2 = rng() % 4 ? y1 + coord(16) : coord(48);
          Rgn r = rect(x1, y1, x2, y2);
          Bitmap m;
          m.fill(x1, y1, x2, y2, true);
          expectMatches(r.get(), m, what + " new rect");
          if (rng() % 3) {
            sraRgnUnite(regions[d].get(), r.get());
            models[d] = models[d].combined(m, [](char a, char b) -> char { return a | b; });
          } else {
            // The expected result comes from the model as it was before the removal, so the model
            // is updated after this check.
            EXPECT_EQ(sraRgnRemove(regions[d].get(), r.get()),
                      !models[d].combined(m, [](char a, char b) -> char { return a & !b; }).empty());
            models[d] = models[d].combined(m, [](char a, char b) -> char { return a & !b; });
          }
          break;
        }
        case 3:
          sraRgnUnite(regions[d].get(), regions[s].get());
          models[d] = models[d].combined(models[s], [](char a, char b) -> char { return a | b; });
          break;
        case 4: {
          const Bitmap m = models[d].combined(models[s], [](char a, char b) -> char { return a & b; });
          EXPECT_EQ(sraRgnIntersect(regions[d].get(), regions[s].get()), !m.empty()) << what;
          models[d] = m;
          break;
        }
        case 5: {
          const Bitmap m = models[d].combined(models[s], [](char a, char b) -> char { return a & !b; });
          EXPECT_EQ(sraRgnRemove(regions[d].get(), regions[s].get()), !m.empty()) << what;
          models[d] = m;
          break;
        }
        case 6: {
          const int dx = static_cast<int>(rng() % 17) - 8, dy = static_cast<int>(rng() % 17) - 8;
          if (!models[d].shiftFits(dx, dy)) break;
          sraRgnShift(regions[d].get(), dx, dy);
          models[d] = models[d].shifted(dx, dy);
          break;
        }
        case 7: {
          sraBox box;
          // The model does not predict which rect the flags pick. It checks that the box was
          // covered and clears it; expectMatches() below settles the rest.
          const bool took = sraRgnTakeRect(regions[d].get(), &box, rng() % 4);
          EXPECT_EQ(took, !models[d].empty()) << what;
          if (took) {
            ASSERT_TRUE(box.x1 < box.x2 && box.y1 < box.y2) << what << str(box);
            for (int y = box.y1; y < box.y2; ++y)
              for (int x = box.x1; x < box.x2; ++x) ASSERT_TRUE(models[d].get(x, y)) << what << str(box);
            models[d].fill(box.x1, box.y1, box.x2, box.y2, false);
          }
          break;
        }
        case 8:
          // The clone is made before reset() frees the old region, so this holds when d and s are
          // the same.
          regions[d].reset(sraRgnClone(regions[s].get()));
          models[d] = models[s];
          break;
        default:
          // About one step in ten gets here and one in eight of those clears, so the regions have
          // time to break up into many pieces.
          if (rng() % 8 == 0) {
            sraRgnClear(regions[d].get());
            models[d] = Bitmap();
          }
          break;
      }
      expectMatches(regions[d].get(), models[d], what);
      // An ASSERT inside expectMatches() returns from that function alone. Stopping here keeps the
      // first mismatch from being followed by others that it causes.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // A region rebuilt from its own rectangles is the same region.
    for (int i = 0; i < kRegions; ++i) {
      // The iterator's rects must cover the region without loss, and uniting them must lead back
      // to the same bands. sraSpanListEqual() has to agree with the comparison of snapshots.
      Rgn rebuilt(sraRgnNewEmpty());
      for (const sraBox& b : iterate(regions[i].get(), false, false)) {
        Rgn r = rect(b.x1, b.y1, b.x2, b.y2);
        sraRgnUnite(rebuilt.get(), r.get());
      }
      EXPECT_EQ(snapshot(rebuilt.get()), snapshot(regions[i].get()));
      EXPECT_TRUE(sraSpanListEqual(rebuilt.get(), regions[i].get()));
    }
  }
}

// The same rectangles united in any order give the same representation.
TEST(RegionDifferential, UnionOrderDoesNotMatter) {
  std::mt19937 rng(7);
  std::vector<sraBox> tiles;
  for (int y = 0; y < 64; y += 8)
    for (int x = 0; x < 64; x += 8)
      if (rng() % 3) tiles.push_back({x, y, x + 8, y + 8});
  Bitmap model;
  for (const sraBox& t : tiles) model.fill(t.x1, t.y1, t.x2, t.y2, true);
  // The model is built once, so each shuffled order has to arrive at the same bands.
  for (int round = 0; round < 20; ++round) {
    std::shuffle(tiles.begin(), tiles.end(), rng);
    Rgn r(sraRgnNewEmpty());
    for (const sraBox& t : tiles) {
      Rgn tr = rect(t.x1, t.y1, t.x2, t.y2);
      sraRgnUnite(r.get(), tr.get());
    }
    expectMatches(r.get(), model, "round " + std::to_string(round));
  }
}

// Regions are made on one thread and freed on another (the marking thread and
// a client's output thread); blocks must survive the thread that made them.
TEST(RegionThreads, RegionsOutliveTheThreadThatBuiltThem) {
  // The vector needs no lock, because each thread is joined before the next one touches it.
  std::vector<Rgn> built;
  std::thread maker([&] {
    for (int i = 0; i < 50; ++i) {
      Rgn r(sraRgnNewEmpty());
      // Spans 4 wide at steps of 8 do not touch, so each region is one band of 40 spans, the
      // number checked below.
      for (int t = 0; t < 40; ++t) sraRgnUnite(r.get(), rect(t * 8, i, t * 8 + 4, i + 3).get());
      built.push_back(std::move(r));
    }
  });
  maker.join();
  std::thread freer([&] {
    // Frees the even entries on a second thread; the odd ones have to stay whole and are freed on
    // the test's own thread.
    for (size_t i = 0; i < built.size(); i += 2) built[i].reset();
  });
  freer.join();
  for (size_t i = 1; i < built.size(); i += 2) EXPECT_EQ(sraRgnRectCount(built[i].get()), 40);
  built.clear();
}
