// One yamux stream carrying 1 GiB between two in-process sessions over a socket pair, beside a
// bare copy of the same bytes over a socket pair. The two alternate round by round in one run
// (which goes first alternates too), so both see the same load of a shared machine; the run
// reports the median and the best of the rounds' ratios (stream throughput over bare), the load
// average over the rounds, and what each side cost the process per GiB (processor time, sleeps). The goal: the stream
// reaches at least 0.7x of the bare copy's throughput. The peak resident size shows that a session's memory stays
// within its windows however much passes through.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// Copies Total bytes over a bare socket pair; answers whether every byte arrived.
bool bareCopy(std::vector<char>& out, std::vector<char>& in) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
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
  return got == Total;
}

// Carries Total bytes on one stream between two sessions over a socket pair.
bool muxCopy(std::vector<char>& out, std::vector<char>& in) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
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
  return got == Total;
}

// What one side of a round cost the whole process: processor time and the times a thread went
// to sleep waiting (each a wake-up later).
struct Cost {
  double seconds = 0, cpuSeconds = 0, sleeps = 0;
  Cost& operator+=(const Cost& o) {
    seconds += o.seconds, cpuSeconds += o.cpuSeconds, sleeps += o.sleeps;
    return *this;
  }
};

Cost usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {0, sec(u.ru_utime) + sec(u.ru_stime), double(u.ru_nvcsw)};
}

template <class F>
Cost costOf(F&& copy, bool& ok) {
  Cost before = usage();
  auto t0 = std::chrono::steady_clock::now();
  ok = copy() && ok;
  Cost after = usage();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          after.cpuSeconds - before.cpuSeconds, after.sleeps - before.sleeps};
}

// Each iteration is one round: a bare copy and a stream copy, in alternating order.
void BM_MuxVersusBare(benchmark::State& state) {
  std::vector<char> out(Chunk, 'x'), in(Chunk);
  std::vector<double> ratios;
  Cost bareTotal, muxTotal;
  double loadSum = 0;
  for (auto _ : state) {
    bool ok = true;
    Cost bare, mux;
    auto bareRun = [&] { bare = costOf([&] { return bareCopy(out, in); }, ok); };
    auto muxRun = [&] { mux = costOf([&] { return muxCopy(out, in); }, ok); };
    if (ratios.size() % 2 == 0) bareRun(), muxRun();
    else muxRun(), bareRun();
    if (!ok) {
      state.SkipWithError("short copy");
      return;
    }
    ratios.push_back(bare.seconds / mux.seconds);  // throughput of the stream over that of the bare copy
    bareTotal += bare;
    muxTotal += mux;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) loadSum += load[0];
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = double(ratios.size());
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_best"] = ratios.back();
  state.counters["bare_MiB_s"] = n * double(Total) / bareTotal.seconds / (1 << 20);
  state.counters["mux_MiB_s"] = n * double(Total) / muxTotal.seconds / (1 << 20);
  // Per GiB carried: processor milliseconds and sleeps (wake-ups) of the whole process.
  state.counters["bare_cpu_ms"] = bareTotal.cpuSeconds * 1000 / n;
  state.counters["mux_cpu_ms"] = muxTotal.cpuSeconds * 1000 / n;
  state.counters["bare_sleeps"] = bareTotal.sleeps / n;
  state.counters["mux_sleeps"] = muxTotal.sleeps / n;
  state.counters["load_1m"] = loadSum / n;
  PeakRSS(state);
}

BENCHMARK(BM_MuxVersusBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);

}  // namespace
