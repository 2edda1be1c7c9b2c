// Periodic scans: once "scanIntervalMinutes" is above 0, a library whose last finished scan is
// older than that gets a full scan, evaluated once a minute while the queue is idle.
#include <fmt/format.h>

#include <limits>
#include <random>

#include "base/text.h"
#include "prefs/keys.h"
#include "scanqueue/queue.h"
#include "store/prefs.h"
#include "store/store.h"

namespace orvo::scanqueue {

namespace {

using namespace std::chrono_literals;

constexpr auto EvaluateEvery = 60s;

}  // namespace

void Queue::RunScheduler(const base::Context& ctx) {
  std::random_device rd;
  int delay = std::uniform_int_distribution<int>(0, 59)(rd);
  d_.Log.Debug(fmt::format("Scheduler: first periodic-scan evaluation in {}s", delay));
  if (!ctx.Sleep(std::chrono::seconds(delay))) return;
  // A fixed ticker: an evaluation that overruns a tick drops it rather than making it up.
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    ScheduleDue(ctx, base::NowMs());
    auto now = std::chrono::steady_clock::now();
    do next += EvaluateEvery;
    while (next <= now);
    if (!ctx.Sleep(next - now)) return;
  }
}

void Queue::ScheduleDue(const base::Context& ctx, int64_t nowMs) {
  int64_t minutes = store::StorePrefs(*d_.Store).Get(ctx, prefs::kScanIntervalMinutes);
  if (minutes <= 0) return;
  if (Busy()) {
    d_.Log.Verbose("Scheduler: skipping this tick — the queue is busy");
    return;
  }
  auto libraries = d_.Store->LibraryFolders(ctx);
  if (!libraries) {
    d_.Log.Warn(fmt::format("Scheduler: listing libraries failed: {}", libraries.error().Message()));
    return;
  }
  // Saturating: an interval too long for the clock puts the cut-off before every scan, so
  // only a library never scanned is due.
  int64_t cutoff = 0;
  int64_t span = 0;
  if (__builtin_mul_overflow(minutes, int64_t{60'000}, &span) || __builtin_sub_overflow(nowMs, span, &cutoff))
    cutoff = std::numeric_limits<int64_t>::min();
  for (const store::Library& l : *libraries) {
    auto last = d_.Store->LastFinishedScan(ctx, l.ID);
    if (!last) {
      d_.Log.Warn(
          fmt::format("Scheduler: scan-history lookup for library {} failed: {}", l.ID, last.error().Message()));
      continue;
    }
    if (*last == 0) {
      d_.Log.Debug(
          fmt::format("Scheduler: library {} '{}' is due for its periodic scan (never scanned)", l.ID, l.Title));
    } else if (*last > cutoff) {
      continue;
    } else {
      auto age = std::chrono::round<std::chrono::minutes>(std::chrono::milliseconds(nowMs - *last));
      d_.Log.Debug(fmt::format("Scheduler: library {} '{}' is due for its periodic scan (last finished {} ago)", l.ID,
                               l.Title, base::FormatDuration(age)));
    }
    Enqueue(l.ID, "", "scheduled");
  }
}

}  // namespace orvo::scanqueue
