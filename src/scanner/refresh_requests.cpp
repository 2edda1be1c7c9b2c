// Refreshes that a person asks for or cancels, and the backlog reports around them.
#include <fmt/format.h>

#include "scanner/local_assets.h"
#include "scanner/refresher.h"
#include "scanner/scanner.h"
#include "store/guid_apply.h"

namespace orvo::scanner {

base::Result<bool> Scanner::RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) {
  MutedProgress muted(*this);  // no progress updates while a single item is refreshed

  if (auto r = refreshLocalAssets(*this, *Store, ctx, library, itemID); !r) return base::Fail(r.error());
  std::vector<std::string> chain = MatchChain(library);
  if (chain.empty()) return base::Fail(ErrMatchingOff);
  auto item = Store->MatchableItemByID(ctx, itemID);
  if (!item) return base::Fail(item.error());
  if (!*item) {
    mlog().debug(fmt::format("Refresh: item {} is gone — nothing to refresh", itemID));
    return false;
  }
  auto guid = Store->ItemProviderGUID(ctx, itemID);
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
  auto queued = Store->RefreshPending(ctx, itemID);
  if (!queued) return base::Fail(queued.error());
  if (!*queued || !Refresher) return false;
  if (auto r = Store->RequestRefresh(ctx, itemID, 1); !r) return base::Fail(r.error());
  Refresher->Kick();
  return true;
}

base::Result<bool> Scanner::CancelItemRefresh(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                              const std::string& title) {
  // A running refresh ends through its own cancellation and reports itself.
  if (Refresher && Refresher->CancelItem(itemID)) return true;
  auto dequeued = Store->ClearRequestedRefresh(ctx, itemID);
  if (!dequeued) return base::Fail(dequeued.error());
  if (!*dequeued) return false;
  if (OnRefreshDone) OnRefreshDone(library, itemID, title, base::Error::Of(base::ErrCanceled));
  ReportRefreshBacklog(ctx, library.ID);
  return true;
}

base::Result<int64_t> Scanner::CancelLibraryRefresh(const base::Context& ctx, const store::Library& library) {
  auto dequeued = Store->ClearLibraryRefresh(ctx, library.ID);
  if (!dequeued) return base::Fail(dequeued.error());
  if (Refresher) Refresher->CancelLibrary(library.ID);
  ReportRefreshBacklog(ctx, library.ID);
  return *dequeued;
}

int64_t Scanner::ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID) {
  auto counts = Store->PendingRefreshCounts(ctx);
  if (!counts) return 0;
  auto it = counts->find(libraryID);
  int64_t pending = it == counts->end() ? 0 : it->second;
  if (OnRefreshStatus) OnRefreshStatus(libraryID, pending);
  return pending;
}

}  // namespace orvo::scanner
