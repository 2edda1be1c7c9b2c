// The batcher the scan stages share: drains a bounded queue into batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/bounded_queue.h"
#include "base/error.h"

namespace orvo::scanner {

// Drains in into batches: add(element) appends to the caller's batch and returns its length;
// flush() writes the batch (an empty one is the caller's to ignore). A batch is flushed when it
// reaches size elements, delay after its first element arrived, or when in is closed and empty
// (one last flush, whose result is returned). The first failing flush ends the drain.
template <class T, class Add, class Flush>
base::Result<void> drainBatches(base::BoundedQueue<T>& in, std::chrono::nanoseconds delay, std::size_t size, Add add,
                                Flush flush) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> timer;
  for (;;) {
    T v;
    switch (in.Pop(v, timer)) {
      case base::BoundedQueue<T>::Popped::Item:
        if (std::size_t n = add(std::move(v)); n < size) {
          if (!timer) timer = Clock::now() + delay;
          break;
        }
        timer.reset();
        if (base::Result<void> r = flush(); !r) return r;
        break;
      case base::BoundedQueue<T>::Popped::Timeout:
        timer.reset();
        if (base::Result<void> r = flush(); !r) return r;
        break;
      case base::BoundedQueue<T>::Popped::Closed: return flush();
    }
  }
}

}  // namespace orvo::scanner
