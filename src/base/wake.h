// A one-slot wake-up: notify() sets a pending flag that one later wait consumes;
// further notifies before that wait are absorbed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace orvo::base {

class Wake {
 public:
  // Never blocks.
  void Notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified, the timeout passes or the context ends; true when a wake was consumed.
  bool Wait(const Context& ctx, Context::Clock::duration timeout) {
    std::unique_lock lock(mu_);
    bool woke = ctx.WaitFor(lock, cv_, timeout, [&] { return pending_; });
    pending_ = false;
    return woke;
  }
  // Consumes a pending wake without waiting.
  bool Poll() {
    std::lock_guard lock(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace orvo::base
