// Region costs on the pattern of a busy 1920x1080 screen: every 16x16 tile
// of the frame marked changed in scattered order, then the steps of an
// update (intersect with the requested area, subtract, walk the rectangles).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "rfbregion.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kTile = 16;

// The tiles of the frame (the last row is 8 pixels high), shuffled with a
// fixed seed; with checkerboard only every other tile, the most fragmented
// region such a grid gives.
std::vector<sraBox> scatteredTiles(bool checkerboard) {
  std::vector<sraBox> tiles;
  for (int y = 0; y < kHeight; y += kTile)
    for (int x = 0; x < kWidth; x += kTile)
      if (!checkerboard || ((x + y) / kTile) % 2 == 0)
        tiles.push_back({x, y, std::min(x + kTile, kWidth), std::min(y + kTile, kHeight)});
  std::shuffle(tiles.begin(), tiles.end(), std::mt19937(12345));
  return tiles;
}

// Marks every tile the way a changed rectangle is marked: a new rect region
// united into the changed region.
sraRgn* uniteTiles(const std::vector<sraBox>& tiles) {
  sraRgn* changed = sraRgnNewEmpty();
  for (const sraBox& t : tiles) {
    sraRgn* r = sraRgnNewRect(t.x1, t.y1, t.x2, t.y2);
    sraRgnUnite(changed, r);
    sraRgnFree(r);
  }
  return changed;
}

int countRects(const sraRgn* region) {
  int n = 0;
  sraBox box;
  sraRgnIterator* it = sraRgnIterate(region);
  while (sraRgnIteratorNext(it, &box)) ++n;
  sraRgnIteratorFree(it);
  return n;
}

void BM_UniteScatteredTiles(benchmark::State& state) {
  const auto tiles = scatteredTiles(state.range(0) != 0);
  for (auto _ : state) {
    sraRgn* changed = uniteTiles(tiles);
    benchmark::DoNotOptimize(changed);
    sraRgnFree(changed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(tiles.size()));
  state.counters["tiles"] = static_cast<double>(tiles.size());
}
BENCHMARK(BM_UniteScatteredTiles)->ArgName("checkerboard")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One update's region work on the fragmented region: clone the changed
// region, intersect it with the requested area, take out a copied area, walk
// what is left.
void BM_UpdateSteps(benchmark::State& state) {
  sraRgn* changed = uniteTiles(scatteredTiles(true));
  sraRgn* requested = sraRgnNewRect(100, 50, 1800, 1000);
  sraRgn* copied = sraRgnNewRect(400, 300, 1200, 700);
  int rects = 0;
  for (auto _ : state) {
    sraRgn* work = sraRgnClone(changed);
    sraRgnIntersect(work, requested);
    sraRgnRemove(work, copied);
    rects = countRects(work);
    benchmark::DoNotOptimize(rects);
    sraRgnFree(work);
  }
  state.counters["rects"] = rects;
  sraRgnFree(copied);
  sraRgnFree(requested);
  sraRgnFree(changed);
}
BENCHMARK(BM_UpdateSteps)->Unit(benchmark::kMicrosecond);

// Each step alone on the fragmented region (the clone is part of every step
// but the walk, so the clone line tells what the others add).
void BM_Step(benchmark::State& state) {
  sraRgn* changed = uniteTiles(scatteredTiles(true));
  sraRgn* requested = sraRgnNewRect(100, 50, 1800, 1000);
  const int step = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (step == 3) {
      benchmark::DoNotOptimize(countRects(changed));
      continue;
    }
    sraRgn* work = sraRgnClone(changed);
    if (step == 1) sraRgnIntersect(work, requested);
    if (step == 2) sraRgnRemove(work, requested);
    benchmark::DoNotOptimize(work);
    sraRgnFree(work);
  }
  sraRgnFree(requested);
  sraRgnFree(changed);
}
BENCHMARK(BM_Step)->ArgName("clone0_intersect1_subtract2_iterate3")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The whole cycle from nothing: scattered marking of the full frame, then the
// update steps.
void BM_FullFrameCycle(benchmark::State& state) {
  const auto tiles = scatteredTiles(false);
  sraRgn* requested = sraRgnNewRect(0, 0, kWidth, kHeight);
  sraRgn* copied = sraRgnNewRect(400, 300, 1200, 700);
  for (auto _ : state) {
    sraRgn* work = uniteTiles(tiles);
    sraRgnIntersect(work, requested);
    sraRgnRemove(work, copied);
    benchmark::DoNotOptimize(countRects(work));
    sraRgnFree(work);
  }
  sraRgnFree(copied);
  sraRgnFree(requested);
}
BENCHMARK(BM_FullFrameCycle)->Unit(benchmark::kMicrosecond);

}  // namespace
