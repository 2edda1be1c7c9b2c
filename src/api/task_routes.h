// The owner's maintenance tasks: their list with the maintenance window and the backup folder,
// and the commands to run one now and to stop one.
#pragma once

#include "api/caller.h"

namespace orvo::tasks {
class Runner;
}

namespace orvo::api {

class Answers;

class TaskRoutes {
 public:
  TaskRoutes(tasks::Runner& tasks, const Answers& answers);

  void HandleListTasks(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleRunTask(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleStopTask(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  tasks::Runner& tasks_;
  const Answers& answers_;
};

}  // namespace orvo::api
