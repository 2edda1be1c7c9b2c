/*
 * Wires the maintenance runner to the scan queue, the metadata refresher and, when present, the
 * analysis service, then starts it as a task. The runner reaches the others through small
 * closures, so it sees only the calls it needs.
 */
#include "main/maintenance.h"

#include "main/analysis_service.h"
#include "main/foundation.h"
#include "main/library.h"

namespace orvo::cmd {

void startMaintenance(Foundation& f, Library& lib, const AnalysisServices& analysisServices,
                      std::optional<tasks::Runner>& maintenance, base::Tasks& runTasks) {
  scanqueue::Queue& q = *lib.scans.queue;
  // The closures refer to the queue and the metadata side inside lib, so both must exist now and
  // outlive the runner.
  tasks::ScanQueue scans{
      .Busy = [&q] { return q.Busy(); },
      .EnqueueAll = [&q](const base::Context& ctx, std::string_view reason) { return q.EnqueueAll(ctx, reason); },
      .KickRefresher = [&metadata = *lib.metadata] { metadata.KickRefresh(); },
  };
  const config::Config& cfg = *f.cfg;
  maintenance.emplace(tasks::RunnerDeps{
      .Store = *f.st,
      .Queue = std::move(scans),
      .Bus = f.bus.get(),
      .Log = *f.log,
      .Paths = {cfg.dataDir, cfg.DBPath(), cfg.StatsDBPath(), cfg.CacheDir(), cfg.AssetsDir()},
      .Kept = f.kept.get(),
  });
  // Read once: when no service is set at this point, the runner starts without the analysis calls.
  if (analysis::Service* service = analysisServices.ready.load()) {
    maintenance->SetAnalysis({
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
  // Spawned last, so the analysis calls are in place before Run starts. The task points into the
  // optional, which must not be refilled while it runs.
  runTasks.Spawn("maintenance runner",
                 [r = &*maintenance](const base::Context& ctx, base::TaskState&) { r->Run(ctx); });
}

}  // namespace orvo::cmd
