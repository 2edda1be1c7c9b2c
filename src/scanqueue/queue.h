// The scan queue: one worker runs library scans and person-requested item refreshes one at a
// time, in the order they were queued. Around it the queue folds duplicate and covered scans,
// gates the metadata refresh workers, holds further scans after a scan until the library's
// metadata has caught up, empties the trash after a scan and publishes each step as "activity".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/partial.h"
#include "base/wake.h"
#include "events/bus.h"
#include "events/queue.h"
#include "scanner/scanner.h"
#include "scanqueue/engine.h"
#include "store/analysis_planning.h"
#include "store/library.h"

namespace orvo::store {
class Store;
}

namespace orvo::scanqueue {

// The last progress update of the running scan.
struct ScanProgress {
  std::string Stage;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Item;
};

// The job being run.
struct RunningScan {
  int64_t LibraryID = 0;
  std::string Reason;
  std::string LibraryTitle;  // empty until the job has loaded its library
  int64_t ItemID = 0;        // above 0 for an item refresh
  std::string ItemTitle;
  int64_t StartedAt = 0;  // Unix ms
  std::optional<ScanProgress> Progress;
};

// The library whose metadata backlog holds the queue.
struct DrainingLibrary {
  int64_t LibraryID = 0;
  std::string LibraryTitle;
  int64_t Since = 0;  // Unix ms: the end of its scan
};

// One waiting job; its index in the list is its position.
struct QueuedScan {
  int64_t LibraryID = 0;
  std::string Reason;
  int64_t ItemID = 0;
  std::string ItemTitle;
};

struct State {
  std::optional<RunningScan> Running;
  std::optional<DrainingLibrary> Draining;
  std::vector<QueuedScan> Pending;  // in run order
};

// What the queue needs around it; the bus may be absent (nothing is published).
struct Deps {
  store::Store* Store = nullptr;
  scanqueue::Engine* Engine = nullptr;  // required
  events::Bus* Bus = nullptr;
  base::Logger Log;
  std::string AssetsDir;
  std::string CacheDir;
};

// Cancel time limits: how long a cancel waits for the running job to end.
struct CancelLimits {
  std::chrono::milliseconds LibraryDelete{10000};
  std::chrono::milliseconds Scan{5000};
};

class Queue {
 public:
  explicit Queue(Deps deps);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Hooks, set before Run starts. Parts that a scan changed (also a failed or cancelled one).
  std::function<void(const store::Library& library, const std::vector<store::PartRef>& parts)> OnPartsChanged;
  // Called whenever the worker finds nothing to run (the refresh workers' kick).
  std::function<void()> OnIdle;
  // Whether the library's metadata backlog has drained (the refresh workers' LibraryIdle).
  std::function<base::Result<bool>(const base::Context& ctx, int64_t libraryID)> OnDrainIdle;
  // How long the cancels wait; tests shorten them.
  CancelLimits Limits;

  // Queues a full (empty subtree) or partial scan; answers its position (0 runs next).
  int Enqueue(int64_t libraryID, std::string_view subtree, std::string_view reason);
  // Queues a full scan of every library in id order; answers how many libraries were listed.
  base::Result<int> EnqueueAll(const base::Context& ctx, std::string_view reason);
  // Queues a person-requested metadata refresh of one item; answers its position.
  int EnqueueItemRefresh(int64_t libraryID, int64_t itemID, std::string_view itemTitle);

  // A job runs, a library holds the queue, or a job waits.
  bool Busy() const;
  // The refresh workers' gate: (0, true) while a job runs; (held library, false) during a hold;
  // else (0, false).
  std::pair<int64_t, bool> RefreshGate() const;
  // The running job or a waiting one belongs to the library (a hold does not count).
  bool LibraryBusy(int64_t libraryID) const;
  // Keeps the running scan's latest progress; ignored unless a scan of that library runs.
  void NoteProgress(int64_t libraryID, const ScanProgress& p);
  // Copies of the running job, the hold and the waiting list (in run order, so an index is a
  // position).
  scanqueue::State State() const;

  // Cancels every job of a library that is being deleted, and its hold.
  void CancelLibrary(const base::Context& ctx, int64_t libraryID);
  // Cancels the library's scans and its hold; true when anything was cancelled.
  bool CancelScan(const base::Context& ctx, int64_t libraryID);
  // Cancels the library's full "refresh" scans and its hold; true when anything was cancelled.
  bool CancelRefreshScan(const base::Context& ctx, int64_t libraryID);
  // Cancels the item's refresh job and its refresh in the workers; true when anything was
  // cancelled. The engine's error comes back beside the flag computed so far.
  base::Partial<bool> CancelItemRefresh(const base::Context& ctx, int64_t libraryID, int64_t itemID,
                                        std::string_view itemTitle);

  // The worker loop, until ctx ends.
  void Run(const base::Context& ctx);
  // The periodic-scan loop, until ctx ends: a random delay of up to a minute, then an
  // evaluation every minute.
  void RunScheduler(const base::Context& ctx);
  // One periodic-scan evaluation: full scans of the libraries whose last finished scan is older
  // than "scanIntervalMinutes", unless the queue is busy. nowMs is the wall clock.
  void ScheduleDue(const base::Context& ctx, int64_t nowMs);

  // Removes the library's trashed items for good with their artwork; answers how many.
  base::Result<int64_t> EmptyTrash(const base::Context& ctx, int64_t libraryID);
  // Removes an item's artwork folder and its resized-image cache files.
  void RemoveItemAssets(int64_t itemID) const;
  // Publishes the end of a person-requested refresh that the refresh workers ran.
  void PublishRefreshDone(const store::Library& library, int64_t itemID, std::string_view itemTitle,
                          const std::optional<base::Error>& err);

 private:
  struct Job {
    int64_t libraryID = 0;
    std::string subtree;
    std::string reason;
    int64_t itemID = 0;
    std::string itemTitle;
    std::string Key() const;
  };
  struct Drain {
    int64_t libraryID = 0;
    std::string title;
    int64_t since = 0;  // Unix ms
  };
  // Signalled once the running job has completely ended.
  using EndSignal = std::shared_ptr<events::Signal>;
  struct Taken {
    Job job;
    base::Context ctx;
  };
  struct Cancelled {
    std::vector<Job> dropped;
    std::set<int64_t> stillWaiting;  // libraries with a scan still waiting
    EndSignal runningEnd;            // set when the running job matched
  };

  int positionLocked(const std::string& key) const;
  std::optional<Taken> take(const base::Context& worker);
  // True when a hold ended and the loop must look again at once.
  bool settleDrain(const base::Context& worker);
  bool endDrain(int64_t libraryID, bool releasedEarly);
  void holdStarted(const Drain& d);
  void runJob(const base::Context& ctx, const Job& job);
  // The scan part of runJob; answers the hold to install, if any.
  std::optional<Drain> runScan(const base::Context& ctx, const Job& job, const store::Library& library,
                               const std::string& startedAt);
  void runRefresh(const base::Context& ctx, const Job& job, const store::Library& library,
                  const std::string& startedAt);
  void finishJob(std::optional<Drain> hold);
  Cancelled cancelWhere(const std::function<bool(const Job&)>& match);
  void publishDropped(const base::Context& ctx, const Cancelled& c);
  void awaitEnd(const base::Context& ctx, const EndSignal& end, std::chrono::milliseconds limit, int64_t libraryID);
  // The three cancel steps, then the hold of the library ended early; true when anything was
  // cancelled.
  bool cancelScans(const base::Context& ctx, int64_t libraryID, const std::function<bool(const Job&)>& match,
                   std::chrono::milliseconds limit);
  void sweepTrash(const base::Context& ctx, const store::Library& library, const scanner::Stats& stats);
  void publish(std::string_view kind, boost::json::object payload) const;

  Deps d_;

  mutable std::mutex mu_;
  std::deque<Job> pending_;
  std::set<std::string> keys_;  // exactly the keys of pending_
  std::optional<Job> running_;
  base::Context runningCtx_;  // the running job's context; cancel() stops it
  EndSignal runningEnd_;
  std::optional<Drain> draining_;
  std::string runningTitle_;
  int64_t runningSince_ = 0;  // Unix ms
  std::optional<ScanProgress> runningProgress_;
  base::Wake wake_;
};

}  // namespace orvo::scanqueue
