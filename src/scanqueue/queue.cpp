/*
 * Holds the producer and cancel side of the queue, while the worker loop takes jobs off the same
 * list. An enqueue changes pending_ and keys_ together under mu_, publishes the event and then
 * wakes the worker. A cancel removes waiting jobs and cancels the running job's context under the
 * lock, then publishes and waits with the lock released, because the worker needs mu_ to finish
 * its job. Store and engine calls are made outside the lock too. State queries copy what they need
 * under it.
 */
#include "scanqueue/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "events/names.h"
#include "store/store.h"

namespace orvo::scanqueue {

namespace {

std::string scanDescription(int64_t libraryID, std::string_view subtree) {
  if (subtree.empty()) return fmt::format("scan of library {}", libraryID);
  return fmt::format("partial scan of library {} under '{}'", libraryID, subtree);
}

}  // namespace

// Identity used to fold duplicates. For library 3 a full scan gives "3|", a partial scan of "/a"
// gives "3|/a" and a refresh of item 7 gives "3|item:7". Reason and title are left out, so jobs
// that differ only in those count as the same job.
std::string Queue::Job::Key() const {
  if (itemID > 0) return fmt::format("{}|item:{}", libraryID, itemID);
  return fmt::format("{}|{}", libraryID, subtree);
}

Queue::Queue(Deps deps) : d_(std::move(deps)) {}

// The caller must hold mu_. An absent key yields the list's size, one past the last position.
int Queue::positionLocked(const std::string& key) const {
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i].Key() == key) return int(i);
  return int(pending_.size());
}

int Queue::Enqueue(int64_t libraryID, std::string_view subtree, std::string_view reason) {
  Job job{libraryID, std::string(subtree), std::string(reason), 0, {}};
  std::string key = job.Key();
  // The key a waiting full scan of this library would have, used to see whether a partial scan is
  // already covered.
  std::string fullKey = Job{libraryID, {}, {}, 0, {}}.Key();
  int position = 0;
  int dropped = 0;
  std::string_view phrase;
  {
    std::lock_guard lock(mu_);
    // Only waiting jobs have keys, so a scan equal to the one now running is queued again and
    // picks up later changes. A folded duplicate keeps its place and the reason of the first
    // request.
    if (keys_.contains(key)) {
      position = positionLocked(key);
      phrase = "is already waiting";
    } else if (!subtree.empty() && keys_.contains(fullKey)) {
      // The answer is the position of the full scan that will do the work, as the partial scan
      // itself is not stored.
      position = positionLocked(fullKey);
      phrase = "is covered by the waiting full scan";
    } else {
      if (subtree.empty()) {
        // The full scan covers every waiting partial scan of the library.
        auto partial = [&](const Job& j) { return j.libraryID == libraryID && j.itemID == 0 && !j.subtree.empty(); };
        // Keys go first, while the jobs that produce them are still in the list; erase_if then
        // removes the same jobs by the same test.
        for (const Job& j : pending_)
          if (partial(j)) keys_.erase(j.Key());
        auto before = pending_.size();
        std::erase_if(pending_, partial);
        dropped = int(before - pending_.size());
      }
      pending_.push_back(std::move(job));
      keys_.insert(key);
      // Taken after the removal: with a scan of library 1 and two partial scans of library 3
      // waiting, a full scan of library 3 drops both and lands at position 1.
      position = int(pending_.size()) - 1;
    }
    // Under the lock, so that the worker, which takes jobs under it, cannot announce this job's
    // start before it was announced as queued.
    publish("scan.queued", {{"libraryId", libraryID}, {"position", position}, {"reason", reason}});
  }
  std::string what = scanDescription(libraryID, subtree);
  if (!phrase.empty()) {
    d_.Log.Debug(fmt::format("Queue: {} {} at position {} ({})", what, phrase, position, reason));
  } else {
    d_.Log.Debug(fmt::format("Queue: queued {} at position {} ({})", what, position, reason));
  }
  if (dropped > 0)
    d_.Log.Debug(fmt::format("Queue: dropped {} waiting partial scans of library {} — the full scan covers them",
                             dropped, libraryID));
  // Needed even when nothing was added to the front: an idle worker sleeps for a long time unless
  // woken.
  wake_.Notify();
  return position;
}

int Queue::EnqueueItemRefresh(int64_t libraryID, int64_t itemID, std::string_view itemTitle) {
  Job job{libraryID, {}, "refresh", itemID, std::string(itemTitle)};
  std::string key = job.Key();
  int position = 0;
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    // The title is not part of the key, so a renamed item still matches its waiting refresh, which
    // keeps the old title.
    waiting = keys_.contains(key);
    if (waiting) {
      position = positionLocked(key);
    } else {
      pending_.push_back(std::move(job));
      keys_.insert(key);
      position = int(pending_.size()) - 1;
    }
    // Under the lock, as a scan's is.
    publish("refresh.queued",
            {{"libraryId", libraryID}, {"itemId", itemID}, {"itemTitle", itemTitle}, {"position", position}});
  }
  if (waiting) {
    d_.Log.Debug(fmt::format("Queue: metadata refresh of '{}' (item {}) is already waiting at position {}", itemTitle,
                             itemID, position));
  } else {
    d_.Log.Debug(
        fmt::format("Queue: queued metadata refresh of '{}' (item {}) at position {}", itemTitle, itemID, position));
  }
  // Wakes the worker during a hold as well, when item refreshes may still run.
  wake_.Notify();
  return position;
}

base::Result<int> Queue::EnqueueAll(const base::Context& ctx, std::string_view reason) {
  auto libraries = d_.Store->Libraries(ctx);
  if (!libraries) return base::Fail(libraries.error());
  d_.Log.Info(fmt::format("Queue: scanning all {} libraries in list order ({})", libraries->size(), reason));
  // Each call locks on its own, so other jobs can slip in between. Libraries whose full scan was
  // already waiting are folded but still counted in the result.
  for (const store::Library& l : *libraries) Enqueue(l.ID, "", reason);
  return int(libraries->size());
}

bool Queue::Busy() const {
  std::lock_guard lock(mu_);
  return running_ || draining_ || !pending_.empty();
}

std::pair<int64_t, bool> Queue::RefreshGate() const {
  std::lock_guard lock(mu_);
  // Checked first because an item refresh can run during a hold; both are then set and the running
  // job wins.
  if (running_) return {0, true};
  if (draining_) return {draining_->libraryID, false};
  return {0, false};
}

bool Queue::LibraryBusy(int64_t libraryID) const {
  std::lock_guard lock(mu_);
  // Item refreshes count here as much as scans do.
  if (running_ && running_->libraryID == libraryID) return true;
  return std::any_of(pending_.begin(), pending_.end(), [&](const Job& j) { return j.libraryID == libraryID; });
}

void Queue::NoteProgress(int64_t libraryID, const ScanProgress& p) {
  std::lock_guard lock(mu_);
  // The item check keeps a refresh job of the same library from showing scan progress. Updates
  // that arrive after the job ended are dropped, since running_ is empty by then.
  if (running_ && running_->itemID == 0 && running_->libraryID == libraryID) runningProgress_ = p;
}

State Queue::State() const {
  std::lock_guard lock(mu_);
  // Qualified because inside the class the plain name means this method. One lock covers all three
  // parts, so a job cannot show up as both waiting and running.
  scanqueue::State s;
  if (running_) {
    s.Running = RunningScan{running_->libraryID, running_->reason, runningTitle_,   running_->itemID,
                            running_->itemTitle, runningSince_,    runningProgress_};
  }
  if (draining_) s.Draining = DrainingLibrary{draining_->libraryID, draining_->title, draining_->since};
  for (const Job& j : pending_) s.Pending.push_back(QueuedScan{j.libraryID, j.reason, j.itemID, j.itemTitle});
  return s;
}

// --- cancels ---

Queue::Cancelled Queue::cancelWhere(const std::function<bool(const Job&)>& match) {
  // Splits the list in one pass, keeping the order of the jobs that stay. The running job is only
  // told to stop; running_ is cleared later by the worker in finishJob.
  Cancelled c;
  std::lock_guard lock(mu_);
  std::deque<Job> kept;
  for (Job& j : pending_) {
    if (match(j)) {
      // The key must be built before the job is moved away, or it would come from an emptied
      // subtree.
      keys_.erase(j.Key());
      c.dropped.push_back(std::move(j));
    } else {
      if (j.itemID == 0) c.stillWaiting.insert(j.libraryID);
      kept.push_back(std::move(j));
    }
  }
  pending_ = std::move(kept);
  if (running_ && match(*running_)) {
    runningCtx_.Cancel();
    // A shared copy, so the signal can still be waited on after finishJob has moved the queue's
    // own pointer away.
    c.runningEnd = runningEnd_;
  }
  return c;
}

void Queue::publishDropped(const base::Context& ctx, const Cancelled& c) {
  // Caches failed lookups as empty values too, so each library is loaded at most once. An unknown
  // title is left out of the payload.
  std::map<int64_t, std::optional<std::string>> titles;
  std::set<int64_t> dequeued;
  for (const Job& j : c.dropped) {
    auto t = titles.find(j.libraryID);
    if (t == titles.end()) {
      std::optional<std::string> title;
      if (auto lib = d_.Store->LibraryByID(ctx, j.libraryID); lib && *lib) title = (*lib)->Title;
      t = titles.emplace(j.libraryID, std::move(title)).first;
    }
    boost::json::object payload{{"libraryId", j.libraryID}};
    if (t->second) payload["libraryTitle"] = *t->second;
    std::string title = t->second.value_or("");
    if (j.itemID > 0) {
      d_.Log.Debug(fmt::format("Queue: dropped waiting metadata refresh of '{}' (item {})", j.itemTitle, j.itemID));
      payload["itemId"] = j.itemID;
      payload["itemTitle"] = j.itemTitle;
      publish("refresh.cancelled", std::move(payload));
      continue;
    }
    if (j.subtree.empty()) {
      d_.Log.Debug(fmt::format("Queue: dropped waiting scan of library {} '{}' ({})", j.libraryID, title, j.reason));
    } else {
      d_.Log.Debug(fmt::format("Queue: dropped waiting partial scan of library {} '{}' under '{}' ({})", j.libraryID,
                               title, j.subtree, j.reason));
    }
    // One event per library, sent only when no scan of it waits any more. Dropping two partial
    // scans of library 3 publishes one "scan.dequeued", with the first one's reason; if another
    // scan of it was kept, none is sent.
    if (c.stillWaiting.contains(j.libraryID) || !dequeued.insert(j.libraryID).second) continue;
    payload["reason"] = j.reason;
    publish("scan.dequeued", std::move(payload));
  }
}

void Queue::awaitEnd(const base::Context& ctx, const EndSignal& end, std::chrono::milliseconds limit,
                     int64_t libraryID) {
  // No signal means that the running job did not match, so there is nothing to wait for.
  if (!end) return;
  if (end->Wait(ctx.WithTimeout(limit))) return;
  // Warns only when the time limit ran out, not when the caller's own context ended. The caller
  // goes on either way.
  if (!ctx.Done()) d_.Log.Warn("scan did not stop in time — proceeding", {{"library", libraryID}});
}

bool Queue::cancelScans(const base::Context& ctx, int64_t libraryID, const std::function<bool(const Job&)>& match,
                        std::chrono::milliseconds limit) {
  Cancelled c = cancelWhere(match);
  publishDropped(ctx, c);
  awaitEnd(ctx, c.runningEnd, limit, libraryID);
  // Comes after the wait because a scan that was just finishing may install its hold on the way
  // out; finishJob does that before it fires the signal, so the hold is found here.
  bool ended = endDrain(libraryID, true);
  // A running job that was told to stop counts as cancelled even if the wait timed out.
  return !c.dropped.empty() || c.runningEnd || ended;
}

void Queue::CancelLibrary(const base::Context& ctx, int64_t libraryID) {
  d_.Log.Info(fmt::format("Queue: cancel requested for library {} (library delete)", libraryID));
  // The match has no item test, so the library's item refreshes are cancelled along with its
  // scans.
  cancelScans(
      ctx, libraryID, [&](const Job& j) { return j.libraryID == libraryID; }, Limits.LibraryDelete);
}

bool Queue::CancelScan(const base::Context& ctx, int64_t libraryID) {
  d_.Log.Info(fmt::format("Queue: cancel requested for library {} (scan)", libraryID));
  return cancelScans(
      ctx, libraryID, [&](const Job& j) { return j.libraryID == libraryID && j.itemID == 0; }, Limits.Scan);
}

bool Queue::CancelRefreshScan(const base::Context& ctx, int64_t libraryID) {
  d_.Log.Info(fmt::format("Queue: cancel requested for library {} (refresh scan)", libraryID));
  return cancelScans(
      ctx, libraryID,
      [&](const Job& j) {
        // Item refreshes carry the reason "refresh" as well, so the item test is what spares them.
        // Partial scans and full scans with other reasons go on.
        return j.libraryID == libraryID && j.itemID == 0 && j.subtree.empty() && j.reason == "refresh";
      },
      Limits.Scan);
}

base::Partial<bool> Queue::CancelItemRefresh(const base::Context& ctx, int64_t libraryID, int64_t itemID,
                                             std::string_view itemTitle) {
  d_.Log.Info(fmt::format("Queue: cancel requested for the metadata refresh of '{}' (item {})", itemTitle, itemID));
  // The queue's job is stopped before the engine is asked, since a job still running could hand
  // the item to the workers after their cancel.
  Cancelled c = cancelWhere([&](const Job& j) { return j.libraryID == libraryID && j.itemID == itemID; });
  publishDropped(ctx, c);
  awaitEnd(ctx, c.runningEnd, Limits.Scan, libraryID);
  bool cancelled = !c.dropped.empty() || c.runningEnd;
  if (!d_.Engine) return {cancelled, std::nullopt};
  // If the library cannot be loaded, one with only its ID is passed on, so the workers' refresh
  // can still be cancelled.
  store::Library library;
  library.ID = libraryID;
  if (auto lib = d_.Store->LibraryByID(ctx, libraryID); lib && *lib) library = std::move(**lib);
  auto r = d_.Engine->CancelItemRefresh(ctx, library, itemID, itemTitle);
  if (!r) return {cancelled, r.error()};
  return {cancelled || *r, std::nullopt};
}

// --- refresh outcomes, preferences and events ---

void Queue::PublishRefreshDone(const store::Library& library, int64_t itemID, std::string_view itemTitle,
                               const std::optional<base::Error>& err) {
  // Covers refreshes that were handed over; runRefresh publishes the end of those that never
  // reached the workers.
  boost::json::object payload{
      {"libraryId", library.ID}, {"libraryTitle", library.Title}, {"itemId", itemID}, {"itemTitle", itemTitle}};
  // Only a cancel is a cancel: a refresh that ran out of time failed, and is retried as one.
  if (err && err->Is(base::ErrCanceled)) {
    d_.Log.Debug(fmt::format("Metadata refresh of '{}' (item {}) closed: cancelled", itemTitle, itemID));
    publish("refresh.cancelled", std::move(payload));
  } else if (err) {
    d_.Log.Debug(
        fmt::format("Metadata refresh of '{}' (item {}) closed: failed ({})", itemTitle, itemID, err->Message()));
    payload["detail"] = err->Message();
    publish("refresh.failed", std::move(payload));
  } else {
    d_.Log.Debug(fmt::format("Metadata refresh of '{}' (item {}) closed: finished", itemTitle, itemID));
    publish("refresh.finished", std::move(payload));
  }
}

// Both enqueue methods call this with mu_ held, so nothing in it may take that lock.
void Queue::publish(std::string_view kind, boost::json::object payload) const {
  if (!d_.Bus) return;
  payload["kind"] = kind;
  d_.Bus->Publish(events::kActivity, events::MakeData(std::move(payload)));
}

}  // namespace orvo::scanqueue
