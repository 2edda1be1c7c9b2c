/*
 * Adapts the maintenance runner to the API's table of hooks: each hook calls one runner method and
 * converts what it returns. The hooks hold the runner by reference, so it must outlive the
 * returned table and its copies. RunNow and Stop translate the runner's refusals into API errors,
 * while Statuses hands its error on unchanged.
 */
#include "main/task_admin.h"

namespace orvo::cmd {

namespace {

// An error outside these three passes through as it came.
base::Error apiError(const base::Error& err) {
  if (err.is(tasks::ErrUnknownTask)) return base::Error::Of(api::ErrUnknownTask);
  if (err.is(tasks::ErrTaskOff)) return base::Error::Of(api::ErrTaskTurnedOff);
  if (err.is(tasks::ErrTaskBusy)) return base::Error::Of(api::ErrTaskBusy);
  return err;
}

}  // namespace

api::TaskAdmin taskAdmin(tasks::Runner& runner) {
  api::TaskAdmin admin;
  admin.Statuses = [&runner](const base::Context& ctx) -> base::Result<std::vector<api::TaskStatus>> {
    auto statuses = runner.Statuses(ctx);
    if (!statuses) return base::Fail(statuses.error());
    std::vector<api::TaskStatus> out;
    out.reserve(statuses->size());
    // The values are matched by position, so their order must follow the fields of
    // api::TaskStatus.
    for (const tasks::Status& s : *statuses)
      out.push_back({s.Name, s.Title, s.Description, s.IntervalDays, s.Enabled, s.Mode, s.PrefKey, s.Running, s.Queued,
                     s.StartedAt, s.LastRunAt, s.LastStatus, s.LastDetail, s.LastDurationMs});
    return out;
  };
  admin.Window = [&runner](const base::Context& ctx) {
    tasks::Window w = runner.Window(ctx);
    return api::TaskWindow{w.StartHour, w.EndHour, w.Open};
  };
  admin.BackupDirStatus = [&runner](const base::Context& ctx) {
    tasks::BackupDirStatus b = runner.BackupDirStatus(ctx);
    return transcode::TempDirStatus{b.Default, b.Pref, b.Effective, b.FreeBytes, b.TotalBytes, b.Error};
  };
  admin.RunNow = [&runner](const base::Context& ctx, const std::string& name) -> base::Result<void> {
    if (auto r = runner.RunNow(ctx, name); !r) return base::Fail(apiError(r.error()));
    return {};
  };
  admin.Stop = [&runner](const std::string& name) -> base::Result<bool> {
    auto r = runner.Stop(name);
    if (!r) return base::Fail(apiError(r.error()));
    return *r;
  };
  return admin;
}

}  // namespace orvo::cmd
