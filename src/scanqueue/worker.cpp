// The queue's single worker: takes jobs in order, runs scans and item refreshes, and keeps the
// metadata hold after a scan.
#include <fmt/format.h>

#include "base/text.h"
#include "scanqueue/queue.h"
#include "store/store.h"

namespace orvo::scanqueue {

namespace {

using namespace std::chrono_literals;

// How often a hold is rechecked while nothing else wakes the worker.
constexpr auto HoldRecheck = 1s;
// The worker's wait when no hold is pending: until woken.
constexpr auto IdleWait = 24h;

// Uses the steady clock, so a change of the wall clock does not distort the duration.
std::string elapsedSince(std::chrono::steady_clock::time_point start) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
}

}  // namespace

// Jobs come first, then the hold, then the idle hook and the wait. Running one job at a time
// follows from this loop being the only place that takes them.
void Queue::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    if (auto taken = take(ctx)) {
      runJob(taken->ctx, taken->job);
      continue;
    }
    // The hold has just ended, so scans it kept back may be taken now.
    if (settleDrain(ctx)) continue;
    // During a hold this is called again on each recheck, which keeps the refresh workers going on
    // the backlog the hold waits for.
    if (OnIdle) OnIdle();
    bool holding = false;
    {
      std::lock_guard lock(mu_);
      // Read again because a cancel on another thread may have ended the hold since settleDrain
      // looked.
      holding = draining_.has_value();
    }
    wake_.Wait(ctx, holding ? std::chrono::duration_cast<base::Context::Clock::duration>(HoldRecheck) : IdleWait);
  }
}

// Moves a job from waiting to running under one lock, so Busy and the cancels find it in one place
// or the other.
std::optional<Queue::Taken> Queue::take(const base::Context& worker) {
  std::lock_guard lock(mu_);
  // With a scan of library 3 and then a refresh of item 7 waiting, a hold lets item 7 run first;
  // without a hold the front job is taken.
  auto it = pending_.begin();
  // During a hold only item refreshes run; scans keep waiting.
  if (draining_) it = std::find_if(pending_.begin(), pending_.end(), [](const Job& j) { return j.itemID > 0; });
  if (it == pending_.end()) return std::nullopt;
  // The child context ends with the worker's, and a cancel can end it without stopping the worker.
  Taken t{std::move(*it), worker.WithCancel()};
  pending_.erase(it);
  // From here on an equal job can be queued again while this one runs.
  keys_.erase(t.job.Key());
  running_ = t.job;
  runningCtx_ = t.ctx;
  // A fresh signal for each job, so a cancel waits for the job it matched and not for a later one.
  runningEnd_ = std::make_shared<events::Signal>(events::Notify{});
  runningSince_ = base::NowMs();
  return t;
}

bool Queue::settleDrain(const base::Context& worker) {
  int64_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (!draining_ || !OnDrainIdle) return false;
    held = draining_->libraryID;
  }
  // Called without mu_, so a slow probe does not block the other methods and the hook may itself
  // ask the queue for its state.
  auto idle = OnDrainIdle(worker, held);
  if (idle && *idle) {
    endDrain(held, false);
    return true;
  }
  // A failed probe frees the queue, as waiting scans could otherwise be held for as long as it
  // keeps failing. When the worker is stopping, the error is ignored and the hold left alone.
  if (!idle && !worker.Done()) {
    d_.Log.Warn(fmt::format("Metadata backlog probe for library {} failed — releasing the scan queue: {}", held,
                            idle.error().Message()));
    endDrain(held, true);
    return true;
  }
  return false;
}

bool Queue::endDrain(int64_t libraryID, bool releasedEarly) {
  Drain d;
  {
    std::lock_guard lock(mu_);
    // The hold may have been ended by another thread while the probe ran unlocked. Checking and
    // clearing under one lock lets a single caller win and publish the end.
    if (!draining_ || draining_->libraryID != libraryID) return false;
    d = std::move(*draining_);
    draining_.reset();
  }
  auto held = base::FormatDuration(std::chrono::milliseconds(base::NowMs() - d.since));
  boost::json::object payload{{"libraryId", d.libraryID}, {"libraryTitle", d.title}};
  if (releasedEarly) {
    d_.Log.Info(
        fmt::format("Library {} '{}' released before its metadata finished (held {})", d.libraryID, d.title, held));
    payload["cancelled"] = true;
  } else {
    d_.Log.Info(fmt::format("Library {} '{}' complete — metadata updated in {}", d.libraryID, d.title, held));
  }
  // Sent for both kinds of end; only an early release carries the "cancelled" field.
  publish("scan.refreshed", std::move(payload));
  // A cancel calls this from another thread, and waiting scans can then start without waiting for
  // the next recheck.
  wake_.Notify();
  return true;
}

void Queue::holdStarted(const Drain& d) {
  // Uses a fresh context because finishJob has already cancelled the job's own.
  int64_t pending = d_.Engine ? d_.Engine->ReportRefreshBacklog(base::Context(), d.libraryID) : 0;
  d_.Log.Info(fmt::format("Holding the scan queue until library {} '{}' finishes updating metadata ({} items pending)",
                          d.libraryID, d.title, pending));
  publish("scan.refreshing", {{"libraryId", d.libraryID},
                              {"libraryTitle", d.title},
                              {"pending", pending},
                              {"startedAt", base::FormatRFC3339Millis(d.since)}});
}

void Queue::runJob(const base::Context& ctx, const Job& job) {
  // Every way out ends the job, installing the hold (if any) in the same step.
  struct End {
    Queue& q;
    std::optional<Drain> hold;
    // Runs on the early returns too. Without it running_ would stay set, and cancels would wait
    // out their limit.
    ~End() { q.finishJob(std::move(hold)); }
  } end{*this, std::nullopt};

  int64_t since = 0;
  {
    std::lock_guard lock(mu_);
    // Read under the lock, so the start time in the events equals the one State reports.
    since = runningSince_;
  }
  auto lib = d_.Store->LibraryByID(ctx, job.libraryID);
  if (!lib) {
    d_.Log.Error(
        fmt::format("Scan job for library {} could not load its library: {}", job.libraryID, lib.error().Message()));
    return;
  }
  if (!*lib) {
    d_.Log.Info(fmt::format("Scan of library {} skipped — the library is gone", job.libraryID));
    return;
  }
  // Refers into lib, which must stay alive until the job's work is done.
  const store::Library& library = **lib;
  {
    std::lock_guard lock(mu_);
    runningTitle_ = library.Title;
  }
  std::string startedAt = base::FormatRFC3339Millis(since);
  if (job.itemID > 0) {
    runRefresh(ctx, job, library, startedAt);
  } else {
    // Only stored here; the hold takes effect when the guard is destroyed at the end of this
    // method.
    end.hold = runScan(ctx, job, library, startedAt);
  }
}

void Queue::runRefresh(const base::Context& ctx, const Job& job, const store::Library& library,
                       const std::string& startedAt) {
  auto start = std::chrono::steady_clock::now();
  d_.Log.Info(fmt::format("Metadata refresh of '{}' (item {}) in library {} '{}' started", job.itemTitle, job.itemID,
                          library.ID, library.Title));
  boost::json::object payload{
      {"libraryId", library.ID}, {"libraryTitle", library.Title}, {"itemId", job.itemID}, {"itemTitle", job.itemTitle}};
  // A copy, because the same fields are sent again with the event that ends the refresh.
  boost::json::object started = payload;
  started["startedAt"] = startedAt;
  publish("refresh.started", std::move(started));

  base::Result<bool> handed = d_.Engine ? d_.Engine->RefreshItem(ctx, library, job.itemID) : false;
  // Tested before the result, so a cancelled refresh is reported as cancelled whatever the engine
  // answered.
  if (ctx.Done()) {
    d_.Log.Info(fmt::format("Metadata refresh of '{}' (item {}) cancelled after {}", job.itemTitle, job.itemID,
                            elapsedSince(start)));
    publish("refresh.cancelled", std::move(payload));
  } else if (!handed) {
    d_.Log.Warn(fmt::format("Metadata refresh of '{}' (item {}) failed after {}: {}", job.itemTitle, job.itemID,
                            elapsedSince(start), handed.error().Message()));
    payload["detail"] = handed.error().Message();
    publish("refresh.failed", std::move(payload));
  } else if (*handed) {
    // No end event here: the workers report it later through PublishRefreshDone.
    d_.Log.Debug(
        fmt::format("Metadata refresh of '{}' (item {}) handed to the refresh worker", job.itemTitle, job.itemID));
  } else {
    d_.Log.Debug(
        fmt::format("Metadata refresh of '{}' (item {}) finished — nothing to fetch", job.itemTitle, job.itemID));
    publish("refresh.finished", std::move(payload));
  }
}

std::optional<Queue::Drain> Queue::runScan(const base::Context& ctx, const Job& job, const store::Library& library,
                                           const std::string& startedAt) {
  auto start = std::chrono::steady_clock::now();
  if (job.subtree.empty()) {
    d_.Log.Info(fmt::format("Scan of library {} '{}' started ({})", library.ID, library.Title, job.reason));
  } else {
    d_.Log.Info(fmt::format("Scan of library {} '{}' started under '{}' ({})", library.ID, library.Title, job.subtree,
                            job.reason));
  }
  publish(
      "scan.started",
      {{"libraryId", library.ID}, {"reason", job.reason}, {"libraryTitle", library.Title}, {"startedAt", startedAt}});

  scanner::ScanOutcome out = d_.Engine->Scan(ctx, library, job.subtree);
  // Parts changed before a failure or a cancel are handed over all the same.
  if (OnPartsChanged && out.stats && !out.stats->ChangedParts.empty()) OnPartsChanged(library, out.stats->ChangedParts);
  boost::json::object ids{{"libraryId", library.ID}, {"libraryTitle", library.Title}};
  // Both conditions are needed. An error alone is a failure, and a scan that completed just before
  // the cancel arrived is still reported as finished.
  if (out.err && ctx.Done()) {
    d_.Log.Info(
        fmt::format("Scan of library {} '{}' cancelled after {}", library.ID, library.Title, elapsedSince(start)));
    publish("scan.cancelled", std::move(ids));
    return std::nullopt;
  }
  if (out.err) {
    d_.Log.Error(fmt::format("Scan of library {} '{}' failed after {}: {}", library.ID, library.Title,
                             elapsedSince(start), out.err->Message()));
    publish("scan.failed", std::move(ids));
    return std::nullopt;
  }
  const scanner::Stats stats = out.stats.value_or(scanner::Stats{});
  d_.Log.Info(
      fmt::format("Scan of library {} '{}' finished in {} — {} added, {} updated, {} removed, {} matched, {} "
                  "skipped",
                  library.ID, library.Title, elapsedSince(start), stats.ItemsAdded, stats.ItemsUpdate,
                  stats.ItemsRemove, stats.ItemsMatched, stats.FilesSkipped));
  // The scan is complete, so a cancel arriving now must not cut off the sweep or the backlog
  // probe.
  base::Context after = ctx.WithoutCancel();
  // Swept before "scan.finished" goes out, so by the time that event is sent the sweep is over.
  sweepTrash(after, library, stats);
  ids["added"] = stats.ItemsAdded;
  ids["updated"] = stats.ItemsUpdate;
  ids["removed"] = stats.ItemsRemove;
  ids["matched"] = stats.ItemsMatched;
  ids["skipped"] = stats.FilesSkipped;
  publish("scan.finished", std::move(ids));

  if (!OnDrainIdle) return std::nullopt;
  auto idle = OnDrainIdle(after, library.ID);
  // A failed probe means no hold, so an unknown backlog does not keep other scans waiting.
  if (!idle) {
    d_.Log.Warn(fmt::format("Metadata backlog probe for library {} failed — not holding the scan queue: {}", library.ID,
                            idle.error().Message()));
    return std::nullopt;
  }
  if (*idle) return std::nullopt;
  // The hold's start lies after the sweep, so the held time logged later covers the metadata work
  // alone.
  return Drain{library.ID, library.Title, base::NowMs()};
}

// Also ends item refreshes that ran during a hold. They pass no hold, which leaves the existing
// one in place.
void Queue::finishJob(std::optional<Drain> hold) {
  EndSignal end;
  {
    std::lock_guard lock(mu_);
    // Ends the context even after a normal finish, so work still tied to it stops with the job.
    runningCtx_.Cancel();
    end = std::move(runningEnd_);
    running_.reset();
    runningCtx_ = base::Context();
    runningTitle_.clear();
    runningSince_ = 0;
    runningProgress_.reset();
    // Set under the same lock that clears running_, so RefreshGate and Busy never see a gap
    // between the scan and its hold.
    if (hold) draining_ = *hold;
  }
  // Fired last of the state changes and outside the lock: a woken cancel takes mu_ at once and
  // must find the job gone and the hold in place.
  if (end) end->Fire();
  if (hold) holdStarted(*hold);
}

}  // namespace orvo::scanqueue
