#include "store/tasks.h"

#include "store/housekeeping_store.h"

namespace orvo::store {

base::Result<std::map<std::string, TaskState>> HousekeepingStore::TaskStates(const base::Context& ctx) {
  auto st = DB().query(ctx, "SELECT name, last_run_at, last_status, last_detail, last_duration_ms FROM tasks_state");
  if (!st) return base::Fail(st.error());
  std::map<std::string, TaskState> out;
  auto r = st->each([&](const db::Row& row) {
    TaskState t{row.text(0), row.int64(1), row.text(2), row.text(3), row.int64(4)};
    out.emplace(t.Name, std::move(t));
  });
  if (!r) return base::Fail(r.error());
  return out;
}

base::Result<void> HousekeepingStore::SetTaskResult(const base::Context& ctx, std::string_view name, int64_t runAt,
                                                    std::string_view status, std::string_view detail,
                                                    int64_t durationMs) {
  auto r = DB().exec(ctx,
                     "INSERT INTO tasks_state(name, last_run_at, last_status, last_detail, last_duration_ms)"
                     " VALUES (?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET last_run_at = excluded.last_run_at,"
                     " last_status = excluded.last_status, last_detail = excluded.last_detail,"
                     " last_duration_ms = excluded.last_duration_ms",
                     name, runAt, status, db::NullIfEmpty(detail), durationMs);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<void> HousekeepingStore::SetTaskStatus(const base::Context& ctx, std::string_view name,
                                                    std::string_view status) {
  auto r = DB().exec(ctx,
                     "INSERT INTO tasks_state(name, last_status) VALUES (?, ?)"
                     " ON CONFLICT(name) DO UPDATE SET last_status = excluded.last_status",
                     name, status);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<bool> HousekeepingStore::ItemRowExists(const base::Context& ctx, int64_t itemID) {
  auto st = DB().query(ctx, "SELECT 1 FROM items WHERE id = ?", itemID);
  if (!st) return base::Fail(st.error());
  return st->one([](const db::Row&) {});
}

base::Result<IDSet> HousekeepingStore::AllItemIDs(const base::Context& ctx) {
  return idSet(ctx, "SELECT id FROM items");
}

base::Result<IDSet> HousekeepingStore::AllPartIDs(const base::Context& ctx) {
  return idSet(ctx, "SELECT id FROM parts");
}

base::Result<IDSet> HousekeepingStore::idSet(const base::Context& ctx, std::string_view query) {
  auto st = DB().query(ctx, query);
  if (!st) return base::Fail(st.error());
  IDSet ids;
  auto r = st->each([&](const db::Row& row) { ids.insert(row.int64(0)); });
  if (!r) return base::Fail(r.error());
  return ids;
}

}  // namespace orvo::store
