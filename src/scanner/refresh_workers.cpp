// The refresher's two long-lived workers, their gate and shared wake-up, and the registry of
// running refreshes as the scan queue and the API see it.
#include <fmt/format.h>

#include <thread>

#include "scanner/core.h"
#include "scanner/metadata.h"
#include "scanner/refresher.h"

namespace orvo::scanner {

void Refresher::Run(const base::Context& ctx, std::chrono::milliseconds tick) {
  std::jthread a([&] { loop(ctx, tick); });
  std::jthread b([&] { loop(ctx, tick); });
}

void Refresher::loop(const base::Context& ctx, std::chrono::milliseconds tick) {
  auto nextTick = std::chrono::steady_clock::now() + tick;
  while (!ctx.Done()) {
    GateState gate = readGate();
    if (!gate.blocked) {
      if (auto c = claim(ctx, gate.heldLibrary)) {
        process(ctx, c->job, c->row);
        release(c->row.ItemID);
        continue;
      }
    }
    // A periodic timer: a tick missed while busy is due at once, as one.
    auto now = std::chrono::steady_clock::now();
    if (kick_.Wait(ctx, nextTick - now)) {
      // Hand the wake on to the other worker, then drop any wake still stored: one kick wakes
      // every waiting worker and none is left behind.
      kick_.Notify();
      kick_.Poll();
    }
    now = std::chrono::steady_clock::now();
    while (nextTick <= now) nextTick += tick;
  }
}

GateState Refresher::readGate() {
  // A read and the record of its answer go together: a worker whose read is older than the
  // other's must not record it later, or one change would be logged as three.
  std::lock_guard lock(gateMu_);
  GateState gate = gate_();
  if (wasBlocked_ != gate.blocked) {
    wasBlocked_ = gate.blocked;
    log_.Verbose(gate.blocked ? "Refresh worker waiting — the scan queue is busy"
                              : "Refresh worker resuming — the scan queue is free");
  }
  return gate;
}

std::vector<InFlightRefresh> Refresher::InFlight() const {
  std::lock_guard lock(mu_);
  std::vector<InFlightRefresh> out;
  out.reserve(inFlight_.size());
  for (const auto& [id, job] : inFlight_) out.push_back(job.info);
  return out;
}

bool Refresher::CancelItem(int64_t itemID) {
  std::lock_guard lock(mu_);
  auto it = inFlight_.find(itemID);
  if (it == inFlight_.end()) return false;
  it->second.job.Cancel();
  return true;
}

int Refresher::CancelLibrary(int64_t libraryID) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& [id, job] : inFlight_) {
    if (job.info.LibraryID != libraryID) continue;
    job.job.Cancel();
    ++n;
  }
  return n;
}

std::optional<std::map<int64_t, int64_t>> Refresher::Pending(const base::Context& ctx) const {
  auto counts = md_.Store().PendingRefreshCounts(ctx);
  if (!counts) return std::nullopt;
  return std::move(*counts);
}

base::Result<bool> Refresher::LibraryIdle(const base::Context& ctx, int64_t libraryID) {
  // Held across the due query, so that no claim comes between the two checks.
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : inFlight_)
    if (job.info.LibraryID == libraryID) return false;
  auto due = md_.Store().HasDueRefresh(ctx, libraryID, nowMillis());
  if (!due) return base::Fail(due.error());
  return !*due;
}

}  // namespace orvo::scanner
