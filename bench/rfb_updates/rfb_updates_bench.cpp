// Full-frame raw updates of a 1920x1080 desktop to a viewer on loopback TCP:
// frames per second and bytes per second, with the viewer at the server's 32
// bits per pixel (plain copy) and at 16 bits per pixel (translated).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rfbupdate.h"
#include "server_harness.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A connected pair of loopback TCP sockets: {server end, viewer end}.
bool loopbackPair(int fds[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener);
    return false;
  }
  fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  fds[0] = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  const int on = 1;
  if (fds[0] >= 0) ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return ok && fds[0] >= 0;
}

void FullFrameRaw(benchmark::State& state) {
  const int clientBits = int(state.range(0));
  rfbSetLogEnabled(false);
  kvrtest::server::TestScreen screen(kWidth, kHeight);
  int fds[2];
  if (!loopbackPair(fds)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  rfbClientPtr cl = kvrtest::server::makeClient(screen.get(), fds[0]);
  if (clientBits == 16) {
    cl->clientPixelFormat = rfbPixelFormatInfo{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
    rfbSetTranslateFunction(cl);
  }
  // The viewer drains everything; the server is paced by the socket alone.
  std::atomic<bool> stop{false};
  std::thread viewer([&] {
    static char sink[1 << 16];
    while (!stop.load()) {
      const ssize_t n = ::recv(fds[1], sink, sizeof sink, 0);
      if (n <= 0) break;
    }
  });
  const std::int64_t frameBytes = 4 + 12 + std::int64_t(kWidth) * kHeight * (clientBits / 8);
  for (auto _ : state) {
    rfbLockMutex(cl->updateLock);
    sraRgn* all = sraRgnNewRect(0, 0, kWidth, kHeight);
    sraRgnUnite(cl->changedRegion, all);
    sraRgnUnite(cl->requestRegion, all);
    sraRgnFree(all);
    rfbUnlockMutex(cl->updateLock);
    if (!kvrtest::server::sendUpdateNow(cl)) {
      state.SkipWithError("update failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * frameBytes);
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  stop.store(true);
  ::shutdown(fds[1], SHUT_RDWR);
  viewer.join();
  kvrtest::server::freeClient(cl);
  ::close(fds[1]);
}

BENCHMARK(FullFrameRaw)->Arg(32)->Arg(16)->ArgName("bpp")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
