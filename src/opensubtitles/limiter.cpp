#include "opensubtitles/limiter.h"

#include <algorithm>
#include <chrono>

namespace orvo::opensubtitles {

Limiter::Limiter(double capacity, double perSecond, base::Timer& timer)
    : capacity_(capacity), perSecond_(perSecond), timer_(timer), tokens_(capacity), last_(timer.now()) {}

void Limiter::refill(base::Timer::Clock::time_point now) {
  if (now <= last_) return;
  tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
  last_ = now;
}

base::Result<void> Limiter::Wait(const base::Context& ctx) {
  if (ctx.done()) return base::Fail(ctx.err());
  std::chrono::duration<double> wait{0};
  {
    std::lock_guard lock(mu_);
    refill(timer_.now());
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return {};
    }
    wait = std::chrono::duration<double>((1 - tokens_) / perSecond_);
    if (auto dl = ctx.deadline(); dl && *dl - base::Context::Clock::now() < wait) {
      return base::Fail("opensubtitles: rate limit wait would exceed the context deadline");
    }
    tokens_ -= 1;  // reserved: later callers queue behind this one
  }
  timer_.wait(ctx, nullptr, std::chrono::duration_cast<base::Timer::Clock::duration>(wait));
  if (ctx.done()) {
    std::lock_guard lock(mu_);
    tokens_ += 1;  // the reservation goes back
    return base::Fail(ctx.err());
  }
  return {};
}

}  // namespace orvo::opensubtitles
