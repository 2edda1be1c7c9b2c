// Store: the catalogue handle every subsystem is given: the catalogue database (orvo.db), the
// statistics database (stats.db), the store's clock and the optional WatchDirty callback.
// It holds no lock, no cache and no task; one instance is shared by reference and its
// operations may be called from any thread at once.
//
// How to add a store operation (one pattern for every group):
//  1. Record types go in their own header, src/store/<topic>.h (namespace orvo::store), never
//     here. Forward-declare the types your operations take or return in the block below.
//  2. Declare the operations as members in a section "// --- <topic> (<topic>.cpp) ---" of
//     class Store below (non-const, context first, spec names: ItemByID, UpsertGrants, ...).
//  3. Implement them in src/store/<topic>.cpp (include "store/store.h" and "store/<topic>.h")
//     and add the file to SOURCES in src/store/CMakeLists.txt. Callers include "store/store.h"
//     plus the topic header for the record types.
// Inside an operation: DB() / Stats() are the pools (see db/db.h for running a query);
// take now() once per call; a read-then-write uses BeginWrite(ctx), a multi-statement write
// that writes first uses DB().begin(ctx); call notifyWatchDirty() after a commit that marked
// user state for upload. Failures are returned unchanged unless the operation names a message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

// Record types, defined in their topic headers.
struct ActivityRow;   // activity.h
struct ActivityPage;  // activity.h
struct SyncedGrant;  // grants.h
struct TaskState;    // tasks.h

// A set of row ids: no order, no repeats.
using IDSet = std::unordered_set<int64_t>;

class Store {
 public:
  // A store over the two pools, without WatchDirty.
  Store(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats);

  // The catalogue pool (orvo.db).
  db::Pool& DB() const { return *db_; }
  // The statistics pool (stats.db).
  db::Pool& Stats() const { return *stats_; }
  // Sets the callback run after writes that mark user state for upload; it must not block.
  // Set once by the run command before the store is shared.
  void setWatchDirty(std::function<void()> fn) { watchDirty_ = std::move(fn); }
  // Replaces the clock (Unix epoch milliseconds); for tests.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  // An immediate (write-locking) transaction on the catalogue: for writes that read first.
  base::Result<db::Tx> BeginWrite(const base::Context& ctx);

  // --- activity feed, stats.db (activity.cpp) ---
  // Appends the rows in one transaction and keeps only the 2500 newest.
  base::Result<void> AppendActivities(const base::Context& ctx, const std::vector<ActivityRow>& rows);
  base::Result<void> AppendActivity(const base::Context& ctx, const ActivityRow& row);
  // One page, newest first, and the number of rows in the feed.
  base::Result<ActivityPage> ListActivities(const base::Context& ctx, int64_t offset, int64_t limit);

  // --- server key/value state (server_state.cpp) ---
  // The value of a cloud_state key; "" when missing.
  base::Result<std::string> CloudState(const base::Context& ctx, std::string_view key);
  base::Result<void> SetCloudState(const base::Context& ctx, std::string_view key, std::string_view value);

  // --- grants mirror and accounts (grants.cpp) ---
  // Mirrors one page of grants; answers the principals whose watch sync this call switched on.
  base::Result<std::vector<std::string>> UpsertGrants(const base::Context& ctx, const std::vector<SyncedGrant>& grants);
  // Revokes every live grant (unclaiming).
  base::Result<void> RevokeAllGrants(const base::Context& ctx);
  // The principal's newest grant row, revoked or not; nullopt when none.
  base::Result<std::optional<SyncedGrant>> GrantForPrincipal(const base::Context& ctx, std::string_view principalID);
  // Display names of the distinct non-empty ids that have a non-empty name.
  base::Result<std::map<std::string, std::string>> DisplayNames(const base::Context& ctx,
                                                                const std::vector<std::string>& principalIDs);

  // --- task state and id sets (tasks.cpp) ---
  base::Result<std::map<std::string, TaskState>> TaskStates(const base::Context& ctx);
  base::Result<void> SetTaskResult(const base::Context& ctx, std::string_view name, int64_t runAt,
                                   std::string_view status, std::string_view detail, int64_t durationMs);
  base::Result<void> SetTaskStatus(const base::Context& ctx, std::string_view name, std::string_view status);
  // Whether an items row (live or soft-deleted) has this id.
  base::Result<bool> ItemRowExists(const base::Context& ctx, int64_t itemID);
  base::Result<IDSet> AllItemIDs(const base::Context& ctx);
  base::Result<IDSet> AllPartIDs(const base::Context& ctx);

 private:
  // The store's clock: wall-clock Unix epoch milliseconds.
  int64_t now() const { return clock_(); }
  // Calls WatchDirty when set.
  void notifyWatchDirty() const {
    if (watchDirty_) watchDirty_();
  }
  base::Result<IDSet> idSet(const base::Context& ctx, std::string_view query);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<db::Pool> stats_;
  std::function<void()> watchDirty_;
  std::function<int64_t()> clock_;
};

}  // namespace orvo::store
