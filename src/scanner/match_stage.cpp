// The "matching" stage of a scan and what its movie and show halves share: the feeder, workers
// and applier of one stage, the apply of a decision with the clean-up after a merge, and the
// report of an item left unmatched.
#include <filesystem>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/worker_pool.h"
#include "scanner/batches.h"
#include "scanner/core.h"
#include "scanner/local_assets.h"
#include "scanner/metadata.h"
#include "scanner/refresher.h"

namespace orvo::scanner {

namespace {

// The work is waiting for the metadata service, so the count does not follow the processors.
constexpr int matchWorkers = 4;
// Bounds the finished searches waiting for the applier, so that the workers cannot run far ahead
// of the store writes.
constexpr std::size_t resultRoom = 4;

}  // namespace

// Nothing is returned to the scan: a failed selection is logged and ends this stage alone. An
// empty chain, which MatchChain also gives without a Matcher, ends it before any progress is
// reported.
void Metadata::MatchLibrary(const base::Context& ctx, const store::Library& library, Stats& stats) {
  std::vector<std::string> chain = MatchChain(library);
  if (chain.empty()) return;
  // The total is still 0 because the items have not been selected yet; runMatchStage reports again
  // with the real count.
  scan_.ReportProgress(library.ID, "matching", 0, 0, "");
  mlog().Debug(fmt::format("Matcher: match stage for library {} '{}' against [{}]", library.ID, library.Title,
                           joinLabels(chain)));
  if (library.Type == "show") {
    matchShows(ctx, library, chain, stats);
    return;
  }
  auto items = Store().MatchableItems(ctx, library.ID);
  if (!items) {
    mlog().Warn(fmt::format("Matcher: selecting library {}'s unmatched movies failed: {}", library.ID,
                            items.error().Message()));
    return;
  }
  matchMovieItems(ctx, library, chain, stats, *items);
}

// Workers run the search in parallel and queue only the confident hits; the calling thread pops
// them and writes them one by one. That keeps stats, done and matched on a single thread without a
// lock, while failures is atomic because the workers count it.
void Metadata::runMatchStage(const base::Context& ctx, const store::Library& library, Stats& stats,
                             const std::vector<store::MatchableItem>& items, bool shows, const StageSearch& search) {
  if (items.empty()) return;
  base::Logger log = mlog();
  auto started = std::chrono::steady_clock::now();
  const char* noun = shows ? "shows" : "movies";
  const char* what = shows ? "show " : "";
  auto total = static_cast<int64_t>(items.size());
  log.Info(fmt::format("Matcher: searching {} unmatched {} of library {} with {} workers", total, noun, library.ID,
                       matchWorkers));
  scan_.ReportProgress(library.ID, "matching", 0, total, "");

  std::atomic<int64_t> failures{0};
  int64_t done = 0, matched = 0;
  {
    // Declaration order matters here: locals are destroyed in reverse, so the pool goes first,
    // while the queue and the context its callback refers to still exist.
    base::Context wctx = ctx.WithCancel();
    base::BoundedQueue<Found> results(resultRoom);
    base::WorkerPool<store::MatchableItem, Found> pool(
        wctx, items, matchWorkers, results, [&](const store::MatchableItem& item) {
          std::string label = matchTitle(item.Title, item.Year);
          log.Debug(fmt::format("Matcher: searching for {}'{}' (item {})", what, label, item.ID));
          ReportItemEvent({"metadata.matching", library.ID, item.ID, label, "", 0, {}});
          auto hit = search(wctx, item);
          if (!hit) {
            // fetch_add returns the count before the addition, so exactly one worker sees 0 and
            // warns. If 50 searches fail, the log gets one warning and 49 debug lines, and the
            // closing line gives the total.
            bool first = failures.fetch_add(1) == 0;
            log.Log(first ? base::level::Warn : base::level::Debug,
                    fmt::format("Matcher: the provider search for {}'{}' (item {}) failed: {}", what, label, item.ID,
                                hit.error().Message()));
            // A failed search costs only this item: it is reported unmatched and the callback
            // returns true, just as it does for a miss.
            unmatched(library.ID, item.ID, label, "provider error");
            return true;
          }
          if (!*hit) {
            unmatched(library.ID, item.ID, label, "no confident match");
            return true;
          }
          return results.Push(wctx, Found{item, std::move((*hit)->cand), std::move((*hit)->base)});
        });
    // The only writer of the stage; results already queued are applied even after a cancel.
    Found f;
    while (results.Pop(f) == base::BoundedQueue<Found>::Popped::Item) {
      // The first flag makes the store skip an item that was matched after the selection. The
      // second passes shows as noMerge, so a movie may be merged into its duplicate but a show may
      // not.
      if (applyGuid(ctx, library, true, shows, f)) {
        ++stats.ItemsMatched;
        ++matched;
      }
      scan_.ReportProgress(library.ID, "matching", ++done, total, matchTitle(f.item.Title, f.item.Year));
    }
  }
  // Misses and failures never reach the queue, so the loop can stop short of the total: with 10
  // items and 6 hits it reports up to 6 of 10, and this call completes the bar.
  scan_.ReportProgress(library.ID, "matching", total, total, "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log.Info(fmt::format("Matcher: {} took {:.2f} sec \u2014 {} of {} {} matched, {} provider failures",
                       shows ? "show match stage" : "match stage", secs, matched, total, noun, failures.load()));
  // Comes after the apply loop, so the workers wake when the stage's decisions are already
  // written.
  KickRefresh();
}

// Runs on the search workers as well as on the applying thread, so anything added here must bear
// concurrent calls.
void Metadata::unmatched(int64_t libraryID, int64_t itemID, std::string_view label, std::string_view detail) {
  mlog().Debug(fmt::format("Matcher: '{}' (item {}) left unmatched \u2014 {}", label, itemID, detail));
  ReportItemEvent({"metadata.unmatched", libraryID, itemID, std::string(label), std::string(detail), 0, {}});
}

// Each path that returns false reports the item unmatched first, and success reports it matched,
// so callers need not send an event of their own.
bool Metadata::applyGuid(const base::Context& ctx, const store::Library& library, bool ifUnmatched, bool noMerge,
                         const Found& f) {
  base::Logger log = mlog();
  std::string label = matchTitle(f.item.Title, f.item.Year);
  std::string detail = guidDetail(f.cand.guid);
  // Filled by position, with two bools side by side: ifUnmatched comes before noMerge.
  store::GuidApply g{f.cand.guid, f.base, double(f.cand.score), ifUnmatched, noMerge};
  auto res = Store().ApplyProviderGuid(ctx, f.item.ID, g);
  if (!res) {
    log.Warn(fmt::format("Matcher: applying {} to '{}' (item {}) failed: {}", detail, label, f.item.ID,
                         res.error().Message()));
    unmatched(library.ID, f.item.ID, label, "apply failed");
    return false;
  }
  if (res->Skipped) {
    unmatched(library.ID, f.item.ID, label, "matched meanwhile");
    return false;
  }
  std::string candLabel = matchTitle(f.cand.title, f.cand.year);
  log.Debug(fmt::format("Matcher: matched '{}' (item {}) to '{}' {} ({:.2f}) via {}", label, f.item.ID, candLabel,
                        detail, double(f.cand.score), providerLabel(f.base)));
  // MergedFrom is the id of the item that went away and ItemID the one that remains, so from here
  // on ItemID is used instead of f.item.ID.
  if (res->MergedFrom > 0) {
    log.Info(fmt::format("Matcher: item {} merged into item {} \u2014 '{}' was a duplicate of it", res->MergedFrom,
                         res->ItemID, label));
    afterMerge(ctx, library, *res);
  }
  ReportItemEvent({"metadata.matched", library.ID, res->ItemID, candLabel, detail, res->MergedFrom, {}});
  return true;
}

// Both steps are best effort: the match is already stored, so a failure here does not undo it or
// change applyGuid's result.
void Metadata::afterMerge(const base::Context& ctx, const store::Library& library, const store::ApplyResult& res) {
  std::error_code ignored;
  // The error_code overload keeps a file system error from being thrown out of the stage; a folder
  // that does not exist is no error. For a merged item 42 the path is items/42 under AssetsDir.
  std::filesystem::remove_all(
      base::JoinPath(base::JoinPath(scan_.deps.AssetsDir, "items"), std::to_string(res.MergedFrom)), ignored);
  if (auto r = refreshLocalAssets(scan_, Store(), ctx, library, res.ItemID); !r) {
    mlog().Debug(fmt::format("Matcher: re-applying local assets to item {} after the merge failed: {}", res.ItemID,
                             r.error().Message()));
  }
}

}  // namespace orvo::scanner
