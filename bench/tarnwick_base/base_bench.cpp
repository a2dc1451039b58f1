// Costs of the base services on the kit's hot paths: handing a task to the
// pool and having it run, parsing addresses, typed property reads, time stamps.
#include <benchmark/benchmark.h>

#include <atomic>

#include "tarnwick/concurrent/ThreadPoolExecutor.h"
#include "tarnwick/net/InetAddress.h"
#include "tarnwick/net/InetNetwork.h"
#include "tarnwick/system/FormatPropertiesHelper.h"

using namespace tarnwick;

// The same runnable is handed over on every iteration, so building it is not part of the cost. The
// counter can be relaxed because only its value matters and no other data is published through it.
static void BM_PoolExecuteAndRun(benchmark::State& state) {
  concurrent::ThreadPoolExecutor pool("bench", 1, 4, base::TimeStamp::fromSeconds(10), 1, 128);
  std::atomic<int64_t> done{0};
  auto task = concurrent::makeRunnable([&] { done.fetch_add(1, std::memory_order_relaxed); });
  int64_t sent = 0;
  for (auto _ : state) {
    pool.execute(task, true);
    ++sent;
  }
  // The tasks hold a reference to done, which is destroyed before the pool, so the function must
  // not return until all of them have run.
  while (done.load() < sent) {
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_PoolExecuteAndRun)->UseRealTime();

static void BM_ParseAddress(benchmark::State& state) {
  const char* texts[] = {"192.168.1.7", "2001:db8::7", "fe80::1%1", "not an address"};
  size_t i = 0;
  // The mask cycles through the indexes 0 to 3 and fits only because there are four texts. The
  // figure is therefore a mean over the different kinds of text.
  for (auto _ : state) benchmark::DoNotOptimize(net::InetAddress::parse(texts[i++ & 3]));
}
BENCHMARK(BM_ParseAddress);

static void BM_NetworkContains(benchmark::State& state) {
  // Both texts are parsed outside the loop, and the address lies inside the network, so a hit is
  // what gets timed.
  auto n = net::InetNetwork::parse("10.9.0.0/24");
  auto a = net::InetAddress::parse("10.9.0.200");
  for (auto _ : state) benchmark::DoNotOptimize(n->contains(*a));
}
BENCHMARK(BM_NetworkContains);

static void BM_TypedPropertyRead(benchmark::State& state) {
  system::Properties p;
  p.setProperty("refresh.interval", "60000");
  system::FormatPropertiesHelper h(p);
  for (auto _ : state) benchmark::DoNotOptimize(h.getUInt64("refresh.interval", 60000));
}
BENCHMARK(BM_TypedPropertyRead);

static void BM_TimeStampNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::TimeStamp::now());
}
BENCHMARK(BM_TimeStampNow);
