/*
 * Translates the task requests into calls on the task runner and its results into HTTP answers.
 * The handlers keep no state of their own: the runner knows the tasks, the window and the backup
 * folder, and it decides whether a task may start. Its error kinds become 404 or 409, and what is
 * left goes to Internal.
 */
#include "api/task_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/admin_json.h"
#include "api/answers.h"
#include "api/reply.h"
#include "api/router.h"
#include "tasks/runner.h"
#include "transcode/capabilities.h"

namespace orvo::api {

namespace json = boost::json;

TaskRoutes::TaskRoutes(tasks::Runner& tasks, const Answers& answers) : tasks_(tasks), answers_(answers) {}

// Only the status list can fail the request; the window and the backup folder's status are read
// after it and added as they are.
void TaskRoutes::HandleListTasks(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto statuses = tasks_.Statuses(r.ctx);
  if (!statuses) return answers_.Internal(w, r, statuses.error());
  json::array items;
  for (const auto& t : *statuses) items.push_back(taskJSON(t));
  tasks::Window win = tasks_.Window(r.ctx);
  writeSortedJSON(
      w, 200,
      json::object{{"items", std::move(items)},
                   {"window", json::object{{"startHour", win.StartHour}, {"endHour", win.EndHour}, {"open", win.Open}}},
                   {"backup", transcode::FolderStatusJSON(tasks_.BackupDirStatus(r.ctx))}});
}

// Answers 202 rather than 200 because a success only means the task was accepted, not that it has
// finished. A task turned off and one already busy both give 409; the detail text tells them
// apart.
void TaskRoutes::HandleRunTask(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto run = tasks_.RunNow(r.ctx, PathParam(r, "name"));
  if (!run) {
    const auto& err = run.error();
    if (err.Is(tasks::ErrUnknownTask)) return writeProblem(w, problem::New(404, "not_found", "No such task"));
    if (err.Is(tasks::ErrTaskOff))
      return writeProblem(w, problem::New(409, "conflict", "Task is turned off")
                                 .WithDetail("Enable it under Library › Media analysis before running it."));
    if (err.Is(tasks::ErrTaskBusy))
      return writeProblem(
          w, problem::New(409, "conflict", "Task already running")
                 .WithDetail("The task is already running or queued — stop it first or wait for it to finish."));
    return answers_.Internal(w, r, err);
  }
  writeJSON(w, 202, json::object{{"status", "queued"}});
}

// A false from Stop is answered as an unknown name; success has no body.
void TaskRoutes::HandleStopTask(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  if (!tasks_.Stop(PathParam(r, "name"))) return writeProblem(w, problem::New(404, "not_found", "No such task"));
  w.WriteHeader(204);
}

}  // namespace orvo::api
