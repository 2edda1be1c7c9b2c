// A timer whose time moves only when the test says so. Loops wait on it as on the real one; the
// test sees how many waits are pending and their deadlines, and moves time to release them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "base/timer.h"

namespace orvo::testing {

class ManualTimer final : public base::Timer {
 public:
  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool Wait(const base::Context& ctx, base::Wake* wake, Clock::duration d) override {
    std::unique_lock lock(mu_);
    auto until = now_ + d;
    auto id = next_++;
    waits_[id] = until;
    cv_.notify_all();
    bool woke = false;
    // A wake is a flag of its own, so it is polled between short real waits.
    for (;;) {
      if (wake && wake->Poll()) {
        woke = true;
        break;
      }
      if (ctx.Done() || now_ >= until) break;
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    waits_.erase(id);
    cv_.notify_all();
    return woke;
  }

  // Moves time forward by d, releasing the waits that end by then.
  void advance(Clock::duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    cv_.notify_all();
  }

  // Waits (really, up to a generous limit) until n or more waits are pending, not counting
  // those that time has already released; false on timeout.
  bool awaitWaiters(std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pending() >= n; });
  }

  // The earliest deadline of the pending waits, as time from now; none when nothing waits.
  std::optional<Clock::duration> nextDeadline() const {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, until] : waits_)
      if (until > now_ && (!earliest || until < *earliest)) earliest = until;
    if (!earliest) return std::nullopt;
    return *earliest - now_;
  }

  // Moves time to the earliest pending deadline once a wait is pending; answers how far.
  Clock::duration advanceToNextDeadline() {
    awaitWaiters();
    auto d = nextDeadline().value_or(Clock::duration::zero());
    advance(d);
    return d;
  }

 private:
  std::size_t pending() const {
    return std::size_t(std::count_if(waits_.begin(), waits_.end(), [&](const auto& w) { return w.second > now_; }));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_{std::chrono::hours(1000)};
  std::map<int, Clock::time_point> waits_;
  int next_ = 0;
};

}  // namespace orvo::testing
