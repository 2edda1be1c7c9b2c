/*
 * Filters progress updates by comparing each with the last one passed, whose key, count and time
 * the returned function keeps.
 */
#include "scanner/coalesce.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

namespace orvo::scanner {

ProgressFunc CoalesceProgress(std::chrono::nanoseconds interval, ProgressFunc next) {
  return coalesceProgress(interval, std::move(next), [] { return std::chrono::steady_clock::now(); });
}

ProgressFunc coalesceProgress(std::chrono::nanoseconds interval, ProgressFunc next,
                              std::function<std::chrono::steady_clock::time_point()> now) {
  struct State {
    std::mutex mu;
    std::string key;
    int64_t done = 0;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  // Held by pointer so that copies of the returned function act as one filter.
  auto state = std::make_shared<State>();
  return [state, interval, next = std::move(next), now = std::move(now)](const Progress& p) {
    std::string key = fmt::format("{}|{}", p.LibraryID, p.Stage);
    auto t = now();
    {
      std::lock_guard lock(state->mu);
      // With an interval of 100 ms, updates at 0, 60 and 120 ms pass, drop and pass: a dropped one
      // leaves the state alone.
      bool passes = key != state->key || (p.Total > 0 && p.Done >= p.Total) || p.Done < state->done || !state->at ||
                    t - *state->at >= interval;
      if (!passes) return;
      state->key = std::move(key);
      state->done = p.Done;
      state->at = t;
    }
    // Called after the lock is released, so a slow next does not hold up other callers at the
    // mutex.
    next(p);
  };
}

}  // namespace orvo::scanner
