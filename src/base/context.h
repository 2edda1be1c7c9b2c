// Cancellation context: a stop signal plus an optional deadline, inherited by children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace orvo::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context();

  // A child that ends when this one ends or when cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends after the timeout (or this context's earlier deadline).
  Context WithTimeout(Clock::duration timeout) const;
  // A child that ignores this context's cancellation and deadline (shutdown work).
  Context WithoutCancel() const;

  // Ends this context and its children; no effect on the parent. Safe from any thread.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else an empty error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Stop token that fires on cancel() (the deadline alone does not fire it; waits use deadline()).
  std::stop_token Token() const;

  // Sleeps for d or until the context ends; false when it ended.
  bool Sleep(Clock::duration d) const;

  // Waits on cv until pred holds, the timeout passes, or the context ends.
  // Returns pred() as last seen.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Clock::duration timeout,
               Pred pred) const {
    auto until = Clock::now() + timeout;
    if (auto dl = Deadline(); dl && *dl < until) until = *dl;
    return cv.wait_until(lock, Token(), until, pred);
  }
  // Waits on cv until pred holds or the context ends (honouring the deadline).
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
    if (auto dl = Deadline()) return cv.wait_until(lock, Token(), *dl, pred);
    return cv.wait(lock, Token(), pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvo::base
