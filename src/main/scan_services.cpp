/*
 * Builds the scan queue and the services around it inside the library's own struct, ties them
 * together with callbacks, and only then starts their tasks. Scan requests from the watcher, from
 * plays and from the API meet in the one queue; progress flows back through the scanner's hooks,
 * and changed parts go on to the analysis. The callbacks hold plain pointers and references into
 * that struct, so it must stay where it is while the tasks run. The two functions at the end wrap
 * the same objects as callbacks for the API and need them built first.
 */
#include "main/scan_services.h"

#include "main/analysis_service.h"
#include "main/foundation.h"
#include "main/library.h"

namespace orvo::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto WatcherQuiet = 30s;

}  // namespace

// Meant to run once, before any scan: a second call would wrap the progress hook again and replace
// objects that running tasks still point to.
void startScanServices(Foundation& f, Library& lib, AnalysisServices& analysisServices, base::Tasks& tasks) {
  ScanServices& sv = lib.scans;
  // The engine comes before the queue, which is given its address.
  sv.engine.emplace(*lib.scan, *lib.metadata);
  sv.queue.emplace(
      scanqueue::Deps{&*f.st, &*sv.engine, f.bus.get(), *f.scannerLog, f.cfg->AssetsDir(), f.cfg->CacheDir()});
  scanqueue::Queue* q = &*sv.queue;
  // Every progress update reaches the queue before the thinned publisher; no scan has run yet.
  scanner::Hooks& hooks = lib.scan->Hooks();
  // The capture is initialised before the assignment, so the earlier publisher moves into the
  // closure and is not lost when the hook is overwritten. It is called without a test, so one must
  // already be set here.
  hooks.OnProgress = [q, publish = std::move(hooks.OnProgress)](const scanner::Progress& p) {
    q->NoteProgress(p.LibraryID, scanqueue::ScanProgress{p.Stage, p.Done, p.Total, p.Item});
    publish(p);
  };
  // Changed parts become analysis work once the analysis service stands.
  q->OnPartsChanged = [&f, &analysisServices](const store::Library&, const std::vector<store::PartRef>& parts) {
    // The services are captured by reference and looked at on each call, because the analysis is
    // started later than this wiring.
    analysisOnPartsChanged(f, analysisServices, parts);
  };

  // The refresh workers run only while the queue lets them, and learn from it when it idles.
  sv.refresher.emplace(
      *lib.metadata,
      [q] {
        // The order matters: held first, then blocked, as the queue returns them.
        auto [held, blocked] = q->RefreshGate();
        return scanner::GateState{held, blocked};
      },
      *f.matcherLog);
  scanner::Refresher* r = &*sv.refresher;
  // The refresher needs the metadata side when it is built, so the link back can only be set
  // afterwards.
  lib.metadata->SetRefresher(r);
  hooks.OnRefreshDone = [q](const store::Library& library, int64_t itemID, const std::string& title,
                            const std::optional<base::Error>& err) {
    q->PublishRefreshDone(library, itemID, title, err);
  };
  // The opposite direction of the gate above: a refresher that was held back is kicked once the
  // queue goes idle.
  q->OnIdle = [r] { r->Kick(); };
  // Asked for one library at a time; the refresher's answer goes back to the queue unchanged.
  q->OnDrainIdle = [r](const base::Context& ctx, int64_t libraryID) { return r->LibraryIdle(ctx, libraryID); };

  sv.reidentifier.emplace(*lib.scan, [&f, &analysisServices](const std::vector<store::PartRef>& parts) {
    analysisOnPartsChanged(f, analysisServices, parts);
  });

  sv.enqueuer.emplace(*q);
  sv.watcher.emplace(libwatch::Deps{&*f.st, &*sv.enqueuer, f.bus.get(), *f.scannerLog, WatcherQuiet});
  // After the watcher's quiet time, as a change it saw would be.
  sv.playRescans.emplace(*sv.enqueuer, *f.scannerLog, WatcherQuiet);

  // Tasks start only after every hook is bound, so no thread reads a callback while it is still
  // being assigned.
  tasks.Spawn("refresh workers", [r](const base::Context& ctx, base::TaskState&) { r->Run(ctx); });
  tasks.Spawn("scan queue", [q](const base::Context& ctx, base::TaskState&) { q->Run(ctx); });
  tasks.Spawn("scan scheduler", [q](const base::Context& ctx, base::TaskState&) { q->RunScheduler(ctx); });
  tasks.Spawn("folder watcher", [w = &*sv.watcher](const base::Context& ctx, base::TaskState&) { w->Run(ctx); });
  tasks.Spawn("played files identified again",
              [r = &*sv.reidentifier](const base::Context& ctx, base::TaskState&) { r->Run(ctx); });
  tasks.Spawn("scans plays ask for",
              [p = &*sv.playRescans](const base::Context& ctx, base::TaskState&) { p->Run(ctx); });
}

// Requires startScanServices to have run, since the optionals are dereferenced without a test.
// Inside the callbacks lib is a library's ID and hides the parameter of the same name.
api::LibraryJobs libraryJobs(Library& lib) {
  scanqueue::Queue& q = *lib.scans.queue;
  return api::LibraryJobs{
      .Enqueue = [&q](int64_t lib, const std::string& subtree, const std::string& reason) -> int64_t {
        return q.Enqueue(lib, subtree, reason);
      },
      .ReidentifyForPlay = [&r = *lib.scans.reidentifier](
                               const base::Context& ctx, int64_t part, int64_t lib,
                               std::chrono::milliseconds limit) { return r.Reidentify(ctx, part, lib, limit); },
      .ScanForPlay = [&p = *lib.scans.playRescans](int64_t lib, const std::string& subtree) { p.Ask(lib, subtree); },
      .EnqueueAll = [&q](const base::Context& ctx, const std::string& reason) -> base::Result<int64_t> {
        auto n = q.EnqueueAll(ctx, reason);
        if (!n) return base::Fail(n.error());
        return int64_t(*n);
      },
      .CancelLibrary = [&q](const base::Context& ctx, int64_t lib) { q.CancelLibrary(ctx, lib); },
      .CancelScan = [&q](const base::Context& ctx, int64_t lib) { return q.CancelScan(ctx, lib); },
      .CancelRefreshScan = [&q](const base::Context& ctx, int64_t lib) { return q.CancelRefreshScan(ctx, lib); },
      .LibraryBusy = [&q](int64_t lib) { return q.LibraryBusy(lib); },
      .EmptyTrash = [&q](const base::Context& ctx, int64_t lib) { return q.EmptyTrash(ctx, lib); },
      .RemoveItemAssets = [&q](int64_t item) { q.RemoveItemAssets(item); },
      .CancelLibraryRefresh =
          [&metadata = *lib.metadata](const base::Context& ctx, const store::Library& library) {
            return metadata.CancelLibraryRefresh(ctx, library);
          },
      .Watch =
          [&w = *lib.scans.watcher] {
            libwatch::Status st = w.Status();
            // Filled by position, so the order must follow the fields of api::WatchStatus.
            return api::WatchStatus{st.Enabled, st.Folders, st.Libraries, st.Error, st.Missing};
          },
  };
}

// Like the library jobs, these callbacks refer to the queue in place and must not outlive it.
api::ItemJobs itemJobs(Library& lib) {
  scanqueue::Queue& q = *lib.scans.queue;
  api::ItemJobs jobs;
  jobs.EnqueueItemRefresh = [&q](int64_t lib, int64_t item, const std::string& title) -> int64_t {
    return q.EnqueueItemRefresh(lib, item, title);
  };
  // The API answers a failed cancel as an internal error, whatever was cancelled before it.
  jobs.CancelItemRefresh = [&q](const base::Context& ctx, int64_t lib, int64_t item,
                                const std::string& title) -> base::Result<bool> {
    auto r = q.CancelItemRefresh(ctx, lib, item, title);
    if (r.err) return base::Fail(*r.err);
    return r.value;
  };
  api::BindFixMatch(jobs, *lib.metadata);
  return jobs;
}

}  // namespace orvo::cmd
