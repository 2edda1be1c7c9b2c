/*
 * Writes the activity feed to the statistics database and reads it back in pages. An append
 * inserts its rows and prunes the feed inside one transaction, so the commit publishes both
 * together. Reading counts the whole feed first, then fetches the requested slice. Both sides
 * order by id rather than by time, so the rows shown first are also the ones that pruning keeps.
 */
#include "store/activity.h"

#include "store/housekeeping_store.h"

namespace orvo::store {

base::Result<void> HousekeepingStore::AppendActivities(const base::Context& ctx, const std::vector<ActivityRow>& rows) {
  if (rows.empty()) return {};
  // Read once, so rows of one batch that carry no time of their own share the same one.
  int64_t at = now();
  auto tx = Stats().begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto ins = tx->Prepare(
      "INSERT INTO activity_log(at, kind, level, title, detail, library_id, item_id) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return base::Fail(ins.error());
  for (const auto& r : rows) {
    auto done = ins->Bind(r.At != 0 ? r.At : at, r.Kind, r.Level, r.Title, db::NullIfEmpty(r.Detail),
                          db::NullIfZero(r.LibraryID), db::NullIfZero(r.ItemID))
                    .Exec();
    if (!done) return base::Fail(done.error());
  }
  // Age is judged by id, so a row appended with an old At still counts as new. With 2500 rows
  // stored and 3 appended, the 3 lowest ids go.
  auto pruned = tx->Exec(
      "DELETE FROM activity_log WHERE id NOT IN (SELECT id FROM activity_log ORDER BY id DESC LIMIT ?)", activityKeep);
  if (!pruned) return base::Fail(pruned.error());
  return tx->Commit();
}

base::Result<void> HousekeepingStore::AppendActivity(const base::Context& ctx, const ActivityRow& row) {
  return AppendActivities(ctx, {row});
}

base::Result<ActivityPage> HousekeepingStore::ListActivities(const base::Context& ctx, int64_t offset, int64_t limit) {
  ActivityPage page;
  {
    auto count = Stats().Query(ctx, "SELECT COUNT(*) FROM activity_log");
    if (!count) return base::Fail(count.error());
    if (auto r = count->One([&](const db::Row& row) { page.Total = row.Int64(0); }); !r) return base::Fail(r.error());
  }
  // A limit of 0 asks for the total alone and skips the second query.
  if (limit == 0) return page;
  auto st = Stats().Query(ctx,
                          "SELECT id, at, kind, level, title, detail, library_id, item_id FROM activity_log "
                          "ORDER BY id DESC LIMIT ? OFFSET ?",
                          limit, offset);
  if (!st) return base::Fail(st.error());
  auto r = st->Each([&](const db::Row& row) {
    page.Rows.push_back(ActivityRow{row.Int64(0), row.Int64(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5),
                                    row.Int64(6), row.Int64(7)});
  });
  if (!r) return base::Fail(r.error());
  return page;
}

}  // namespace orvo::store
