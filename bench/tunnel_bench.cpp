// One yamux stream carrying 1 GiB between two in-process sessions over a socket pair, beside a
// bare copy of the same bytes over a socket pair. The goal: the stream reaches at least 0.7x of
// the bare copy's throughput. The peak resident size shows that a session's memory stays within
// its windows however much passes through.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tunnel/mux_session.h"

namespace {

using namespace orvo::tunnel;

constexpr std::size_t Total = std::size_t(1) << 30;
constexpr std::size_t Chunk = 256 * 1024;

void PeakRSS(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MiB"] = double(u.ru_maxrss) / 1024;
}

void BM_BareSocketPair(benchmark::State& state) {
  std::vector<char> out(Chunk, 'x'), in(Chunk);
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::jthread writer([&] {
      for (std::size_t sent = 0; sent < Total;) {
        ssize_t n = write(fds[0], out.data(), std::min(Chunk, Total - sent));
        if (n <= 0) break;
        sent += std::size_t(n);
      }
      close(fds[0]);
    });
    std::size_t got = 0;
    for (ssize_t n; (n = read(fds[1], in.data(), in.size())) > 0;) got += std::size_t(n);
    writer.join();
    close(fds[1]);
    if (got != Total) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Total));
  PeakRSS(state);
}

void BM_MuxStream(benchmark::State& state) {
  std::vector<char> out(Chunk, 'x'), in(Chunk);
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    mux::Config cfg;
    mux::Session client(FdTransport(fds[0], cfg.connectionWriteTimeout), mux::Role::Client, cfg);
    mux::Session server(FdTransport(fds[1], cfg.connectionWriteTimeout), mux::Role::Server, cfg);
    std::jthread writer([&] {
      auto s = client.Open();
      if (!s) return;
      for (std::size_t sent = 0; sent < Total; sent += Chunk)
        if (!(*s)->WriteAll({out.data(), std::min(Chunk, Total - sent)})) break;
      (*s)->CloseWrite();
    });
    auto s = server.Accept();
    std::size_t got = 0;
    if (s)
      for (;;) {
        auto n = (*s)->ReadSome(in);
        if (!n || *n == 0) break;
        got += *n;
      }
    writer.join();
    if (got != Total) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Total));
  PeakRSS(state);
}

BENCHMARK(BM_BareSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MuxStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
