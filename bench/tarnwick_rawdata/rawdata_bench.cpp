// Cost of the framing the kit uses for its pages and translation buffers:
// small outputs must stay on the stack, and varints cost a single write.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarnwick/rawdata/ReadBuffer.h"
#include "tarnwick/rawdata/WriteBuffer.h"

using namespace tarnwick::rawdata;

// One small message framed into the 128-byte translation buffer: never allocates.
static void BM_FrameSmallMessageInline(benchmark::State& state) {
  const std::string msg(100, 'm');
  for (auto _ : state) {
    AutoResizeStackBuffer<128> buf;
    buf.writeLengthPrefixed(ReadBuffer(msg.data(), uint32_t(msg.size())));
    benchmark::DoNotOptimize(buf.getWriteBuffer().getData());
  }
}
BENCHMARK(BM_FrameSmallMessageInline);

// A page of N framed nodes of 200 bytes into the 512-byte page buffer, which
// moves to the heap once and then grows by the vector's rule.
static void BM_FramePage(benchmark::State& state) {
  const std::string node(200, 'n');
  const int n = int(state.range(0));
  for (auto _ : state) {
    AutoResizeStackBuffer<512> buf;
    for (int i = 0; i < n; ++i) buf.writeLengthPrefixed(ReadBuffer(node.data(), uint32_t(node.size())));
    benchmark::DoNotOptimize(buf.getWriteBuffer().getData());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * 202);
}
BENCHMARK(BM_FramePage)->Arg(2)->Arg(100)->Arg(1000);

static void BM_WriteVarint(benchmark::State& state) {
  uint8_t area[32];
  const uint32_t v = uint32_t(state.range(0));
  for (auto _ : state) {
    FixedSizeOutputBuffer out(WriteBuffer(area, sizeof area));
    out.writeVarint(v);
    benchmark::DoNotOptimize(area[0]);
  }
}
BENCHMARK(BM_WriteVarint)->Arg(1)->Arg(300)->Arg(4294967295);

// Reading a page back string by string until the data ends.
static void BM_ReadPage(benchmark::State& state) {
  const std::string node(200, 'n');
  AutoResizeStackBuffer<512> buf;
  for (int i = 0; i < 1000; ++i) buf.writeLengthPrefixed(ReadBuffer(node.data(), uint32_t(node.size())));
  const ReadBuffer page = buf.getWriteBuffer().toReadBuffer();
  std::string s;
  for (auto _ : state) {
    InputBuffer in(page);
    while (in.remaining() > 0) in.readLengthPrefixedString(s);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * page.getSize());
}
BENCHMARK(BM_ReadPage);
