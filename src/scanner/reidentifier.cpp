/*
 * Runs attempts on a fixed set of workers while presses wait for the results. Reidentify joins a
 * part's attempt or queues a new one, then waits on cv_; work takes it from queued_, calls the
 * scanner without the lock and passes the result to endLocked, which wakes the waiters. mu_ guards
 * the shared bookkeeping, and queued attempts progress only while Run is active.
 */
#include "scanner/reidentifier.h"

#include <thread>

#include <fmt/format.h>

#include "base/library_file.h"
#include "scanner/core.h"

namespace orvo::scanner {

Reidentifier::Reidentifier(Scanner& scanner, PartsChanged onChanged, ReidentifyLimits limits)
    : scanner_(scanner), onChanged_(std::move(onChanged)), limits_(limits) {}

void Reidentifier::Run(const base::Context& ctx) {
  {
    // Leaving this block joins the workers; mu_ is taken only afterwards, because they need it to
    // finish.
    std::vector<std::jthread> workers;
    for (int i = 0; i < limits_.Total; ++i) workers.emplace_back([this, &ctx] { work(ctx); });
  }
  std::lock_guard lock(mu_);
  open_ = false;
  for (const auto& a : queued_) endLocked(*a, ctx.Err());
  queued_.clear();
}

base::Result<void> Reidentifier::Reidentify(const base::Context& ctx, int64_t partID, int64_t libraryID,
                                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Failures answer for a while; then they are forgotten.
  std::erase_if(byPart_,
                [&](const auto& e) { return e.second->ended && now - e.second->endedAt >= limits_.FailedFor; });
  std::shared_ptr<Attempt> a;
  if (auto it = byPart_.find(partID); it != byPart_.end()) {
    // An ended attempt still in byPart_ has its err set, since endLocked erases those without one.
    if (it->second->ended) return base::Fail(*it->second->err);
    a = it->second;
  } else {
    if (!open_) return base::Fail(Unsettled("part " + std::to_string(partID), "the server is stopping"));
    // With the default limits, a third part of one library is turned away although active_ is only
    // 2 of 4.
    if (active_ >= limits_.Total || perLibrary_[libraryID] >= limits_.PerLibrary) {
      const int active = active_;
      lock.unlock();
      scanner_.Core().Logger().Debug(
          fmt::format("Scanner: part {} waits — {} files are being identified again for plays", partID, active));
      return base::Fail(
          Unsettled("part " + std::to_string(partID), "as many files are being identified again as may be at once"));
    }
    a = std::make_shared<Attempt>(Attempt{partID, libraryID});
    byPart_[partID] = a;
    queued_.push_back(a);
    // Counted from queueing on, so active_ never exceeds limits_.Total; endLocked gives both
    // counts back.
    ++active_;
    ++perLibrary_[libraryID];
    cv_.notify_all();
  }
  // A press refused here leaves its attempt running or queued, so a later press can still join it.
  if (waiting_ >= limits_.Waiting)
    return base::Fail(Unsettled("part " + std::to_string(partID), "as many plays wait as may"));
  ++waiting_;
  const bool ended = ctx.WaitFor(lock, cv_, limit, [&] { return a->ended; });
  --waiting_;
  if (!ended)
    return base::Fail(Unsettled("part " + std::to_string(partID), "its file is still being identified again"));
  if (a->err) return base::Fail(*a->err);
  return {};
}

void Reidentifier::work(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Once ctx has ended, attempts still queued are left for Run to fail.
    if (!ctx.Wait(lock, cv_, [&] { return !queued_.empty(); }) || ctx.Done()) return;
    std::shared_ptr<Attempt> a = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    auto out = scanner_.ReidentifyPart(ctx, a->partID);
    if (!out) {
      scanner_.Core().Logger().Info(fmt::format("Scanner: part {} could not be identified again for a play — {}",
                                                a->partID, out.error().Message()));
    } else if (*out && onChanged_) {
      // Called without mu_ and before the attempt ends, so a press learns of success only after
      // this returns.
      onChanged_({**out});
    }
    lock.lock();
    endLocked(*a, out ? std::nullopt : std::optional(out.error()));
  }
}

void Reidentifier::endLocked(Attempt& a, std::optional<base::Error> err) {
  a.ended = true;
  a.err = std::move(err);
  a.endedAt = std::chrono::steady_clock::now();
  --active_;
  if (--perLibrary_[a.libraryID] == 0) perLibrary_.erase(a.libraryID);
  // A success is not kept: the part's file is recorded, and plays open it as it stands. Nor is a
  // file found gone: it may be back at the next press, and looking for it costs nothing.
  if (!a.err || a.err->Is(base::ErrLibraryFileMissing)) {
    // The caller's shared_ptr keeps a alive past this erase.
    if (auto it = byPart_.find(a.partID); it != byPart_.end() && it->second.get() == &a) byPart_.erase(it);
  }
  cv_.notify_all();
}

}  // namespace orvo::scanner
