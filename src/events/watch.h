// Following published state: subscribe first, then read. A service that applies a preference
// or any other state subscribes to its change events before it reads the current value, so a
// change published in between is never lost. Watch does both, in that order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/wake.h"
#include "events/bus.h"

namespace orvo::events {

class Watch {
 public:
  // Subscribes to the event types, then calls apply once. Later, apply runs once for each
  // batch of those events; it reads the state afresh, so events that coalesce lose nothing.
  Watch(Bus& bus, std::vector<std::string> types, std::function<void()> apply);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Applies again when a change arrived since the last call; never waits. True when applied.
  bool ApplyPending();
  // Waits for a change, the timeout or the end of ctx, then applies what is pending. True
  // when it applied.
  bool Wait(const base::Context& ctx, base::Context::Clock::duration timeout);
  // Applies after every change until ctx ends.
  void Run(const base::Context& ctx);

 private:
  std::function<void()> apply_;
  std::shared_ptr<base::Wake> wake_ = std::make_shared<base::Wake>();
  Subscription sub_;
};

}  // namespace orvo::events
