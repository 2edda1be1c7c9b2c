// The metadata refresh queue over the match-state rows: due rule, claim read, requests,
// failures with back-off, clears and counts.
#include "store/refresh_queue.h"

#include <algorithm>

#include "store/item_query.h"
#include "store/metadata_store.h"

namespace orvo::store {

namespace {

// Queued, not backing off at ?1 (now), a live film or show; the state row is s, the item i.
constexpr std::string_view dueSQL =
    "s.refresh_pending = 1 AND s.refresh_after <= ?1 AND i.deleted_at IS NULL"
    " AND i.metadata_type IN ('movie', 'show')";

// Counts per library from rows of (library id, count).
base::Result<std::map<int64_t, int64_t>> libraryCounts(base::Result<db::Stmt> st) {
  // The query result is taken unchecked, so a caller can pass Query's return value straight in and
  // a failed query surfaces here.
  if (!st) return base::Fail(st.error());
  std::map<int64_t, int64_t> out;
  auto done = st->Each([&](const db::Row& r) { out[r.Int64(0)] += r.Int64(1); });
  if (!done) return base::Fail(done.error());
  return out;
}

}  // namespace

int64_t RefreshBackoffMs(int64_t attempts) {
  constexpr int64_t base = 30'000, cap = 3'600'000;
  // The clamp keeps the shift valid for negative counts and stops large ones from overflowing.
  // Eight is enough to reach the cap: 30,000 << 6 is 1,920,000 ms, while 30,000 << 7 is 3,840,000
  // and already above it.
  int64_t shift = std::clamp<int64_t>(attempts, 0, 8);
  return std::min(base << shift, cap);
}

// Nothing is marked as taken, so the same entry is returned again until it is applied, cleared,
// put into back-off or listed in inFlight.
base::Result<std::vector<RefreshJob>> MetadataStore::NextRefreshItems(const base::Context& ctx, int64_t nowMs,
                                                                      int limit, const std::vector<int64_t>& inFlight,
                                                                      int64_t libraryID) {
  std::vector<RefreshJob> out;
  if (limit <= 0) return out;  // SQLite would read a negative limit as none
  std::string sql =
      "SELECT s.item_id, i.library_id, i.metadata_type, i.title, i.year, s.provider_base, s.provider_guid,"
      " s.refresh_priority, s.refresh_attempts FROM item_metadata_state s JOIN items i ON i.id = s.item_id WHERE " +
      std::string(dueSQL);
  // A value's position in this list is its parameter number. The current time must stay first
  // because dueSQL refers to it as ?1.
  db::Values values{nowMs};
  if (libraryID > 0) {
    // A library filter still lets entries with a raised priority through from other libraries.
    // Zero or a negative id means no filter.
    sql += " AND (s.refresh_priority > 0 OR i.library_id = ?2)";
    values.emplace_back(libraryID);
  }
  if (!inFlight.empty()) {
    // Numbered marks continue after the ones above.
    sql += " AND s.item_id NOT IN (";
    for (size_t k = 0; k < inFlight.size(); ++k) {
      // The number is taken before the value is appended. With a library filter and inFlight {7,
      // 9} the marks are ?3 and ?4 and the limit becomes ?5; without the filter they are ?2 and
      // ?3, and the limit is ?4.
      sql += (k ? ", ?" : "?") + std::to_string(values.size() + 1);
      values.emplace_back(inFlight[k]);
    }
    sql += ")";
  }
  // Within one priority the oldest match goes first, and the item id breaks ties so the order is
  // stable.
  sql += " ORDER BY s.refresh_priority DESC, s.matched_at, s.item_id LIMIT ?" + std::to_string(values.size() + 1);
  values.emplace_back(static_cast<int64_t>(limit));
  auto st = DB().Query(ctx, sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(values);
  // Columns are read by position into an aggregate, so the SELECT list and the fields of
  // RefreshJob must keep the same order.
  auto done = st->Each([&](const db::Row& r) {
    out.push_back(RefreshJob{r.Int64(0), r.Int64(1), r.Text(2), r.Text(3), r.OptInt64(4), r.Text(5), r.Text(6),
                             r.Int64(7), r.Int64(8)});
  });
  if (!done) return base::Fail(done.error());
  return out;
}

// Uses the same due rule as NextRefreshItems but counts this library alone, without the exception
// for raised priorities.
base::Result<bool> MetadataStore::HasDueRefresh(const base::Context& ctx, int64_t libraryID, int64_t nowMs) {
  auto st = DB().Query(ctx,
                       "SELECT EXISTS (SELECT 1 FROM item_metadata_state s JOIN items i ON i.id = s.item_id WHERE " +
                           std::string(dueSQL) + " AND i.library_id = ?2)",
                       nowMs, libraryID);
  if (!st) return base::Fail(st.error());
  bool due = false;
  auto one = st->One([&](const db::Row& r) { due = r.Flag(0); });
  if (!one) return base::Fail(one.error());
  return due;
}

// MAX keeps an earlier, stronger request: an entry at priority 10 asked for again with 0 stays at
// 10. Clearing the wait and the attempts makes it eligible at once, even in the middle of a
// back-off. The result is false when the item has no state row.
base::Result<bool> MetadataStore::RequestRefresh(const base::Context& ctx, int64_t itemID, int64_t priority) {
  auto r = DB().Exec(ctx,
                     "UPDATE item_metadata_state SET refresh_pending = 1, refresh_priority = MAX(refresh_priority, ?),"
                     " refresh_after = 0, refresh_attempts = 0 WHERE item_id = ?",
                     priority, itemID);
  if (!r) return base::Fail(r.error());
  return *r > 0;
}

// Priorities stay as they are, so a bulk request does not lift entries over those a single request
// raised.
base::Result<int64_t> MetadataStore::RequestLibraryRefresh(const base::Context& ctx, int64_t libraryID) {
  return DB().Exec(ctx,
                   "UPDATE item_metadata_state SET refresh_pending = 1, refresh_after = 0, refresh_attempts = 0"
                   " WHERE item_id IN (SELECT id FROM items WHERE library_id = ? AND deleted_at IS NULL)",
                   libraryID);
}

// Queues the longest-unrefreshed items first, up to the limit, and returns how many were queued
// per library. Items with refreshed_at 0 are left out, as are pending ones, whose back-off would
// otherwise be reset. Selection and update share one write transaction, so the counts match the
// rows updated.
base::Result<std::map<int64_t, int64_t>> MetadataStore::ResetStaleMetadataState(const base::Context& ctx,
                                                                                int64_t cutoffMs, int limit) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  std::map<int64_t, int64_t> counts;
  db::Values ids;
  {
    // The inner scope ends this read statement before the update is prepared on the same
    // transaction.
    auto st = tx->Query(
        "SELECT s.item_id, i.library_id FROM item_metadata_state s JOIN items i ON i.id = s.item_id"
        " WHERE s.refreshed_at > 0 AND s.refreshed_at < ? AND s.refresh_pending = 0 AND i.deleted_at IS NULL"
        " ORDER BY s.refreshed_at LIMIT ?",
        cutoffMs, std::max(limit, 0));
    if (!st) return base::Fail(st.error());
    auto done = st->Each([&](const db::Row& r) {
      ids.emplace_back(r.Int64(0));
      ++counts[r.Int64(1)];
    });
    if (!done) return base::Fail(done.error());
  }
  if (!ids.empty()) {
    auto st = tx->Prepare(
        "UPDATE item_metadata_state SET refresh_pending = 1, refresh_after = 0, refresh_attempts = 0"
        " WHERE item_id IN (" +
        marks(ids.size()) + ")");
    if (!st) return base::Fail(st.error());
    if (auto r = st->BindAll(ids).Exec(); !r) return base::Fail(r.error());
  }
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return counts;
}

// The entry stays pending and keeps its priority. afterMs is a point in time, not a duration: with
// 1,000,000 the entry is passed over at 999,999 and due again at 1,000,000.
base::Result<void> MetadataStore::RefreshFailed(const base::Context& ctx, int64_t itemID, int64_t attempts,
                                                int64_t afterMs) {
  auto r = DB().Exec(ctx, "UPDATE item_metadata_state SET refresh_attempts = ?, refresh_after = ? WHERE item_id = ?",
                     attempts, afterMs, itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The wait and the attempt count may stay behind, since the requests in this file zero them when
// they queue the item again.
base::Result<void> MetadataStore::ClearRefresh(const base::Context& ctx, int64_t itemID) {
  auto r = DB().Exec(ctx, "UPDATE item_metadata_state SET refresh_pending = 0, refresh_priority = 0 WHERE item_id = ?",
                     itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Withdraws an entry only if its priority was raised; one queued at priority 0 stays, and the
// result is false.
base::Result<bool> MetadataStore::ClearRequestedRefresh(const base::Context& ctx, int64_t itemID) {
  auto r = DB().Exec(ctx,
                     "UPDATE item_metadata_state SET refresh_pending = 0, refresh_priority = 0"
                     " WHERE item_id = ? AND refresh_pending = 1 AND refresh_priority > 0",
                     itemID);
  if (!r) return base::Fail(r.error());
  return *r > 0;
}

// Deleted items are included here, unlike in RequestLibraryRefresh, so their entries are cleared
// too. The count covers only entries that were pending.
base::Result<int64_t> MetadataStore::ClearLibraryRefresh(const base::Context& ctx, int64_t libraryID) {
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  auto n = tx->Exec(
      "UPDATE item_metadata_state SET refresh_pending = 0, refresh_priority = 0, refresh_after = 0,"
      " refresh_attempts = 0 WHERE refresh_pending = 1 AND item_id IN (SELECT id FROM items WHERE library_id = ?)",
      libraryID);
  if (!n) return base::Fail(n.error());
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return n;
}

// Entries still backing off are counted, so a library can show pending work while HasDueRefresh
// returns false for it.
base::Result<std::map<int64_t, int64_t>> MetadataStore::PendingRefreshCounts(const base::Context& ctx) {
  return libraryCounts(DB().Query(ctx,
                                  "SELECT i.library_id, COUNT(*) FROM item_metadata_state s"
                                  " JOIN items i ON i.id = s.item_id WHERE s.refresh_pending = 1"
                                  " AND i.deleted_at IS NULL GROUP BY i.library_id"));
}

// Reads the flag alone, so an entry waiting out a back-off also reports true.
base::Result<bool> MetadataStore::RefreshPending(const base::Context& ctx, int64_t itemID) {
  auto st = DB().Query(ctx, "SELECT refresh_pending FROM item_metadata_state WHERE item_id = ?", itemID);
  if (!st) return base::Fail(st.error());
  bool pending = false;
  auto one = st->One([&](const db::Row& r) { pending = r.Int64(0) == 1; });
  if (!one) return base::Fail(one.error());
  return pending;
}

}  // namespace orvo::store
