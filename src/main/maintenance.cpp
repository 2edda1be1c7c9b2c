#include "main/maintenance.h"

#include "main/run_server.h"

namespace orvo::cmd {

void startMaintenance(RunServer& s) {
  scanqueue::Queue& q = *s.scans.queue;
  tasks::ScanQueue scans{
      .Busy = [&q] { return q.Busy(); },
      .EnqueueAll = [&q](const base::Context& ctx, std::string_view reason) { return q.EnqueueAll(ctx, reason); },
      .KickRefresher = [&s] { s.metadata->KickRefresh(); },
  };
  const config::Config& cfg = *s.cfg;
  s.maintenance.emplace(tasks::RunnerDeps{
      .Store = *s.st,
      .Queue = std::move(scans),
      .Bus = s.bus.get(),
      .Log = *s.log,
      .Paths = {cfg.dataDir, cfg.DBPath(), cfg.StatsDBPath(), cfg.CacheDir(), cfg.AssetsDir()},
  });
  if (analysis::Service* service = s.analysis.ready.load()) {
    s.maintenance->setAnalysis({
        .KindEnabled = [service](const base::Context& ctx,
                                 std::string_view kind) { return service->KindEnabled(ctx, kind); },
        .RunBacklog = [service](const base::Context& ctx, std::string_view kind,
                                int limit) -> base::Result<tasks::AnalysisSummary> {
          auto done = service->RunBacklog(ctx, kind, limit);
          // A batch cut short fails the task (a cancellation when the window ended).
          if (done.err) return base::Fail(*done.err);
          return tasks::AnalysisSummary{done.value.Done, done.value.Failed, done.value.Skipped, done.value.Remaining};
        },
    });
  }
  s.tasks.Spawn("maintenance runner", [r = &*s.maintenance](const base::Context& ctx, TaskState&) { r->Run(ctx); });
}

}  // namespace orvo::cmd
