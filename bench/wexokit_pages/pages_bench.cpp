// Cost of one round's output: translating the model into messages with the
// request body, and rendering the pages, for rounds of typical and large size.
#include <benchmark/benchmark.h>

#include "fixture_network.h"
#include "tarnwick/wexo/kit/WexoKitOutputProcessor.h"

namespace {

// The argument sets the size of the network, which is built once and stays out of the timing. The
// bundle and the body are made anew in each iteration, so their set-up is timed and the reported
// byte count belongs to one round, the last.
void BM_TranslateWithBody(benchmark::State& state) {
  auto network = kittest::bulkNetwork(static_cast<unsigned>(state.range(0)));
  kittest::kit::WexoKitOutputProcessor processor("bench");
  size_t bytes = 0;
  for (auto _ : state) {
    auto bundle = std::make_shared<tarnwick::box::BoxBundle>();
    tarnwick::rawdata::AutoResizeStackBuffer<128> body;
    processor.translateDiscovery(network, true, bundle, body);
    bytes = body.getSize();
    benchmark::DoNotOptimize(bundle);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TranslateWithBody)->Arg(50)->Arg(1000)->Arg(2500)->Unit(benchmark::kMicrosecond);

// Network and processor are shared by all iterations, while the output buffer starts empty each
// time; otherwise page_bytes could add up over rounds. Items are iterations times the argument,
// which makes the rates for 50, 1000 and 2500 comparable.
void BM_ProcessPages(benchmark::State& state) {
  auto network = kittest::bulkNetwork(static_cast<unsigned>(state.range(0)));
  kittest::kit::WexoKitOutputProcessor processor("bench");
  size_t bytes = 0;
  for (auto _ : state) {
    tarnwick::rawdata::AutoResizeStackBuffer<512> out;
    processor.process(network, false, "", "", out);
    bytes = out.getSize();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessPages)->Arg(50)->Arg(1000)->Arg(2500)->Unit(benchmark::kMicrosecond);

}  // namespace
