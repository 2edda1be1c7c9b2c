#include "store/activity.h"

#include "store/housekeeping_store.h"

namespace orvo::store {

base::Result<void> HousekeepingStore::AppendActivities(const base::Context& ctx, const std::vector<ActivityRow>& rows) {
  if (rows.empty()) return {};
  int64_t at = now();
  auto tx = Stats().begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto ins = tx->prepare(
      "INSERT INTO activity_log(at, kind, level, title, detail, library_id, item_id) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return base::Fail(ins.error());
  for (const auto& r : rows) {
    auto done = ins->bind(r.At != 0 ? r.At : at, r.Kind, r.Level, r.Title, db::NullIfEmpty(r.Detail),
                          db::NullIfZero(r.LibraryID), db::NullIfZero(r.ItemID))
                    .exec();
    if (!done) return base::Fail(done.error());
  }
  auto pruned = tx->exec(
      "DELETE FROM activity_log WHERE id NOT IN (SELECT id FROM activity_log ORDER BY id DESC LIMIT ?)", activityKeep);
  if (!pruned) return base::Fail(pruned.error());
  return tx->commit();
}

base::Result<void> HousekeepingStore::AppendActivity(const base::Context& ctx, const ActivityRow& row) {
  return AppendActivities(ctx, {row});
}

base::Result<ActivityPage> HousekeepingStore::ListActivities(const base::Context& ctx, int64_t offset, int64_t limit) {
  ActivityPage page;
  {
    auto count = Stats().query(ctx, "SELECT COUNT(*) FROM activity_log");
    if (!count) return base::Fail(count.error());
    if (auto r = count->one([&](const db::Row& row) { page.Total = row.int64(0); }); !r) return base::Fail(r.error());
  }
  if (limit == 0) return page;
  auto st = Stats().query(ctx,
                          "SELECT id, at, kind, level, title, detail, library_id, item_id FROM activity_log "
                          "ORDER BY id DESC LIMIT ? OFFSET ?",
                          limit, offset);
  if (!st) return base::Fail(st.error());
  auto r = st->each([&](const db::Row& row) {
    page.Rows.push_back(ActivityRow{row.int64(0), row.int64(1), row.text(2), row.text(3), row.text(4), row.text(5),
                                    row.int64(6), row.int64(7)});
  });
  if (!r) return base::Fail(r.error());
  return page;
}

}  // namespace orvo::store
