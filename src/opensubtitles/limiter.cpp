/*
 * Hands out request slots from a bucket that is topped up on demand, from the time passed since
 * the last top-up. Wait takes or reserves a token under the lock but sleeps outside it, so callers
 * queue up by pushing the count below zero.
 */
#include "opensubtitles/limiter.h"

#include <algorithm>
#include <chrono>

namespace orvo::opensubtitles {

Limiter::Limiter(double capacity, double perSecond, base::Timer& timer)
    : capacity_(capacity), perSecond_(perSecond), timer_(timer), tokens_(capacity), last_(timer.Now()) {}

void Limiter::refill(base::Timer::Clock::time_point now) {
  if (now <= last_) return;
  tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
  last_ = now;
}

base::Result<void> Limiter::Wait(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::chrono::duration<double> wait{0};
  {
    std::lock_guard lock(mu_);
    refill(timer_.Now());
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return {};
    }
    // At 4 tokens a second, a caller who finds 0 tokens waits 0.25 s and leaves -1; the next one
    // then waits 0.5 s.
    wait = std::chrono::duration<double>((1 - tokens_) / perSecond_);
    if (auto dl = ctx.Deadline(); dl && *dl - base::Context::Clock::now() < wait) {
      return base::Fail("opensubtitles: rate limit wait would exceed the context deadline");
    }
    tokens_ -= 1;  // reserved: later callers queue behind this one
  }
  timer_.Wait(ctx, nullptr, std::chrono::duration_cast<base::Timer::Clock::duration>(wait));
  if (ctx.Done()) {
    std::lock_guard lock(mu_);
    tokens_ += 1;  // the reservation goes back
    return base::Fail(ctx.Err());
  }
  return {};
}

}  // namespace orvo::opensubtitles
