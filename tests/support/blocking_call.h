// A call that blocks, run on a thread of its own: the test sees it wait on an object, releases it,
// and waits for its return with a bound, so a call that never returns fails the test with a
// message instead of hanging it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "waiting_thread.h"

namespace orvo::testing {

class BlockingCall {
 public:
  // Starts call at once. A call still blocked when this is destroyed is left behind (its thread
  // detached): whatever it uses must then outlive the test, so such a call owns what it waits on.
  explicit BlockingCall(std::function<void()> call) : state_(std::make_shared<State>()) {
    thread_ = std::thread([s = state_, call = std::move(call)]() mutable {
      s->tid = ::gettid();
      call();
      call = nullptr;  // what it captured goes before the return is announced
      {
        std::lock_guard lock(s->mu);
        s->returned = true;
      }
      s->cv.notify_all();
    });
  }
  ~BlockingCall() {
    if (Returned(std::chrono::milliseconds(0))) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Waits until the call sleeps on a mutex or condition variable inside obj; false after limit.
  template <class T>
  bool WaitsInside(const T& obj, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return Eventually(
        [&] {
          pid_t tid = state_->tid.load();
          return tid != 0 && ThreadWaitsInside(tid, &obj, sizeof obj);
        },
        limit);
  }
  // Waits up to limit for the call to return; true once it has.
  bool Returned(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->returned; });
  }

 private:
  struct State {
    std::atomic<pid_t> tid{0};
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace orvo::testing
