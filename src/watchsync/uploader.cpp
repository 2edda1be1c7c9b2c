/*
 * Moves pending watch-state rows to the cloud. Run loops over passes and decides how long to sleep
 * between them; Drain does one pass, fetching rows, letting PackBatch cut them into batches,
 * posting each and then clearing the rows it covered. Because the clear follows a successful post,
 * a failed post leaves its rows pending for a later pass.
 */
#include "watchsync/uploader.h"

#include <algorithm>
#include <map>
#include <span>

#include "cloud/api_error.h"
#include "store/user_state_store.h"
#include "watchsync/events.h"

namespace orvo::watchsync {

using namespace std::chrono_literals;

namespace {

constexpr int64_t FetchRows = 200;
constexpr int MaxFetches = 100;
constexpr auto ClearLimit = 5s;
constexpr auto Every = 60s;
constexpr auto AfterWake = 2s;
constexpr auto FirstRetry = 30s;
constexpr auto MaxRetry = 900s;

}  // namespace

base::Result<void> Uploader::Drain(const base::Context& ctx) {
  for (int fetch = 0; fetch < MaxFetches; ++fetch) {
    auto rows = st_.PendingWatchEvents(ctx, FetchRows);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) return {};
    std::span<const store::PendingWatchEvent> rest(*rows);
    while (!rest.empty()) {
      Batch batch = PackBatch(rest);
      auto taken = rest.first(batch.rows);
      rest = rest.subspan(batch.rows);
      if (batch.events.empty()) continue;
      auto result = post_(ctx, batch.events);
      if (!result) return base::Fail(result.error());
      logResult(batch.events.size(), *result);
      // A clear that started finishes even when the task is being stopped: the cloud has the events.
      std::vector<store::PendingWatchEvent> cleared(taken.begin(), taken.end());
      // WithoutCancel drops the stop signal, so the time limit is what still bounds this call
      // during a shutdown.
      if (auto r = st_.ClearWatchPending(ctx.WithoutCancel().WithTimeout(ClearLimit), cleared); !r) return r;
    }
    // A short fetch means the store had no more rows, which saves a further query.
    if (int64_t(rows->size()) < FetchRows) return {};
  }
  // After 100 full fetches (20,000 rows) the pass counts as a success, and Run waits as usual
  // before taking the rest.
  return {};
}

void Uploader::Run(const base::Context& ctx) {
  int failures = 0;
  for (;;) {
    auto pass = Drain(ctx);
    if (!pass) {
      // An error that comes with an ended context is treated as the stop itself, neither counted
      // nor logged.
      if (ctx.Done()) return;
      // The count sets the back-off: 30, 60, 120, 240 and 480 s, then 960 cut to 900 s. Capping
      // the exponent at 5 keeps the shift from overflowing however long the failures last.
      ++failures;
      logFailure(pass.error(), failures);
      // Wakes stay queued during the back-off; the pass after it takes their rows too.
      timer_.Wait(ctx, nullptr,
                  std::min<base::Timer::Clock::duration>(FirstRetry * (1 << std::min(failures - 1, 5)), MaxRetry));
      if (ctx.Done()) return;
      continue;
    }
    if (failures > 0) log_.Info("watch-state upload recovered", {{"afterFailures", failures}});
    failures = 0;
    // The extra 2 s after a wake let a burst of changes gather into one pass.
    if (timer_.Wait(ctx, &wake_, Every)) timer_.Wait(ctx, nullptr, AfterWake);
    if (ctx.Done()) return;
  }
}

void Uploader::logResult(std::size_t sent, const cloud::WatchEventsResult& r) const {
  if (r.Rejected.empty()) {
    log_.Info("watch events uploaded", {{"sent", sent}, {"accepted", r.Accepted}, {"duplicates", r.Duplicates}});
    return;
  }
  // The map is ordered by key, so equal sets of reasons are logged in the same order.
  std::map<std::string, int64_t> counts;
  for (const auto& rejected : r.Rejected) ++counts[rejected.Reason];
  base::Group reasons;
  for (const auto& [reason, n] : counts) reasons.emplace_back(reason, n);
  log_.Warn("watch events rejected by the cloud", {{"sent", sent},
                                                   {"accepted", r.Accepted},
                                                   {"duplicates", r.Duplicates},
                                                   {"rejected", r.Rejected.size()},
                                                   {"reasons", std::move(reasons)},
                                                   {"first", r.Rejected.front().ID}});
}

void Uploader::logFailure(const base::Error& err, int consecutive) const {
  const cloud::APIError* api = cloud::AsAPIError(err);
  // A 401 or 429 can pass with new credentials or time, so both stay warnings. The choice affects
  // only the log level; Run backs off the same way for either.
  bool contract = api && api->Status >= 400 && api->Status <= 499 && api->Status != 401 && api->Status != 429;
  if (contract)
    log_.Error("watch-state upload rejected — contract mismatch", {base::Err(err), {"consecutive", consecutive}});
  else log_.Warn("watch-state upload failed", {base::Err(err), {"consecutive", consecutive}});
}

}  // namespace orvo::watchsync
