// The tasks that hand work to other services: the metadata refresher, the scan queue and the
// media analysis service.
#include <fmt/format.h>

#include "store/store.h"
#include "tasks/bodies.h"

namespace orvo::tasks {

namespace {

using namespace std::chrono_literals;

constexpr auto StaleMetadataAge = std::chrono::hours(30 * 24);
// Passed to the store as the batch size, so a large backlog is spread over several runs.
constexpr int RefreshBatch = 100;

std::string_view libraries(int64_t n) { return n == 1 ? "library" : "libraries"; }

}  // namespace

// Resets the state of stale items in the store and then wakes the refresher. The task ends there,
// without waiting for the fetching.
base::Result<Result> runPeriodicRefresh(const base::Context& ctx, const Env& env) {
  int64_t before = env.Clock.NowMs() - std::chrono::milliseconds(StaleMetadataAge).count();
  auto counts = env.Store.ResetStaleMetadataState(ctx, before, RefreshBatch);
  if (!counts) return base::Fail(counts.error());
  if (counts->empty()) return Result{"Metadata is fresh — nothing to refresh"};
  // The hook may be unset; the reset is already stored by then.
  if (env.Queue.KickRefresher) env.Queue.KickRefresher();
  int64_t items = 0;
  for (const auto& [library, n] : *counts) items += n;
  return Result{fmt::format("re-fetching {} items across {} {}", items, counts->size(), libraries(counts->size()))};
}

base::Result<Result> runRefreshLibraries(const base::Context& ctx, const Env& env) {
  // Unlike the refresher hook, this one is essential, so its absence is an error.
  if (!env.Queue.EnqueueAll) return base::Fail("library scanning is not available on this server");
  auto n = env.Queue.EnqueueAll(ctx, "maintenance");
  if (!n) return base::Fail(n.error());
  if (*n == 0) return Result{"No libraries to scan"};
  return Result{fmt::format("queued scans for {} {}", *n, libraries(*n))};
}

// The returned function owns its copy of kind, so it can outlive this call.
Body runAnalysis(std::string kind, int limit) {
  return [kind = std::move(kind), limit](const base::Context& ctx, const Env& env) -> base::Result<Result> {
    if (!env.Analysis.Present()) return Result{"media analysis is not available on this server"};
    // Without a KindEnabled hook the kind counts as enabled. A disabled kind is a normal result,
    // not a failure.
    if (env.Analysis.KindEnabled && !env.Analysis.KindEnabled(ctx, kind))
      return Result{"Turned off under Library › Media analysis — nothing run"};
    auto s = env.Analysis.RunBacklog(ctx, kind, limit);
    if (!s) return base::Fail(s.error());
    if (s->Done == 0 && s->Failed == 0 && s->Skipped == 0) return Result{"Nothing to do"};
    // Zero parts are left out: 5 done, 1 failed, none skipped and 40 left read "5 done, 1 failed ·
    // 40 remaining".
    std::string detail = fmt::format("{} done", s->Done);
    if (s->Failed > 0) detail += fmt::format(", {} failed", s->Failed);
    if (s->Skipped > 0) detail += fmt::format(", {} skipped", s->Skipped);
    if (s->Remaining > 0) detail += fmt::format(" · {} remaining", s->Remaining);
    return Result{detail};
  };
}

}  // namespace orvo::tasks
