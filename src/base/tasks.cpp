/*
 * Runs a group of named threads and ends them together. Spawn gives each body a TaskState that the
 * thread and the group's list share, so List can still report a task after it has ended. One mutex
 * guards the lists and the stopped flag; Stop takes the threads and hooks out under it, then
 * cancels, runs the hooks and joins with the mutex free.
 */
#include "base/tasks.h"

#include <pthread.h>

#include "base/guarded.h"

namespace orvo::base {

void TaskState::Set(std::string_view state) {
  std::lock_guard lock(mu_);
  // Setting the same word again keeps since_, so the time counts from the first of the repeats.
  if (state_ == state) return;
  state_ = state;
  since_ = std::chrono::steady_clock::now();
}

std::pair<std::string, std::chrono::steady_clock::duration> TaskState::Get() const {
  std::lock_guard lock(mu_);
  return {state_, std::chrono::steady_clock::now() - since_};
}

Tasks::~Tasks() { Stop(); }

void Tasks::Spawn(std::string name, Body body) {
  auto state = std::make_shared<TaskState>(std::move(name));
  // Held until the thread is in threads_: either Stop finds it there to join, or Spawn finds
  // stopped_ set.
  std::lock_guard lock(mu_);
  if (stopped_) return;  // shutting down: nothing would join it
  states_.push_back(state);
  threads_.emplace_back([ctx = ctx_, log = log_, state, body = std::move(body)] {
    // The kernel keeps 15 characters of a thread name; enough to tell tasks apart in a debugger.
    ::pthread_setname_np(::pthread_self(), state->Name().substr(0, 15).c_str());
    state->Set("running");
    bool returned = RunTask(log ? *log : DefaultLogger(), "Task " + state->Name(), [&] { body(ctx, *state); });
    state->Set(returned ? "ended" : "failed");
  });
}

void Tasks::OnStop(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stops_.push_back(std::move(stop));
}

void Tasks::Stop() {
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
    stops.swap(stops_);
  }
  ctx_.Cancel();
  // Hooks run before the joins, since a task blocked outside the context may not return until its
  // hook has run.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
  for (std::thread& t : threads) t.join();
}

std::vector<TaskInfo> Tasks::List() const {
  std::lock_guard lock(mu_);
  std::vector<TaskInfo> out;
  out.reserve(states_.size());
  for (const auto& s : states_) {
    auto [state, in] = s->Get();
    out.push_back({s->Name(), std::move(state), in});
  }
  return out;
}

}  // namespace orvo::base
