// A pool of worker threads that share out the elements of a list.
#pragma once

#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"

namespace orvo::base {

// A fixed set of workers over a list: hands the elements of items, in order and one at a time, to n
// tasks that each call work(element) until it answers false; the feeder stops early when ctx
// ends, and results is closed once every worker is done. Destroying the pool cancels ctx and
// joins its tasks, so a stage that returns early never leaves one behind.
template <class T, class R>
class WorkerPool {
 public:
  template <class Work>
  WorkerPool(Context ctx, const std::vector<T>& items, int n, BoundedQueue<R>& results, Work work)
      : ctx_(std::move(ctx)) {
    for (int i = 0; i < n; ++i) {
      workers_.emplace_back([this, work] {
        const T* item = nullptr;
        while (queue_.Pop(item) == BoundedQueue<const T*>::Popped::Item) {
          if (!work(*item)) return;
        }
      });
    }
    feeder_ = std::jthread([this, &items, &results] {
      for (const T& item : items) {
        if (!queue_.Push(ctx_, &item)) break;
      }
      queue_.Close();
      for (std::jthread& t : workers_) t.join();
      results.Close();
    });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    ctx_.Cancel();
    feeder_.join();
  }

 private:
  Context ctx_;                      // shares its cancellation with the caller's context
  BoundedQueue<const T*> queue_{1};  // no room to speak of: each element goes to a free worker
  std::vector<std::jthread> workers_;
  std::jthread feeder_;
};

}  // namespace orvo::base
