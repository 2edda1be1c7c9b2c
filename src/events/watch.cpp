#include "events/watch.h"

#include <chrono>

namespace orvo::events {

Watch::Watch(Bus& bus, std::vector<std::string> types, std::function<void()> apply) : apply_(std::move(apply)) {
  // One queued event is enough: apply runs after the queue is emptied and reads the state
  // then, so any change published later finds room again.
  sub_ = bus.SubscribeFuncN(1, Filter(std::move(types)), [wake = wake_] { wake->Notify(); });
  apply_();
}

bool Watch::ApplyPending() {
  bool changed = false;
  while (sub_.Queue().TryPop()) changed = true;
  if (changed) apply_();
  return changed;
}

bool Watch::Wait(const base::Context& ctx, base::Context::Clock::duration timeout) {
  wake_->Wait(ctx, timeout);
  return !ctx.Done() && ApplyPending();
}

void Watch::Run(const base::Context& ctx) {
  while (!ctx.Done()) Wait(ctx, std::chrono::hours(24));
}

}  // namespace orvo::events
