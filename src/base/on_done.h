// Runs a callback when a Context ends, by cancellation or by its deadline (the deadline alone
// does not fire the context's stop token): for waits that cannot watch the context themselves,
// such as a poll inside a library that another thread has to wake.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/context.h"

namespace orvo::base {

class OnDone {
 public:
  // fn runs once, on another thread (or at once here when ctx has already ended), unless this
  // object is destroyed first; after the destructor returns it never runs.
  OnDone(const Context& ctx, std::function<void()> fn);
  ~OnDone();
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Wakes the deadline watcher on cancellation; without a deadline it runs fn itself.
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::jthread watcher_;  // only for a context with a deadline
};

}  // namespace orvo::base
