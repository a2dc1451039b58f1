// grabChanges on a 1920x1080 built-in desktop: nothing changing, one small
// change per call, and the whole screen changing on every call.
#include <benchmark/benchmark.h>

#include <memory>

#include "Grabber.h"
#include "kvrwin/virtual_desktop.h"

namespace {

using kvr::vdesk::VirtualDesktop;

struct Setup {
  std::unique_ptr<Grabber> grabber{createGrabber(2)};
  std::shared_ptr<BitmapContext> frame;
  kvr::RectList list;
  Setup() {
    VirtualDesktop::instance().reset();
    VirtualDesktop::instance().paintTestPattern();
    grabber->createBitmap(frame, Size{1920, 1080});
    grabber->grabFull(list, Point{}, frame);
  }
  void grab() { grabber->grabChanges(list, Point{}, frame); }
};

void BM_GrabChangesStill(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    s.grab();
    benchmark::DoNotOptimize(s.list.data());
  }
  state.counters["rects"] = double(s.list.size());
}

// Repaints the area with a new colour before every call (not timed).
void grabWithChange(benchmark::State& state, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  Setup s;
  std::uint32_t colour = 1;
  for (auto _ : state) {
    state.PauseTiming();
    VirtualDesktop::instance().fillRect(x, y, w, h, colour++);
    state.ResumeTiming();
    s.grab();
    benchmark::DoNotOptimize(s.list.data());
  }
  state.counters["rects"] = double(s.list.size());
}

// A 20x20 patch: every call's sampled rows cross it.
void BM_GrabChangesSmallChange(benchmark::State& state) { grabWithChange(state, 900, 500, 20, 20); }
void BM_GrabChangesWholeScreen(benchmark::State& state) { grabWithChange(state, 0, 0, 1920, 1080); }

}  // namespace

BENCHMARK(BM_GrabChangesStill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrabChangesSmallChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrabChangesWholeScreen)->Unit(benchmark::kMicrosecond);
