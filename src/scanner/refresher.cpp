// One refresh of the metadata refresher: claim, process, record the outcome, release.
#include "scanner/refresher.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "scanner/core.h"
#include "scanner/metadata.h"

namespace orvo::scanner {

Refresher::Refresher(Metadata& md, Gate gate, base::Logger log)
    : md_(md), gate_(std::move(gate)), log_(std::move(log)) {}

void Refresher::Kick() { kick_.Notify(); }

// Drains the queue on the calling thread without asking the gate, and holds no library back.
// Failed items are given a later retry time, so the drain does not wait for them.
base::Result<void> Refresher::RunPending(const base::Context& ctx) {
  // An item claimed a second time means its outcome could not be recorded (the store keeps
  // failing): the drain ends rather than spin on it.
  std::set<int64_t> seen;
  while (auto c = claim(ctx, 0)) {
    int64_t id = c->row.ItemID;
    if (!seen.insert(id).second) {
      // The second claim registered the item as running again, so it has to be released before
      // leaving the loop.
      release(id);
      break;
    }
    process(ctx, c->job, c->row);
    release(id);
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  return {};
}

// The lock covers the query and the registration together, so two workers cannot take the same
// item. It also keeps LibraryIdle from looking in between.
std::optional<Refresher::Claimed> Refresher::claim(const base::Context& worker, int64_t heldLibrary) {
  std::lock_guard lock(mu_);
  std::vector<int64_t> running;
  running.reserve(inFlight_.size());
  for (const auto& [id, job] : inFlight_) running.push_back(id);
  // Items already running are still in the queue, so their ids are passed along to be left out.
  auto rows = md_.Store().NextRefreshItems(worker, nowMillis(), 1, running, heldLibrary);
  if (!rows) {
    if (!worker.Done()) log_.Warn("refresh queue read failed", {base::Err(rows.error())});
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;
  store::RefreshJob row = std::move(rows->front());
  // A child context lets one refresh be cancelled without stopping its worker, while a stopping
  // worker still ends the refresh.
  base::Context job = worker.WithCancel();
  // The registry holds the same cancellation as the returned job: cancelling it here is what
  // process later sees through job.Done().
  inFlight_.emplace(
      row.ItemID,
      InFlightJob{{row.ItemID, row.LibraryID, matchTitle(row.Title, row.Year), std::chrono::system_clock::now()}, job});
  return Claimed{std::move(job), std::move(row)};
}

// Must follow every successful claim, or the item would stay listed as running and be left out of
// later claims. An id that is not registered is ignored.
void Refresher::release(int64_t itemID) {
  std::lock_guard lock(mu_);
  auto it = inFlight_.find(itemID);
  if (it == inFlight_.end()) return;
  it->second.job.Cancel();
  inFlight_.erase(it);
}

// The provider work runs under job, but the outcome is stored and counted under worker: a
// cancelled job could not be relied on to record its own cancellation.
void Refresher::process(const base::Context& worker, const base::Context& job, const store::RefreshJob& row) {
  std::string title = matchTitle(row.Title, row.Year);
  auto lib = md_.Store().LibraryByID(worker, row.LibraryID);
  // A failed read says nothing about the library, so the queue entry stays. Only a confirmed
  // absence, below, clears it.
  if (!lib) return;
  if (!*lib) {
    (void)md_.Store().ClearRefresh(worker, row.ItemID);
    return;
  }
  const store::Library& library = **lib;
  std::vector<std::string> chain = md_.MatchChain(library);
  // With no provider to ask, a retry could not help, so the entry is cleared and the end is
  // reported as matching being off.
  if (chain.empty()) {
    (void)md_.Store().ClearRefresh(worker, row.ItemID);
    finished(worker, library, title, base::Error::Of(ErrMatchingOff), row);
    return;
  }
  log_.Debug(fmt::format("Refreshing metadata for '{}' (item {}, {}) via [{}]", title, row.ItemID,
                         guidDetail(row.ProviderGUID), joinLabels(chain)));
  md_.ReportItemEvent({"metadata.updating", library.ID, row.ItemID, title, "", 0, {}});

  auto started = std::chrono::steady_clock::now();
  base::Result<void> r =
      library.Type == "show" ? md_.UpdateShow(job, library, chain, row) : md_.UpdateMovie(job, library, chain, row);
  // The process is stopping: the item keeps its queue state for the next start.
  if (worker.Done()) return;
  // The worker is known to be running here, so an ended job context means that this refresh alone
  // was cancelled. Tested before the stop of the worker, which ends the job too, it would clear an
  // entry meant to be kept. A refresh that succeeded despite a late cancel counts as done.
  if (!r && job.Done()) {
    if (auto c = md_.Store().ClearRefresh(worker, row.ItemID); !c) {
      log_.Warn(fmt::format("Recording the cancelled refresh of item {} failed: {}", row.ItemID, c.error().Message()));
    }
    log_.Debug(fmt::format("Metadata refresh of '{}' (item {}) cancelled", title, row.ItemID));
    md_.ReportItemEvent({"metadata.cancelled", library.ID, row.ItemID, title, "", 0, {}});
    finished(worker, library, title, job.Err(), row);
    return;
  }
  if (!r) {
    // The stored count includes this attempt, while the delay is computed from the count before
    // it: a first failure stores 1 and waits RefreshBackoffMs(0).
    int64_t attempts = row.Attempts + 1;
    int64_t delayMs = store::RefreshBackoffMs(row.Attempts);
    if (auto f = md_.Store().RefreshFailed(worker, row.ItemID, attempts, nowMillis() + delayMs); !f) {
      log_.Warn(fmt::format("Recording the failed refresh of item {} failed: {}", row.ItemID, f.error().Message()));
    }
    log_.Warn(fmt::format("Metadata refresh of '{}' (item {}) failed on attempt {} \u2014 retrying in {}: {}", title,
                          row.ItemID, attempts, base::FormatDuration(std::chrono::milliseconds(delayMs)),
                          r.error().Message()));
    // Background items tell of their first failure only; a person hears of every one.
    if (row.Attempts == 0 || row.Priority > 0) {
      md_.ReportItemEvent({"metadata.failed", library.ID, row.ItemID, title, r.error().Message(), 0, {}});
    }
    finished(worker, library, title, r.error(), row);
    return;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log_.Debug(fmt::format("Refreshed '{}' (item {}) in {:.2f}s", title, row.ItemID, secs));
  md_.ReportItemEvent({"metadata.updated", library.ID, row.ItemID, title, "", 0, {}});
  finished(worker, library, title, std::nullopt, row);
}

// Called after the outcome is recorded, so that the pending count read below reflects it. An empty
// err means success.
void Refresher::finished(const base::Context& worker, const store::Library& library, const std::string& title,
                         const std::optional<base::Error>& err, const store::RefreshJob& row) {
  // Only requested refreshes, with a priority above 0, report their end one by one; the backlog
  // status below is sent for background ones too.
  if (row.Priority > 0 && md_.Hooks().OnRefreshDone) md_.Hooks().OnRefreshDone(library, row.ItemID, title, err);
  if (!md_.Hooks().OnRefreshStatus) return;
  auto counts = md_.Store().PendingRefreshCounts(worker);
  if (!counts) return;
  auto it = counts->find(library.ID);
  int64_t pending = it == counts->end() ? 0 : it->second;
  log_.Verbose(fmt::format("Refresh backlog for library {}: {} pending", library.ID, pending));
  md_.Hooks().OnRefreshStatus(library.ID, pending);
}

}  // namespace orvo::scanner
