// Refreshes that a person asks for or cancels, and the backlog reports around them.
#include <fmt/format.h>

#include "scanner/core.h"
#include "scanner/local_assets.h"
#include "scanner/refresher.h"
#include "store/guid_apply.h"

namespace orvo::scanner {

base::Result<bool> Core::RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) {
  MutedProgress muted(*this);  // no progress updates while a single item is refreshed

  if (auto r = refreshLocalAssets(*this, deps.Store, ctx, library, itemID); !r) return base::Fail(r.error());
  std::vector<std::string> chain = MatchChain(library);
  if (chain.empty()) return base::Fail(ErrMatchingOff);
  auto item = deps.Store.MatchableItemByID(ctx, itemID);
  if (!item) return base::Fail(item.error());
  if (!*item) {
    mlog().debug(fmt::format("Refresh: item {} is gone — nothing to refresh", itemID));
    return false;
  }
  auto guid = deps.Store.ItemProviderGUID(ctx, itemID);
  if (!guid) return base::Fail(guid.error());
  if (guid->empty()) {
    Stats stats;
    if (library.Type == "show") {
      matchShowItems(ctx, library, chain, stats, {**item}, {});
    } else {
      matchMovieItems(ctx, library, chain, stats, {**item});
    }
    mlog().debug(fmt::format("Refresh: searched for item {} — {} matched", itemID, stats.ItemsMatched));
  }
  auto queued = deps.Store.RefreshPending(ctx, itemID);
  if (!queued) return base::Fail(queued.error());
  if (!*queued || !refresher) return false;
  if (auto r = deps.Store.RequestRefresh(ctx, itemID, 1); !r) return base::Fail(r.error());
  refresher->Kick();
  return true;
}

base::Result<bool> Core::CancelItemRefresh(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                           const std::string& title) {
  // A running refresh ends through its own cancellation and reports itself.
  if (refresher && refresher->CancelItem(itemID)) return true;
  auto dequeued = deps.Store.ClearRequestedRefresh(ctx, itemID);
  if (!dequeued) return base::Fail(dequeued.error());
  if (!*dequeued) return false;
  if (hooks.OnRefreshDone) hooks.OnRefreshDone(library, itemID, title, base::Error::Of(base::ErrCanceled));
  ReportRefreshBacklog(ctx, library.ID);
  return true;
}

base::Result<int64_t> Core::CancelLibraryRefresh(const base::Context& ctx, const store::Library& library) {
  auto dequeued = deps.Store.ClearLibraryRefresh(ctx, library.ID);
  if (!dequeued) return base::Fail(dequeued.error());
  if (refresher) refresher->CancelLibrary(library.ID);
  ReportRefreshBacklog(ctx, library.ID);
  return *dequeued;
}

int64_t Core::ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID) {
  auto counts = deps.Store.PendingRefreshCounts(ctx);
  if (!counts) return 0;
  auto it = counts->find(libraryID);
  int64_t pending = it == counts->end() ? 0 : it->second;
  if (hooks.OnRefreshStatus) hooks.OnRefreshStatus(libraryID, pending);
  return pending;
}

}  // namespace orvo::scanner
