/*
 * Keeps the last outcome of each named task in tasks_state and answers which item and part ids the
 * catalogue holds. A task has one row, created by whichever setter runs first and updated in place
 * afterwards. The id reads share one helper and build the whole set in memory.
 */
#include "store/tasks.h"

#include "store/housekeeping_store.h"

namespace orvo::store {

base::Result<std::map<std::string, TaskState>> HousekeepingStore::TaskStates(const base::Context& ctx) {
  auto st = DB().Query(ctx, "SELECT name, last_run_at, last_status, last_detail, last_duration_ms FROM tasks_state");
  if (!st) return base::Fail(st.error());
  std::map<std::string, TaskState> out;
  auto r = st->Each([&](const db::Row& row) {
    TaskState t{row.Text(0), row.Int64(1), row.Text(2), row.Text(3), row.Int64(4)};
    // The pair builds its key before its value, so the name is copied before t is moved from.
    out.emplace(t.Name, std::move(t));
  });
  if (!r) return base::Fail(r.error());
  return out;
}

// Overwrites all the recorded fields of the task, including a status set earlier by SetTaskStatus.
base::Result<void> HousekeepingStore::SetTaskResult(const base::Context& ctx, std::string_view name, int64_t runAt,
                                                    std::string_view status, std::string_view detail,
                                                    int64_t durationMs) {
  auto r = DB().Exec(ctx,
                     "INSERT INTO tasks_state(name, last_run_at, last_status, last_detail, last_duration_ms)"
                     " VALUES (?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET last_run_at = excluded.last_run_at,"
                     " last_status = excluded.last_status, last_detail = excluded.last_detail,"
                     " last_duration_ms = excluded.last_duration_ms",
                     name, runAt, status, db::NullIfEmpty(detail), durationMs);
  if (!r) return base::Fail(r.error());
  return {};
}

// Touches only the status, so the time, detail and duration of the last run stay readable. For a
// task without a row, the other columns get their table defaults.
base::Result<void> HousekeepingStore::SetTaskStatus(const base::Context& ctx, std::string_view name,
                                                    std::string_view status) {
  auto r = DB().Exec(ctx,
                     "INSERT INTO tasks_state(name, last_status) VALUES (?, ?)"
                     " ON CONFLICT(name) DO UPDATE SET last_status = excluded.last_status",
                     name, status);
  if (!r) return base::Fail(r.error());
  return {};
}

// Rows marked with deleted_at count as existing too, since the query does not filter on it; the
// same holds for AllItemIDs.
base::Result<bool> HousekeepingStore::ItemRowExists(const base::Context& ctx, int64_t itemID) {
  auto st = DB().Query(ctx, "SELECT 1 FROM items WHERE id = ?", itemID);
  if (!st) return base::Fail(st.error());
  return st->One([](const db::Row&) {});
}

base::Result<IDSet> HousekeepingStore::AllItemIDs(const base::Context& ctx) {
  return idSet(ctx, "SELECT id FROM items");
}

base::Result<IDSet> HousekeepingStore::AllPartIDs(const base::Context& ctx) {
  return idSet(ctx, "SELECT id FROM parts");
}

// The query must select the id as its first column and takes no parameters.
base::Result<IDSet> HousekeepingStore::idSet(const base::Context& ctx, std::string_view query) {
  auto st = DB().Query(ctx, query);
  if (!st) return base::Fail(st.error());
  IDSet ids;
  auto r = st->Each([&](const db::Row& row) { ids.insert(row.Int64(0)); });
  if (!r) return base::Fail(r.error());
  return ids;
}

}  // namespace orvo::store
