// Refreshes that a person asks for or cancels, and the backlog reports around them.
#include <fmt/format.h>

#include "scanner/core.h"
#include "scanner/local_assets.h"
#include "scanner/metadata.h"
#include "scanner/refresher.h"
#include "store/guid_apply.h"

namespace orvo::scanner {

// Returns true only when a refresh was requested and the refresher woken. False also covers an
// item that is gone, one with nothing pending after the search, and a setup without a refresher.
base::Result<bool> Metadata::RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) {
  MutedProgress muted(scan_);  // no progress updates while a single item is refreshed

  // Done before the provider chain is looked at, so local assets are refreshed even when matching
  // is off for the library.
  if (auto r = refreshLocalAssets(scan_, Store(), ctx, library, itemID); !r) return base::Fail(r.error());
  std::vector<std::string> chain = MatchChain(library);
  if (chain.empty()) return base::Fail(ErrMatchingOff);
  auto item = Store().MatchableItemByID(ctx, itemID);
  if (!item) return base::Fail(item.error());
  if (!*item) {
    mlog().Debug(fmt::format("Refresh: item {} is gone — nothing to refresh", itemID));
    return false;
  }
  auto guid = Store().ItemProviderGUID(ctx, itemID);
  if (!guid) return base::Fail(guid.error());
  // An item without a provider GUID has no record to fetch yet, so it is searched for first. The
  // outcome is only logged; the pending check below decides what follows.
  if (guid->empty()) {
    Stats stats;
    if (library.Type == "show") {
      matchShowItems(ctx, library, chain, stats, {**item}, {});
    } else {
      matchMovieItems(ctx, library, chain, stats, {**item});
    }
    mlog().Debug(fmt::format("Refresh: searched for item {} — {} matched", itemID, stats.ItemsMatched));
  }
  auto queued = Store().RefreshPending(ctx, itemID);
  if (!queued) return base::Fail(queued.error());
  if (!*queued || !refresher_) return false;
  if (auto r = Store().RequestRefresh(ctx, itemID, 1); !r) return base::Fail(r.error());
  // The request must be stored before the wake-up, or a worker could look at the queue too early
  // and go back to waiting.
  refresher_->Kick();
  return true;
}

base::Result<bool> Metadata::CancelItemRefresh(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                               const std::string& title) {
  // A running refresh ends through its own cancellation and reports itself.
  if (refresher_ && refresher_->CancelItem(itemID)) return true;
  auto dequeued = Store().ClearRequestedRefresh(ctx, itemID);
  if (!dequeued) return base::Fail(dequeued.error());
  // False means that the item was neither running nor queued by request.
  if (!*dequeued) return false;
  // A refresh taken from the queue never reaches a worker, so its end is reported here, as a
  // cancellation.
  if (scan_.hooks.OnRefreshDone) scan_.hooks.OnRefreshDone(library, itemID, title, base::Error::Of(base::ErrCanceled));
  ReportRefreshBacklog(ctx, library.ID);
  return true;
}

// Empties the queue before cancelling what runs; the other way round, a worker just freed could
// claim the library's next item. The count returned is the store's, without adding the running
// refreshes cancelled.
base::Result<int64_t> Metadata::CancelLibraryRefresh(const base::Context& ctx, const store::Library& library) {
  auto dequeued = Store().ClearLibraryRefresh(ctx, library.ID);
  if (!dequeued) return base::Fail(dequeued.error());
  if (refresher_) refresher_->CancelLibrary(library.ID);
  ReportRefreshBacklog(ctx, library.ID);
  return *dequeued;
}

int64_t Metadata::ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID) {
  auto counts = Store().PendingRefreshCounts(ctx);
  // When the counts cannot be read, the hook is not called and 0 is returned.
  if (!counts) return 0;
  auto it = counts->find(libraryID);
  // A library absent from the counts has nothing pending, and the hook is still told 0 so that a
  // finished backlog shows as empty.
  int64_t pending = it == counts->end() ? 0 : it->second;
  if (scan_.hooks.OnRefreshStatus) scan_.hooks.OnRefreshStatus(libraryID, pending);
  return pending;
}

}  // namespace orvo::scanner
