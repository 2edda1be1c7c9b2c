// Waiting for time to pass, behind an interface, so that loops which wait minutes between
// rounds (heartbeat, uploads, certificate retries) can be driven by a test's own clock.
#pragma once

#include "base/context.h"
#include "base/wake.h"

namespace orvo::base {

class Timer {
 public:
  using Clock = Context::Clock;
  virtual ~Timer() = default;
  virtual Clock::time_point Now() const = 0;
  // Waits up to d for a wake on wake (when given; the wake is consumed and the result is true),
  // the end of ctx or d to pass (false).
  virtual bool Wait(const Context& ctx, Wake* wake, Clock::duration d) = 0;
};

// The steady clock and real waits.
class RealTimer final : public Timer {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool Wait(const Context& ctx, Wake* wake, Clock::duration d) override {
    if (wake) return wake->Wait(ctx, d);
    ctx.Sleep(d);
    return false;
  }
};

// The process's real timer.
inline Timer& SteadyTimer() {
  static RealTimer timer;
  return timer;
}

}  // namespace orvo::base
