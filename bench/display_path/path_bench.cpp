// The whole path of a desktop change: the scan finds it and copies it into
// the frame bitmap, marks it, the client's output thread encodes it and the
// update arrives at a viewer on loopback (raw encoding, 1920x1080). Once for
// one small change and once for the whole screen changing, each made after
// the server's 20 ms pause between two updates has passed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "VncServer.h"
#include "kvrwin/virtual_desktop.h"
#include "kvrwin/virtual_input.h"
#include "rfbclient.h"
#include "spine_support.h"

namespace {

using kvr::vdesk::VirtualDesktop;
namespace rfbc = kvrtest::rfb;

struct Path {
  spinetest::ArgList args{{"kvrDisplayServer", "-rfbport", std::to_string(spinetest::freeLoopbackPort())}};
  int argc = args.argc();
  CommandLineOptions options;
  std::unique_ptr<VncServer> server = std::make_unique<VncServer>();
  std::unique_ptr<rfbc::Client> client;
  std::string error;

  Path() {
    VirtualDesktop::instance().reset();
    VirtualDesktop::instance().paintTestPattern();
    for (int i = 0; i < argc; ++i) std::strcpy(args.copies[std::size_t(i)], args.text[std::size_t(i)].c_str());
    options.argumentCount = &argc;
    options.argumentCopies = args.copies.data();
    rfbSetLogEnabled(false);  // keeps the figures readable
    if (server->initGrabber(GrabArea{}, 2) != 0 || server->createScreen(options) != 0 || !server->hasListenPort()) {
      error = "server set-up failed";
      return;
    }
    rfbStartEventLoop(server->screen(), -1, true);
    server->scan().refreshAll();
    try {
      client = std::make_unique<rfbc::Client>(rfbc::Client::connect("127.0.0.1", std::uint16_t(server->screen()->rfbPort)));
      const auto hs = client->handshake();
      if (!hs.ok) {
        error = "handshake: " + hs.reason;
        return;
      }
      client->setPixelFormat(rfbc::PixelFormat::rgb888());
      client->setEncodings({rfbc::enc::Raw});
      client->requestFullUpdate(false);
      client->readUpdate();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  ~Path() {
    client.reset();
    server.reset();
    VirtualDesktop::instance().reset();
  }
};

void changeToUpdate(benchmark::State& state, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  Path p;
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::uint32_t colour = 0x00102030;
  std::size_t rects = 0;
  try {
    for (auto _ : state) {
      state.PauseTiming();
      p.client->requestFullUpdate(true);
      colour ^= 0x00FFFFFF;
      // The output thread leaves 20 ms between two updates; a change that
      // comes later than that is measured, not the pacing.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      state.ResumeTiming();
      VirtualDesktop::instance().fillRect(x, y, w, h, colour);
      p.server->scan().update();
      rects += p.client->readUpdate().rects.size();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["rects/update"] = benchmark::Counter(double(rects) / double(state.iterations()));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * w * h * 4);
}

// 16 x 16 pixels: every sampled row of one tile, found on the first pass.
void BM_PathSmallChange(benchmark::State& state) { changeToUpdate(state, 900, 500, 16, 16); }
void BM_PathFullScreenChange(benchmark::State& state) { changeToUpdate(state, 0, 0, 1920, 1080); }

BENCHMARK(BM_PathSmallChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PathFullScreenChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
