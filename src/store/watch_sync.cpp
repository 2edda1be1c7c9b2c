/*
 * Carries watch state between user_item_state and the cloud in both directions. Going up, rows
 * with a non-zero sync_pending are read as events, and the same events come back after the upload
 * to clear their bits, matched by the change times they carry. Coming down, one user's state of a
 * canonical GUID is written to the live items that hold it, where state_at guards the watched part
 * and rated_at the rating part, each on its own.
 */
#include "store/watch_sync.h"

#include "store/user_state.h"
#include "store/user_state_store.h"

namespace orvo::store {

// The bits are OR-ed in, so one that is already waiting stays set. A watched row with a rating
// goes from 0 to 3, while a row holding only a stream choice or a position fails the WHERE. The
// change times and updated_at stay untouched, so marking does not make old state look newer.
base::Result<void> markWatchPending(db::Tx& tx, int64_t itemID) {
  auto r = tx.Exec(
      "UPDATE user_item_state SET sync_pending = sync_pending"
      " | (CASE WHEN watched = 1 OR view_count > 0 THEN 1 ELSE 0 END)"
      " | (CASE WHEN rating IS NOT NULL THEN 2 ELSE 0 END)"
      " WHERE item_id = ? AND (watched = 1 OR view_count > 0 OR rating IS NOT NULL)",
      itemID);
  if (!r) return base::Fail(r.error());
  return {};
}

// For the item and for its show, the match state's provider_guid wins over items.guid. Season and
// show are left joins through parent_id, so an item without parents still gives an event, with
// those fields empty. The grants are tested with EXISTS because a join would repeat the row for a
// user with several matching grants. The item and principal ids break ties in updated_at, which
// keeps the order fixed when the limit cuts the list.
base::Result<std::vector<PendingWatchEvent>> UserStateStore::PendingWatchEvents(const base::Context& ctx,
                                                                                int64_t limit) {
  std::vector<PendingWatchEvent> out;
  if (limit <= 0) return out;  // SQLite would read a negative limit as none
  // The condition on sync_pending is the partial index's own, so only pending rows are visited.
  auto st = DB().Query(
      ctx,
      "SELECT s.principal_id, s.item_id, s.updated_at, s.sync_pending, COALESCE(ims.provider_guid, i.guid),"
      " i.metadata_type, i.title, i.year, s.watched, s.watched_at, s.state_at, s.rated_at, s.view_count, s.rating,"
      " CASE WHEN show.id IS NOT NULL THEN COALESCE(sms.provider_guid, show.guid) END, show.title, season.idx, i.idx,"
      " (SELECT MAX(m.duration_ms) FROM media m WHERE m.item_id = i.id AND m.duration_ms > 0)"
      " FROM user_item_state s"
      " JOIN items i ON i.id = s.item_id"
      " LEFT JOIN item_metadata_state ims ON ims.item_id = i.id"
      " LEFT JOIN items season ON season.id = i.parent_id"
      " LEFT JOIN items show ON show.id = season.parent_id"
      " LEFT JOIN item_metadata_state sms ON sms.item_id = show.id"
      " WHERE s.sync_pending <> 0 AND i.deleted_at IS NULL AND i.metadata_type IN ('movie', 'episode')"
      " AND COALESCE(ims.provider_guid, i.guid) LIKE 'orvo://%'"
      " AND EXISTS (SELECT 1 FROM grants g WHERE g.principal_id = s.principal_id AND g.revoked = 0"
      " AND g.watch_sync = 1)"
      " ORDER BY s.updated_at, s.item_id, s.principal_id LIMIT ?",
      limit);
  if (!st) return base::Fail(st.error());
  // The numbers are positions in the SELECT list above; a column added in its middle shifts every
  // read after it.
  auto done = st->Each([&](const db::Row& r) {
    PendingWatchEvent e;
    e.PrincipalID = r.Text(0);
    e.ItemID = r.Int64(1);
    e.UpdatedAt = r.Int64(2);
    // Kept as read, so that ClearWatchPending touches only the bits this event offered.
    e.Pending = r.Int64(3);
    e.GUID = r.Text(4);
    e.MediaType = r.Text(5);
    e.Title = r.Text(6);
    e.Year = r.OptInt64(7);
    e.Watched = r.Flag(8);
    e.WatchedAt = r.OptInt64(9);
    e.StateAt = r.Int64(10);
    e.RatedAt = r.OptInt64(11);
    e.ViewCount = r.Int64(12);
    e.Rating = r.OptReal(13);
    e.ShowGUID = r.OptText(14);
    e.ShowTitle = r.OptText(15);
    e.SeasonIndex = r.OptInt64(16);
    e.EpisodeIndex = r.OptInt64(17);
    e.DurationMs = r.OptInt64(18);
    out.push_back(std::move(e));
  });
  if (!done) return base::Fail(done.error());
  return out;
}

base::Result<void> UserStateStore::ClearWatchPending(const base::Context& ctx,
                                                     const std::vector<PendingWatchEvent>& events) {
  if (events.empty()) return {};
  auto tx = DB().begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // A bit is cleared only when the time that identifies its change is still the one uploaded.
  for (const auto& e : events) {
    // With an uploaded StateAt of 1000 and a row now at 2000, the update matches nothing and bit 1
    // waits for the next upload. That is no error: only a failed statement ends the loop, and it
    // does so before the commit.
    if (e.Pending & WatchPendingWatched) {
      auto r = tx->Exec(
          "UPDATE user_item_state SET sync_pending = sync_pending & ~1"
          " WHERE principal_id = ? AND item_id = ? AND state_at = ?",
          e.PrincipalID, e.ItemID, e.StateAt);
      if (!r) return base::Fail(r.error());
    }
    if (e.Pending & WatchPendingRating) {
      // rated_at can be NULL, and "= NULL" matches no row; IS lets an event without RatedAt clear
      // its bit too.
      auto r = tx->Exec(
          "UPDATE user_item_state SET sync_pending = sync_pending & ~2"
          " WHERE principal_id = ? AND item_id = ? AND rated_at IS ?",
          e.PrincipalID, e.ItemID, e.RatedAt);
      if (!r) return base::Fail(r.error());
    }
  }
  if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  return {};
}

namespace {

// The live items that hold the canonical GUID in items.guid or only in their match state (a copy
// in a second library), ascending, without repeats.
base::Result<std::vector<int64_t>> itemsByCanonicalGUID(const base::Context& ctx, db::Pool& pool,
                                                        std::string_view guid) {
  // An item found both by its own guid and by its match state comes out once, because UNION drops
  // duplicates.
  auto st = pool.Query(ctx,
                       "SELECT id FROM items WHERE guid = ?1 AND deleted_at IS NULL"
                       " UNION SELECT i.id FROM item_metadata_state ims JOIN items i ON i.id = ims.item_id"
                       " WHERE ims.provider_guid = ?1 AND i.deleted_at IS NULL"
                       " ORDER BY 1",
                       guid);
  if (!st) return base::Fail(st.error());
  std::vector<int64_t> ids;
  auto done = st->Each([&](const db::Row& r) { ids.push_back(r.Int64(0)); });
  if (!done) return base::Fail(done.error());
  return ids;
}

}  // namespace

base::Result<void> UserStateStore::ApplyRemoteWatchState(const base::Context& ctx, std::string_view principalID,
                                                         std::string_view canonicalGUID, const RemoteWatchState& s,
                                                         std::vector<int64_t>& changed) {
  // The ids are collected completely before the first write, so no query on items is still being
  // stepped while rows change.
  auto ids = itemsByCanonicalGUID(ctx, DB(), canonicalGUID);
  if (!ids) return base::Fail(ids.error());
  if (ids->empty()) return {};
  // Local time for updated_at only; the comparisons below use the times the cloud sent.
  int64_t at = now();
  std::optional<int64_t> watchedAt;
  // Left empty for an unwatched state or a missing time: watched_at then becomes NULL, while
  // COALESCE keeps the local last_viewed_at.
  if (s.Watched && s.WatchedAtMs > 0) watchedAt = s.WatchedAtMs;
  // Last writer wins: the cloud's part is applied only when strictly newer than the local one,
  // so ties keep the local row. No upload bit is set: this state came from the cloud.
  for (int64_t itemID : *ids) {
    bool itemChanged = false;
    // The test is needed because the WHERE below guards only the update; without it, a part the
    // cloud did not send would still insert a row for a user who has none.
    if (s.StateAtMs > 0) {
      // A watched state resets the position to 0, an unwatched one keeps it. The view count never
      // goes down: 3 here and 2 from the cloud stay 3.
      auto r = DB().Exec(
          ctx,
          "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, last_viewed_at,"
          " watched_at, updated_at, state_at) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?5, ?6, ?7)"
          " ON CONFLICT(principal_id, item_id) DO UPDATE SET watched = ?3, watched_at = ?5, state_at = ?7,"
          " view_offset_ms = CASE WHEN ?3 THEN 0 ELSE view_offset_ms END, view_count = MAX(view_count, ?4),"
          " last_viewed_at = COALESCE(?5, last_viewed_at), updated_at = ?6"
          " WHERE ?7 > user_item_state.state_at",
          principalID, itemID, s.Watched, s.ViewCount, watchedAt, at, s.StateAtMs);
      if (!r) return base::Fail(r.error());
      // The count is 0 when the WHERE refused the update, so an item whose local state won is not
      // reported for this part.
      if (*r > 0) itemChanged = true;
    }
    if (s.RatedAtMs > 0) {
      // A row never rated has a NULL rated_at; COALESCE makes it 0, since a comparison with NULL
      // would refuse the update. A missing Rating is written as NULL together with its time, so a
      // rating cleared elsewhere is cleared here.
      auto r = DB().Exec(ctx,
                         "INSERT INTO user_item_state(principal_id, item_id, rating, rated_at, updated_at)"
                         " VALUES (?1, ?2, ?3, ?4, ?5)"
                         " ON CONFLICT(principal_id, item_id) DO UPDATE SET rating = ?3, rated_at = ?4,"
                         " updated_at = ?5 WHERE ?4 > COALESCE(user_item_state.rated_at, 0)",
                         principalID, itemID, s.Rating, s.RatedAtMs, at);
      if (!r) return base::Fail(r.error());
      if (*r > 0) itemChanged = true;
    }
    // Added once, even when both parts changed the item.
    if (itemChanged) changed.push_back(itemID);
  }
  return {};
}

}  // namespace orvo::store
