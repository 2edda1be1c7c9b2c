// HousekeepingStore: the server's bookkeeping: the activity feed (stats.db), the state of the
// scheduled tasks, the id sets the clean-up tasks sweep against, and database maintenance
// (snapshots, compaction).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "store/store_handle.h"

namespace orvo::store {

// Record types, defined in their topic headers.
struct ActivityRow;   // activity.h
struct ActivityPage;  // activity.h
struct TaskState;     // tasks.h
enum class Database;  // maintenance.h

// A set of row ids: no order, no repeats.
using IDSet = std::unordered_set<int64_t>;

class HousekeepingStore : public virtual StoreHandle {
 public:
  // --- activity feed, stats.db (activity.cpp) ---
  // Appends the rows in one transaction and keeps only the 2500 newest.
  base::Result<void> AppendActivities(const base::Context& ctx, const std::vector<ActivityRow>& rows);
  base::Result<void> AppendActivity(const base::Context& ctx, const ActivityRow& row);
  // One page, newest first, and the number of rows in the feed.
  base::Result<ActivityPage> ListActivities(const base::Context& ctx, int64_t offset, int64_t limit);

  // --- task state and id sets (tasks.cpp) ---
  base::Result<std::map<std::string, TaskState>> TaskStates(const base::Context& ctx);
  base::Result<void> SetTaskResult(const base::Context& ctx, std::string_view name, int64_t runAt,
                                   std::string_view status, std::string_view detail, int64_t durationMs);
  base::Result<void> SetTaskStatus(const base::Context& ctx, std::string_view name, std::string_view status);
  // Whether an items row (live or soft-deleted) has this id.
  base::Result<bool> ItemRowExists(const base::Context& ctx, int64_t itemID);
  base::Result<IDSet> AllItemIDs(const base::Context& ctx);
  base::Result<IDSet> AllPartIDs(const base::Context& ctx);

  // --- database maintenance (maintenance.cpp) ---
  // Copies the database into path (absent or an empty file) by VACUUM INTO: a consistent
  // snapshot while writers go on.
  base::Result<void> SnapshotInto(const base::Context& ctx, Database which, const std::string& path);
  // Compacts the database in place: the search index merged (catalogue), the planner's
  // statistics refreshed, VACUUM, then a truncating checkpoint. Answers whether the checkpoint
  // was deferred because the database was busy.
  base::Result<bool> Compact(const base::Context& ctx, Database which);

 private:
  base::Result<IDSet> idSet(const base::Context& ctx, std::string_view query);
  db::Pool& pool(Database which) const;
};

}  // namespace orvo::store
