/*
 * Keeps cancellation as a tree of shared states. A stop request travels from parent to child
 * through stop callbacks, while a deadline is copied into the child at creation and from then on
 * only compared with the clock. Copies of a Context share one state, so cancelling one copy ends
 * them all.
 */
#include "base/context.h"

#include <functional>

namespace orvo::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Forwards the parent's stop to this context; empty for the root and detached children.
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while linked
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->parent = state_;
  std::stop_source src = child->source;
  // If the parent has already stopped, the callback runs during emplace and the child starts out
  // cancelled. It captures the stop source, not the child State, which would then own itself.
  child->link.emplace(state_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  Context child = WithCancel();
  auto dl = Clock::now() + timeout;
  // With 2 s left on the parent, a 5 s timeout still leaves 2 s.
  if (!child.state_->deadline || dl < *child.state_->deadline) child.state_->deadline = dl;
  return child;
}

Context Context::WithoutCancel() const { return Context(); }

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  if (state_->source.stop_requested()) return Error::Of(ErrCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::Of(ErrDeadlineExceeded);
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::Sleep(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so spurious wakeups do not shorten the sleep.
  WaitFor(lock, cv, d, [] { return false; });
  return !Done();
}

}  // namespace orvo::base
