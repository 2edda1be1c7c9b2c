// A closable bounded FIFO for handing work between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace orvo::base {

// A closable FIFO of at most capacity elements (capacity 0 is taken as 1), for any number of
// producers and consumers.
template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Popped { Item, Timeout, Closed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Waits for room; false when the queue was closed or ctx ended first (v is then dropped).
  bool Push(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(lock, cv_, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // No more pushes; consumers still drain what is queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Takes the next element, waiting until one comes, the queue is closed and empty, or (with a
  // deadline) the deadline passes. A queued element is taken even when the deadline is past.
  Popped Pop(T& out, std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (until) {
      cv_.wait_until(lock, *until, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return Popped::Item;
    }
    return closed_ ? Popped::Closed : Popped::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace orvo::base
