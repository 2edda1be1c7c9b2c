// The batcher the scan stages share, the closable bounded queue that feeds it, and the
// worker pool that fills that queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvo::scanner {

// A closable FIFO of at most capacity elements (capacity 0 is taken as 1), for any number of
// producers and consumers.
template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Pop { Item, Timeout, Closed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Waits for room; false when the queue was closed or ctx ended first (v is then dropped).
  bool push(const base::Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (!ctx.wait(lock, cv_, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // No more pushes; consumers still drain what is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Takes the next element, waiting until one comes, the queue is closed and empty, or (with a
  // deadline) the deadline passes. A queued element is taken even when the deadline is past.
  Pop pop(T& out, std::optional<Clock::time_point> until = std::nullopt) {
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
      return Pop::Item;
    }
    return closed_ ? Pop::Closed : Pop::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The workers of a scan stage: hands the elements of items, in order and one at a time, to n
// tasks that each call work(element) until it answers false; the feeder stops early when ctx
// ends, and results is closed once every worker is done. Destroying the pool cancels ctx and
// joins its tasks, so a stage that returns early never leaves one behind.
template <class T, class R>
class WorkerPool {
 public:
  template <class Work>
  WorkerPool(const base::Context& ctx, const std::vector<T>& items, int n, BoundedQueue<R>& results, Work work)
      : ctx_(ctx) {
    for (int i = 0; i < n; ++i) {
      workers_.emplace_back([this, work] {
        const T* item = nullptr;
        while (queue_.pop(item) == BoundedQueue<const T*>::Pop::Item) {
          if (!work(*item)) return;
        }
      });
    }
    feeder_ = std::jthread([this, &items, &results] {
      for (const T& item : items) {
        if (!queue_.push(ctx_, &item)) break;
      }
      queue_.close();
      for (std::jthread& t : workers_) t.join();
      results.close();
    });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    ctx_.cancel();
    feeder_.join();
  }

 private:
  const base::Context& ctx_;
  BoundedQueue<const T*> queue_{1};  // no room to speak of: each element goes to a free worker
  std::vector<std::jthread> workers_;
  std::jthread feeder_;
};

// Drains in into batches: add(element) appends to the caller's batch and returns its length;
// flush() writes the batch (an empty one is the caller's to ignore). A batch is flushed when it
// reaches size elements, delay after its first element arrived, or when in is closed and empty
// (one last flush, whose result is returned). The first failing flush ends the drain.
template <class T, class Add, class Flush>
base::Result<void> drainBatches(BoundedQueue<T>& in, std::chrono::nanoseconds delay, std::size_t size, Add add,
                                Flush flush) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> timer;
  for (;;) {
    T v;
    switch (in.pop(v, timer)) {
      case BoundedQueue<T>::Pop::Item:
        if (std::size_t n = add(std::move(v)); n < size) {
          if (!timer) timer = Clock::now() + delay;
          break;
        }
        timer.reset();
        if (base::Result<void> r = flush(); !r) return r;
        break;
      case BoundedQueue<T>::Pop::Timeout:
        timer.reset();
        if (base::Result<void> r = flush(); !r) return r;
        break;
      case BoundedQueue<T>::Pop::Closed:
        return flush();
    }
  }
}

}  // namespace orvo::scanner
