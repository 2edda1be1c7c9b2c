// StoreHandle: what every area of the store works over: the catalogue pool (orvo.db), the
// statistics pool (stats.db), the store's clock, the optional WatchDirty callback and the
// caches of whole-library reads. Each area class (catalogue_reads.h, catalogue_writes.h, ...)
// derives from it virtually, so a Store, which derives from every area, holds it once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

struct BrowseCaches;  // browse_caches.h
struct ItemSource;    // item_trees.h

class StoreHandle {
 public:
  // An immediate (write-locking) transaction on the catalogue: for writes that read first.
  base::Result<db::Tx> BeginWrite(const base::Context& ctx);
  // A number that moves after every committed write to the catalogue: what a caller read under
  // one value still holds while the value stays the same.
  uint64_t CatalogueGeneration() const { return db_->WriteGeneration(); }

 protected:
  StoreHandle(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats);
  // Only for the areas' own constructors, which never run it: a virtual base is built by the
  // most-derived class, the Store.
  StoreHandle() = default;
  StoreHandle(const StoreHandle&) = default;
  // Not assignable: through the areas an assignment would reach the one handle several times.
  StoreHandle& operator=(const StoreHandle&) = delete;

  // The catalogue pool (orvo.db).
  db::Pool& DB() const { return *db_; }
  // The statistics pool (stats.db).
  db::Pool& Stats() const { return *stats_; }
  // The catalogue with the item trees kept of it, which item reads complete their items from.
  ItemSource Items() const;
  // The store's clock: wall-clock Unix epoch milliseconds.
  int64_t now() const { return clock_(); }
  // Calls WatchDirty when set.
  void notifyWatchDirty() const {
    if (watchDirty_) watchDirty_();
  }

  // Whole-library reads as last computed; shared by copies of the store.
  std::shared_ptr<BrowseCaches> caches_;

 private:
  friend class Store;  // sets the callback and the clock

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<db::Pool> stats_;
  std::function<void()> watchDirty_;
  std::function<int64_t()> clock_;
};

}  // namespace orvo::store
