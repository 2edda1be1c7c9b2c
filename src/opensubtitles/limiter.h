// A token bucket: a burst of capacity requests, refilled at a steady rate.
#pragma once

#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace orvo::opensubtitles {

class Limiter {
 public:
  // Starts full.
  Limiter(double capacity, double perSecond, base::Timer& timer);

  // Takes one token, waiting for it; fails at once when ctx's deadline falls before the token
  // would be there, and with ctx's error when ctx ends while waiting.
  base::Result<void> Wait(const base::Context& ctx);

 private:
  void refill(base::Timer::Clock::time_point now);

  const double capacity_;
  const double perSecond_;
  base::Timer& timer_;
  std::mutex mu_;
  double tokens_;  // below 0 while waiters hold reservations
  base::Timer::Clock::time_point last_;
};

}  // namespace orvo::opensubtitles
