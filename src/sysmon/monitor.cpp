/*
 * Collects sent bytes in two atomic counters and the per-key table, which a once-a-second loop
 * turns into samples. Each tick drains the counters, reads the load gauges when due, stores the
 * samples in the rings under mu_ and publishes them if there is a bus. Snapshots copy from the
 * rings under the same lock.
 */
#include "sysmon/monitor.h"

#include <unistd.h>

#include <boost/json/object.hpp>

#include "base/text.h"
#include "events/names.h"

namespace orvo::sysmon {

namespace {

using namespace std::chrono_literals;

template <class Sample>
void append(std::deque<Sample>& ring, std::size_t bound, Sample s) {
  if (ring.size() >= bound) ring.pop_front();
  ring.push_back(std::move(s));
}

template <class Sample>
std::vector<Sample> newerThan(const std::deque<Sample>& ring, int64_t cutoff) {
  // Walks back from the newest sample and stops at the first one too old, so it relies on the ring
  // being in time order. A sample taken exactly at the cutoff is left out.
  auto first = ring.end();
  while (first != ring.begin() && std::prev(first)->At > cutoff) --first;
  return {first, ring.end()};
}

}  // namespace

Monitor::Monitor(base::Logger log, events::Bus* bus, MonitorOptions opts)
    : log_(std::move(log)),
      bus_(bus),
      nowMs_(opts.nowMs ? std::move(opts.nowMs) : std::function<int64_t()>(base::NowMs)),
      host_(opts.procRoot) {
  // A failure leaves proc_ empty; host load and bandwidth are still sampled.
  auto proc = ProcessGauges::Open(opts.procRoot, ::getpid());
  if (proc) proc_ = std::move(*proc);
  else log_.Warn("sysmon: no process handle — process gauges disabled", {base::Err(proc.error())});
}

void Monitor::AccountFor(std::string_view key, int64_t n, bool lan) {
  if (n <= 0) return;
  (lan ? lanBytes_ : wanBytes_).fetch_add(n, std::memory_order_relaxed);
  if (!key.empty()) keys_.Add(key, n, now() / 1000);
}

int64_t Monitor::RateFor(std::string_view key) const { return keys_.Rate(key, now() / 1000); }

void Monitor::Run(const base::Context& ctx) {
  // Primes the CPU readings so the first real ones measure from here.
  host_.CPUPercent();
  if (proc_) proc_->CPUPercent(now());
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += 1s;
    // A late tick is not made up for: the next one is a second after this one.
    if (auto late = std::chrono::steady_clock::now(); next < late) next = late;
    if (!ctx.Sleep(next - std::chrono::steady_clock::now())) return;
    Tick();
  }
}

void Monitor::Tick() {
  BWSample bw = sampleBandwidth();
  std::optional<SysSample> sys;
  if (ticks_ % 5 == 0) sys = sampleSystem();
  if (ticks_ % 60 == 0) keys_.EvictIdle(now() / 1000);
  ++ticks_;
  // Without a bus the rings are still filled and idle keys still removed.
  if (!bus_) return;
  boost::json::object payload{{"bandwidth", bw.Wire()}};
  if (sys) payload["system"] = sys->Wire();
  bus_->PublishAt(events::kMetricsSample, now(), events::MakeData(std::move(payload)));
}

BWSample Monitor::sampleBandwidth() {
  // exchange reads and resets in one step, so bytes counted meanwhile land in this sample or the
  // next, never in both or neither.
  BWSample s{now(), lanBytes_.exchange(0), wanBytes_.exchange(0)};
  std::lock_guard lock(mu_);
  append(bwRing_, BandwidthRing, s);
  return s;
}

SysSample Monitor::sampleSystem() {
  // A gauge without a reading keeps the value SysSample starts with.
  SysSample s;
  s.At = now();
  if (auto cpu = host_.CPUPercent()) s.CPUHost = *cpu;
  auto mem = host_.Memory();
  // The test on total also protects the division; 8000 in total with 6000 available gives 25
  // percent used.
  if (mem && mem->total > 0) {
    s.MemHost = double(mem->total - mem->available) / double(mem->total) * 100;
    s.MemTotal = mem->total;
  }
  if (proc_) {
    if (auto cpu = proc_->CPUPercent(s.At)) s.CPUProc = *cpu;
    if (auto rss = proc_->ResidentBytes(); rss && mem && mem->total > 0)
      s.MemProc = double(*rss) / double(mem->total) * 100;
  }
  // Locked only after the gauges are read, so snapshots do not wait for file reads.
  std::lock_guard lock(mu_);
  append(sysRing_, SystemRing, s);
  return s;
}

std::vector<BWSample> Monitor::SnapshotBandwidth(std::chrono::milliseconds span) const {
  int64_t cutoff = now() - span.count();
  std::lock_guard lock(mu_);
  return newerThan(bwRing_, cutoff);
}

std::vector<SysSample> Monitor::SnapshotSystem(std::chrono::milliseconds span) const {
  int64_t cutoff = now() - span.count();
  std::lock_guard lock(mu_);
  return newerThan(sysRing_, cutoff);
}

}  // namespace orvo::sysmon
