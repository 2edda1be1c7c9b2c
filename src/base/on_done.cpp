#include "base/on_done.h"

namespace orvo::base {

OnDone::OnDone(const Context& ctx, std::function<void()> fn) : fn_(std::move(fn)) {
  std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) {
    onCancel_.emplace(ctx.Token(), std::function<void()>([this] { fn_(); }));
    return;
  }
  std::stop_token cancelled = ctx.Token();
  onCancel_.emplace(cancelled, std::function<void()>([this] {
                      std::lock_guard lock(mu_);
                      cv_.notify_all();
                    }));
  watcher_ = std::jthread([this, cancelled, until = *deadline](std::stop_token dropped) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, dropped, until, [&] { return cancelled.stop_requested(); });
    }
    if (!dropped.stop_requested()) fn_();
  });
}

OnDone::~OnDone() {
  // The stop callback's destructor waits for a running callback; the watcher is told to drop
  // the call and joined.
  onCancel_.reset();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

}  // namespace orvo::base
