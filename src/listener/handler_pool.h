// The threads that run request handlers: started on demand up to a cap, kept for reuse; work
// beyond the cap waits for a free thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::listener {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t maxThreads);
  // Runs the queued work to its end, then joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> work);

 private:
  void loop();

  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvo::listener
