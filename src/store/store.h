// Store: the catalogue handle the run command builds once and hands on by reference: every area
// of the store over one StoreHandle (the catalogue and statistics pools, the clock, the optional
// WatchDirty callback, the read caches). It holds no lock and no task; its operations may be
// called from any thread at once.
//
// The areas, one header each: a caller includes the area it uses and takes that class by
// reference (a Store& converts to each); a caller that needs several areas takes the Store.
//   catalogue_reads.h     CatalogueReads     libraries and items as routes read them
//   catalogue_writes.h    CatalogueWrites    library admin, the scanner's commits, scan runs
//   user_state_store.h    UserStateStore     per-principal state and its cloud sync bookkeeping
//   analysis_store.h      AnalysisStore      chapters, markers, previews, the analysis ledger
//   metadata_store.h      MetadataStore      local assets, matches, provider metadata, refresh queue
//   server_state_store.h  ServerStateStore   cloud_state key/values, the grants mirror
//   housekeeping_store.h  HousekeepingStore  activity feed, task state, id sets, maintenance
//
// How to add a store operation:
//  1. Record types go in their own header, src/store/<topic>.h (namespace orvo::store), never
//     in an area header; the area header forward-declares the ones its operations use.
//  2. Declare the operation in the area class it belongs to, in a section
//     "// --- <topic> (<topic>.cpp) ---" (non-const, context first, names like ItemByID).
//  3. Implement it in src/store/<topic>.cpp as a member of that class (include the area header
//     and "store/<topic>.h"), listed in SOURCES of src/store/CMakeLists.txt.
// Inside an operation: DB() / Stats() are the pools (see db/db.h for running a query);
// take now() once per call; a read-then-write uses BeginWrite(ctx), a multi-statement write
// that writes first uses DB().begin(ctx); call notifyWatchDirty() after a commit that marked
// user state for upload. Failures are returned unchanged unless the operation names a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "db/db.h"
#include "store/analysis_store.h"
#include "store/catalogue_reads.h"
#include "store/catalogue_writes.h"
#include "store/housekeeping_store.h"
#include "store/metadata_store.h"
#include "store/server_state_store.h"
#include "store/store_handle.h"
#include "store/user_state_store.h"

namespace orvo::store {

class Store : public CatalogueReads,
              public CatalogueWrites,
              public UserStateStore,
              public AnalysisStore,
              public MetadataStore,
              public ServerStateStore,
              public HousekeepingStore {
 public:
  // A store over the two pools, without WatchDirty.
  Store(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats);

  // Sets the callback run after writes that mark user state for upload; it must not block.
  // Set once by the run command before the store is shared.
  void SetWatchDirty(std::function<void()> fn) { watchDirty_ = std::move(fn); }
  // Replaces the clock (Unix epoch milliseconds); for tests.
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
};

}  // namespace orvo::store
