// A group of long-lived background tasks: each runs on its own thread under the group's context,
// is listed by name with its state (for a stack dump), and all are joined when the group stops —
// before whatever they use goes (the databases, for the run command's group). A fault escaping a
// task's body ends that task alone (base/guarded.h), logged at ERROR.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace orvo::base {

// What one task is doing now, set by the task itself.
class TaskState {
 public:
  explicit TaskState(std::string name) : name_(std::move(name)), since_(std::chrono::steady_clock::now()) {}
  const std::string& Name() const { return name_; }
  // Records a new state word ("waiting", "dumping") and when it began.
  void Set(std::string_view state);
  // The state and how long the task has been in it.
  std::pair<std::string, std::chrono::steady_clock::duration> Get() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::string state_ = "starting";
  std::chrono::steady_clock::time_point since_;
};

// One line of the task list.
struct TaskInfo {
  std::string name;
  std::string state;
  std::chrono::steady_clock::duration inState{};
};

class Tasks {
 public:
  using Body = std::function<void(const Context& ctx, TaskState& state)>;

  // ctx is the context that every task watches; Stop cancels it. A task's fault goes to log, or
  // without one to the process logger of the moment (which the run command installs after it
  // made its group).
  explicit Tasks(Context ctx, std::optional<Logger> log = std::nullopt) : ctx_(std::move(ctx)), log_(std::move(log)) {}
  // Stop.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts body on its own thread, in state "running"; it ends in state "ended", or "failed" when
  // a fault ended it ("Task <name> ended by a fault: <text>" at ERROR).
  void Spawn(std::string name, Body body);
  // A way to end a task that blocks outside the context (an accept loop); run by Stop.
  void OnStop(std::function<void()> stop);
  // Cancels the run context, runs the stop hooks newest first and joins every task. Later calls
  // do nothing. Never call it from a task.
  void Stop();
  // Every task started, in start order.
  std::vector<TaskInfo> List() const;

 private:
  Context ctx_;
  const std::optional<Logger> log_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TaskState>> states_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> stops_;
  bool stopped_ = false;
};

}  // namespace orvo::base
