// A task body run on a thread of its own under a context of its own: the context ends and the
// thread is joined when the task goes, so a test that returns early (a failed assertion) ends at
// once rather than waiting on a task that watches only its context.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "base/context.h"

namespace orvo::testing {

class ContextTask {
 public:
  // Runs body on a context derived from parent (cancellable by Stop).
  explicit ContextTask(std::function<void(const base::Context&)> body, const base::Context& parent = {})
      : ctx_(parent.WithCancel()), thread_([ctx = ctx_, body = std::move(body)] { body(ctx); }) {}
  ~ContextTask() { Stop(); }
  ContextTask(const ContextTask&) = delete;
  ContextTask& operator=(const ContextTask&) = delete;

  // Ends the context and waits for the body to return.
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Context ctx_;
  std::thread thread_;
};

}  // namespace orvo::testing
