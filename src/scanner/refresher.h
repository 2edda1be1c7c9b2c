// The metadata refresher: takes due items off the refresh queue (four columns of each item's
// match state) one at a time, fetches their metadata and artwork along the library's provider
// chain, writes them, and records the outcome: success, a failure with back-off, or a cancel.
//
// One refresh is claim (register the item as in flight under its own cancellable context),
// process, release. RunPending drains the queue in the caller's task; the long-lived workers
// of the server run the same three steps, gated by the scan queue and woken by Kick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "scanner/kick.h"
#include "store/library.h"
#include "store/refresh_queue.h"

namespace orvo::scanner {

class Metadata;

// What the scan queue allows the refresher: nothing while blocked; with a held library only
// that library's items and person-requested ones.
struct GateState {
  int64_t heldLibrary = 0;
  bool blocked = false;
};
using Gate = std::function<GateState()>;

// One refresh being processed.
struct InFlightRefresh {
  int64_t ItemID = 0;
  int64_t LibraryID = 0;
  std::string Title;  // "Title (1999)"
  std::chrono::system_clock::time_point Since;
};

class Refresher {
 public:
  // md supplies the store, matcher, chains, folders and hooks; log is the refresher's logger.
  Refresher(Metadata& md, Gate gate, base::Logger log);
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Offers one wake to the workers without blocking; a wake already stored absorbs it.
  void Kick();
  // The two workers, until ctx ends: each claims and processes one due item after another while
  // the gate allows, and otherwise waits for a tick, a kick or the end.
  void Run(const base::Context& ctx, std::chrono::milliseconds tick = std::chrono::seconds(30));
  // Workers waiting for a tick or a kick; a kick now wakes every one of them.
  int WaitingWorkers() { return kick_.Waiting(); }
  // The refreshes being processed, in no particular order.
  std::vector<InFlightRefresh> InFlight() const;
  // Cancels the item's running refresh; false when it is not running.
  bool CancelItem(int64_t itemID);
  // Cancels every running refresh of the library; answers how many.
  int CancelLibrary(int64_t libraryID);
  // Queued items per library (back-off included); none when the store fails.
  std::optional<std::map<int64_t, int64_t>> Pending(const base::Context& ctx) const;
  // True when no refresh of the library runs and none of its items is due now.
  base::Result<bool> LibraryIdle(const base::Context& ctx, int64_t libraryID);
  // Refreshes due items in the caller's task (no library held, the gate not asked) until none
  // is claimable; answers the context's error, none unless it ended.
  base::Result<void> RunPending(const base::Context& ctx);

 private:
  struct InFlightJob {
    InFlightRefresh info;
    base::Context job;  // cancelling it cancels the refresh
  };
  struct Claimed {
    base::Context job;
    store::RefreshJob row;
  };

  // One worker.
  void loop(const base::Context& ctx, std::chrono::milliseconds tick);
  // The next due item (of heldLibrary or person-requested when above 0), registered as in
  // flight under a child context of worker; none when nothing is due or the read failed.
  std::optional<Claimed> claim(const base::Context& worker, int64_t heldLibrary);
  // Cancels the item's job context and removes it from the registry.
  void release(int64_t itemID);
  // One refresh: the update under job, the outcome recorded under worker.
  void process(const base::Context& worker, const base::Context& job, const store::RefreshJob& row);
  // Reports the outcome: OnRefreshDone for a person-requested item, then the library's backlog.
  void finished(const base::Context& worker, const store::Library& library, const std::string& title,
                const std::optional<base::Error>& err, const store::RefreshJob& row);

  // Reads the gate and logs when its answer differs from the last one either worker got.
  GateState readGate();

  std::mutex gateMu_;        // held across a gate read and the record of its answer
  bool wasBlocked_ = false;  // the gate's last blocked answer, shared by the workers
  Metadata& md_;
  Gate gate_;
  base::Logger log_;
  KickQueue kick_;
  mutable std::mutex mu_;  // guards inFlight_, held across a claim's due query
  std::map<int64_t, InFlightJob> inFlight_;
};

}  // namespace orvo::scanner
