/*
 * Builds the handle that the store's areas share and hands out its write transactions and item
 * source.
 */
#include "store/store.h"

#include "base/text.h"
#include "store/browse_caches.h"

namespace orvo::store {

// Starts with empty caches and the system clock. watchDirty_ stays unset, so notifyWatchDirty does
// nothing until SetWatchDirty is called.
StoreHandle::StoreHandle(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats)
    : caches_(std::make_shared<BrowseCaches>()),
      db_(std::move(catalogue)),
      stats_(std::move(stats)),
      clock_(base::NowMs) {}

ItemSource StoreHandle::Items() const { return {*db_, caches_->itemTrees}; }

base::Result<db::Tx> StoreHandle::BeginWrite(const base::Context& ctx) { return db_->BeginImmediate(ctx); }

Store::Store(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats)
    : StoreHandle(std::move(catalogue), std::move(stats)) {}

}  // namespace orvo::store
