// The scan queue, the metadata refresh workers, the folder watcher and the identification of
// played files again as the run command builds, wires and starts them once the scanner and the
// bus stand.
#pragma once

#include <optional>

#include "api/item_jobs.h"
#include "api/library_jobs.h"
#include "base/tasks.h"
#include "libwatch/watcher.h"
#include "main/play_rescans.h"
#include "scanner/refresher.h"
#include "scanner/reidentifier.h"
#include "scanqueue/queue.h"
#include "scanqueue/scanner_engine.h"

namespace orvo::cmd {

struct AnalysisServices;
struct Foundation;
struct Library;

// The watcher queues its scans on the scan queue.
class QueueEnqueuer : public libwatch::Enqueuer {
 public:
  explicit QueueEnqueuer(scanqueue::Queue& q) : q_(q) {}
  int Enqueue(int64_t libraryID, std::string_view subtree, std::string_view reason) override {
    return q_.Enqueue(libraryID, subtree, reason);
  }

 private:
  scanqueue::Queue& q_;
};

struct ScanServices {
  std::optional<scanqueue::ScannerEngine> engine;
  std::optional<scanqueue::Queue> queue;
  std::optional<scanner::Refresher> refresher;
  std::optional<QueueEnqueuer> enqueuer;
  std::optional<libwatch::Watcher> watcher;
  std::optional<scanner::Reidentifier> reidentifier;  // played files that changed, beside the queue
  std::optional<PlayRescans> playRescans;             // the folders of plays answered "scanning it again"
};

// Builds them, binds their hooks to each other and to the scanner, and starts the refresh
// workers, the queue's worker and scheduler, the watcher, the re-identification workers and the
// scans plays ask for as tasks of the run. The changed parts of scans and plays go to the analysis service once it
// stands.
void startScanServices(Foundation& f, Library& lib, AnalysisServices& analysisServices, base::Tasks& tasks);

// What library administration reaches of them: the queue's jobs, the metadata side's refresh
// cancel, the watcher's status, the re-identification of played files and the scans plays ask
// for.
api::LibraryJobs libraryJobs(Library& lib);

// What item administration reaches of them: item refreshes on the queue and the metadata side's
// Fix Match.
api::ItemJobs itemJobs(Library& lib);

}  // namespace orvo::cmd
