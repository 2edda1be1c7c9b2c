// The system monitor: counts the bytes the server sends (LAN, WAN and per stream key), samples
// bandwidth every second and host and process load every fifth second into two bounded rings,
// and publishes each second's sample as "metrics.sample".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "events/bus.h"
#include "sysmon/gauges.h"
#include "sysmon/key_rates.h"
#include "sysmon/samples.h"

namespace orvo::sysmon {

// Ten minutes of bandwidth samples and an hour of load samples.
inline constexpr std::size_t BandwidthRing = 600;
inline constexpr std::size_t SystemRing = 720;

struct MonitorOptions {
  // Wall clock in Unix ms; the system clock when empty.
  std::function<int64_t()> nowMs;
  // Where the host and process gauges are read.
  std::string procRoot = "/proc";
};

class Monitor {
 public:
  // bus may be null: then nothing is published.
  Monitor(base::Logger log, events::Bus* bus, MonitorOptions opts = {});

  // Counts n bytes sent (nothing when n <= 0) as LAN or WAN traffic and, when key is not empty,
  // toward the key's rate. Safe from any thread.
  void AccountFor(std::string_view key, int64_t n, bool lan);
  // Bytes per second of the key over the five whole seconds before the current one.
  int64_t RateFor(std::string_view key) const;

  // Takes a sample every second until ctx ends.
  void Run(const base::Context& ctx);
  // One second of Run: a bandwidth sample; a load sample on every fifth tick and an idle-key
  // pass on every sixtieth, the first tick included; then the publication.
  void Tick();

  // Copies of the samples taken within span before now, oldest first.
  std::vector<BWSample> SnapshotBandwidth(std::chrono::milliseconds span) const;
  std::vector<SysSample> SnapshotSystem(std::chrono::milliseconds span) const;

 private:
  int64_t now() const { return nowMs_(); }
  BWSample sampleBandwidth();
  SysSample sampleSystem();

  base::Logger log_;
  events::Bus* bus_;
  std::function<int64_t()> nowMs_;
  std::atomic<int64_t> lanBytes_{0};
  std::atomic<int64_t> wanBytes_{0};
  KeyRates keys_;
  // Read only by the sampling task.
  HostGauges host_;
  std::optional<ProcessGauges> proc_;
  uint64_t ticks_ = 0;

  mutable std::mutex mu_;  // guards the rings
  std::deque<BWSample> bwRing_;
  std::deque<SysSample> sysRing_;
};

}  // namespace orvo::sysmon
