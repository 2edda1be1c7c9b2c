// The refresh workers' shared wake-up: a queue of one wake. A wake sent while a worker waits is
// handed to that worker; otherwise it is stored for the first worker that waits, and further
// wakes are absorbed by the stored one.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace orvo::scanner {

class KickQueue {
 public:
  // Never blocks.
  void Notify() {
    std::lock_guard lock(mu_);
    if (waiting_ > handed_) {
      ++handed_;
      cv_.notify_all();
    } else {
      stored_ = true;
    }
  }
  // Waits for a wake, the timeout or the end of ctx; true when a wake was taken.
  bool Wait(const base::Context& ctx, base::Context::Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (std::exchange(stored_, false)) return true;
    ++waiting_;
    bool got = ctx.WaitFor(lock, cv_, timeout, [&] { return handed_ > 0; });
    --waiting_;
    if (got) {
      --handed_;
    } else if (handed_ > waiting_) {
      // A wake handed over as this waiter left waits for the next one.
      --handed_;
      stored_ = true;
    }
    return got;
  }
  // Workers waiting that no wake has been handed to yet.
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_ - handed_;
  }
  // Takes a stored wake without waiting; true when there was one.
  bool Poll() {
    std::lock_guard lock(mu_);
    return std::exchange(stored_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stored_ = false;
  int waiting_ = 0;  // workers in wait
  int handed_ = 0;   // wakes handed to waiting workers and not yet taken
};

}  // namespace orvo::scanner
