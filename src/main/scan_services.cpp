#include "main/scan_services.h"

#include "base/paths.h"
#include "main/run_server.h"

namespace orvo::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto WatcherQuiet = 30s;

}  // namespace

void startScanServices(RunServer& s) {
  ScanServices& sv = s.scans;
  sv.engine.emplace(*s.scan);
  sv.queue.emplace(scanqueue::Deps{&*s.st, &*sv.engine, s.bus.get(), *s.scannerLog, s.cfg->AssetsDir(),
                                   s.cfg->CacheDir()});
  // Every progress update reaches the queue before the thinned publisher; no scan has run yet.
  s.scan->OnProgress = [q = &*sv.queue, publish = std::move(s.scan->OnProgress)](const scanner::Progress& p) {
    q->NoteProgress(p.LibraryID, scanqueue::ScanProgress{p.Stage, p.Done, p.Total, p.Item});
    publish(p);
  };
  // Seam: OnPartsChanged hands the changed parts to the analysis Service.

  sv.enqueuer.emplace(*sv.queue);
  sv.watcher.emplace(libwatch::Deps{&*s.st, &*sv.enqueuer, s.bus.get(), *s.scannerLog, WatcherQuiet});

  s.tasks.Spawn("scan queue", [q = &*sv.queue](const base::Context& ctx, TaskState&) { q->Run(ctx); });
  s.tasks.Spawn("scan scheduler", [q = &*sv.queue](const base::Context& ctx, TaskState&) { q->RunScheduler(ctx); });
  s.tasks.Spawn("folder watcher", [w = &*sv.watcher](const base::Context& ctx, TaskState&) { w->Run(ctx); });
}

}  // namespace orvo::cmd
