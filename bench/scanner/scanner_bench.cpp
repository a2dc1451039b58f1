// How long one scanner round takes over a /24 and a /22 with three live peers,
// with the scanner's default data-link profile and with a fast one. Runs inside
// namespaces it makes itself (needs root); without them it reports an error.
#include <benchmark/benchmark.h>

#include <chrono>

#include "scanlab.h"
#include "tarnwick/net/InetNetwork.h"

namespace {

using scanlab::Lab;
using scanlab::Recorder;
using tarnwick::discovery::InetNetworkDiscoverer;

// The lab and its peers are built once, before the loop, and every iteration sends a fresh
// discoverer over them, so no round inherits what an earlier one found. The time runs from before
// the discoverer is created until the recorder sees "completed".
void sweep(benchmark::State& state, const char* bridgeCidr, const char* network,
           const std::vector<std::string>& peers, bool fast) {
  if (!kvrtest::netnsAvailable()) {
    state.SkipWithError("network namespaces are not available (root needed)");
    return;
  }
  Lab lab(bridgeCidr);
  for (const auto& p : peers) lab.addPeer(p);
  for (auto _ : state) {
    Recorder rec;
    std::shared_ptr<InetNetworkDiscoverer> d;
    const auto t0 = std::chrono::steady_clock::now();
    // Linux gives a socket the namespace of the thread that opens it, so creation and start both
    // run inside the scan side of the lab.
    scanlab::inNamespace(lab.scan, [&] {
      d = InetNetworkDiscoverer::create(tarnwick::net::InetNetwork::parse(network));
      if (fast) {
        tarnwick::system::Properties p;
        scanlab::fastProfile(p, "p.");
        d->loadProfile(p, "p.");
      }
      d->start(&rec);
    });
    const bool done = rec.waitFor("completed", 1, 120);
    const auto t1 = std::chrono::steady_clock::now();
    // Stopping comes after t1, so shutdown is not measured, and before the check of done, so a
    // round that timed out is also told to stop.
    d->stop();
    d->awaitTermination(tarnwick::base::TimeStamp::fromSeconds(10));
    if (!done) {
      state.SkipWithError("the round did not complete");
      return;
    }
    // The registrations use manual time, so this value alone is what gets reported.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["nodes"] = double(rec.count("up"));
  }
}

void BM_Sweep24(benchmark::State& s, bool fast) {
  sweep(s, "10.77.0.1/24", "10.77.0.0/24", {"10.77.0.11/24", "10.77.0.12/24", "10.77.0.13/24"}, fast);
}
void BM_Sweep22(benchmark::State& s, bool fast) {
  sweep(s, "10.77.0.1/22", "10.77.0.0/22", {"10.77.1.11/22", "10.77.2.12/22", "10.77.3.13/22"}, fast);
}

BENCHMARK_CAPTURE(BM_Sweep24, default_profile, false)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sweep22, default_profile, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sweep24, fast_profile, true)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sweep22, fast_profile, true)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
