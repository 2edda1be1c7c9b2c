// The threads that run request handlers: started on demand up to a cap, kept for reuse while
// requests keep coming and ended after a while without one; work beyond the cap waits for a
// free thread, first come, first served. Its threads keep SIGPIPE blocked: a write to a socket
// whose client has gone fails rather than ending the process, and a fault escaping one work is
// logged and ends that work only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace orvo::listener {

class HandlerPool {
 public:
  // Threads idle for longer than idleLimit end, down to keepWarm of them.
  explicit HandlerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit = std::chrono::seconds(10),
                       std::size_t keepWarm = 4, base::Logger log = base::DefaultLogger());
  // Runs the queued work to its end, then joins every thread.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs work on a free thread, a new one below the cap, else when one is free. When no new
  // thread can start, work waits for a running one; with none running it throws the system's
  // error (the work is not taken).
  void Submit(std::function<void()> work);
  // Threads alive now (for tests and figures).
  std::size_t Threads();

 private:
  // One thread. An idle one waits on its own signal, so a hand-off wakes exactly the thread that
  // takes the work, which then needs no shared lock to find it; a thread that went idle a
  // moment ago is still watching for work and needs no wake-up at all.
  enum : int { Idle, Sleeping, Go };
  struct Worker {
    std::thread thread;
    std::atomic<int> state{Idle};
    std::mutex mu;  // for sleeping and waking only
    std::condition_variable cv;
    std::function<void()> work;  // set before state becomes Go, or before its thread starts
    bool granted = false;        // taken off the idle list by a hand-off (under the pool's mu_)
  };

  // A thread's life, from the work it was started with.
  void loop(Worker* w);
  static void wake(Worker* w);
  // Waits until the worker is handed work; false when it ends instead.
  bool awaitWork(Worker* w);
  // Whether the worker, idle and not handed anything, ends now (under mu_); moves it to retired_.
  bool retireLocked(Worker* w);

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleLimit_;
  const std::size_t keepWarm_;
  const base::Logger log_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<Worker*> idle_;  // most recently idle last: it is handed work first
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;  // ended threads, joined by the next start
  bool stopping_ = false;
};

}  // namespace orvo::listener
