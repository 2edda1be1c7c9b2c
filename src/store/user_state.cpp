#include "store/user_state.h"

#include <cmath>

#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/user_state_store.h"

namespace orvo::store {

UserState scanUserState(const db::Row& row, int first) {
  UserState s;
  s.Watched = row.Flag(first);
  s.ViewOffsetMs = row.Int64(first + 1);
  s.ViewCount = row.Int64(first + 2);
  s.Rating = row.OptReal(first + 3);
  s.LastViewedAt = row.OptInt64(first + 4);
  s.AudioStreamIndex = row.OptInt64(first + 5);
  s.SubtitleStreamIndex = row.OptInt64(first + 6);
  return s;
}

int64_t WatchedThresholdMs(double fraction, int64_t durationMs) {
  if (!(fraction >= 0.5 && fraction <= 1.0)) fraction = 0.9;  // NaN counts as out of range too
  if (durationMs <= 0) return 0;
  return static_cast<int64_t>(std::ceil(fraction * static_cast<double>(durationMs)));
}

UserState UserStateStore::UserState(const base::Context& ctx, std::string_view principalID, int64_t itemID) {
  store::UserState s;
  auto st = DB().Query(ctx,
                       "SELECT watched, view_offset_ms, view_count, rating, last_viewed_at, audio_stream_index,"
                       " subtitle_stream_index FROM user_item_state WHERE principal_id = ? AND item_id = ?",
                       principalID, itemID);
  if (!st) return s;
  auto found = st->One([&](const db::Row& r) { s = scanUserState(r, 0); });
  if (!found) return store::UserState{};
  return s;
}

// A failed read is returned, not answered "no such item": the caller would otherwise tell a
// client that a live item is gone whenever the database is busy or the request was cancelled.
base::Result<bool> CatalogueReads::ItemExists(const base::Context& ctx, int64_t itemID,
                                              const AllowedLibs& allowedLibraries) {
  auto slice = librarySliceSQL(allowedLibraries);
  db::Values values{itemID};
  appendValues(values, slice.values);
  auto st = DB().Query(ctx, "SELECT 1 FROM items i WHERE i.id = ? AND i.deleted_at IS NULL" + slice.text);
  if (!st) return base::Fail(st.error());
  return st->BindAll(values).One([](const db::Row&) {});
}

// Marking by hand. An existing row's state_at moves strictly forward (at least one past its old
// value), so a change in the same millisecond as an upload still differs from what the uploader
// read and is not cleared unsent.
base::Result<void> UserStateStore::SetWatched(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                              bool watched) {
  auto r = DB().Exec(
      ctx,
      "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, last_viewed_at,"
      " updated_at, watched_at, state_at, sync_pending)"
      " VALUES (?1, ?2, ?3, 0, ?3, CASE WHEN ?3 THEN ?4 END, ?4, CASE WHEN ?3 THEN ?4 END, ?4, 1)"
      " ON CONFLICT(principal_id, item_id) DO UPDATE SET watched = ?3, view_offset_ms = 0,"
      " view_count = view_count + ?3,"
      " last_viewed_at = CASE WHEN ?3 THEN ?4 ELSE last_viewed_at END,"
      " updated_at = ?4, watched_at = CASE WHEN ?3 THEN ?4 END,"
      " state_at = MAX(?4, state_at + 1), sync_pending = sync_pending | 1",
      principalID, itemID, watched, now());
  if (!r) return base::Fail(r.error());
  notifyWatchDirty();
  return {};
}

// rated_at moves strictly forward like state_at above.
base::Result<void> UserStateStore::SetRating(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                             std::optional<double> rating) {
  auto r = DB().Exec(ctx,
                     "INSERT INTO user_item_state(principal_id, item_id, rating, updated_at, rated_at, sync_pending)"
                     " VALUES (?1, ?2, ?3, ?4, ?4, 2)"
                     " ON CONFLICT(principal_id, item_id) DO UPDATE SET rating = ?3, updated_at = ?4,"
                     " rated_at = MAX(?4, COALESCE(rated_at, 0) + 1), sync_pending = sync_pending | 2",
                     principalID, itemID, rating, now());
  if (!r) return base::Fail(r.error());
  notifyWatchDirty();
  return {};
}

namespace {

// Stores one preselected stream index; the two column names are fixed here, never taken from input.
base::Result<void> setStreamColumn(const base::Context& ctx, db::Pool& pool, bool audio, std::string_view principalID,
                                   int64_t itemID, std::optional<int64_t> value, int64_t at) {
  static constexpr const char* kAudio =
      "INSERT INTO user_item_state(principal_id, item_id, audio_stream_index, updated_at) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT(principal_id, item_id) DO UPDATE SET audio_stream_index = ?3, updated_at = ?4";
  static constexpr const char* kSubtitle =
      "INSERT INTO user_item_state(principal_id, item_id, subtitle_stream_index, updated_at) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT(principal_id, item_id) DO UPDATE SET subtitle_stream_index = ?3, updated_at = ?4";
  auto r = pool.Exec(ctx, audio ? kAudio : kSubtitle, principalID, itemID, value, at);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Result<void> UserStateStore::SetAudioSelection(const base::Context& ctx, std::string_view principalID,
                                                     int64_t itemID, std::optional<int64_t> streamIndex) {
  return setStreamColumn(ctx, DB(), true, principalID, itemID, streamIndex, now());
}

base::Result<void> UserStateStore::SetSubtitleSelection(const base::Context& ctx, std::string_view principalID,
                                                        int64_t itemID, std::optional<int64_t> streamIndex) {
  return setStreamColumn(ctx, DB(), false, principalID, itemID, streamIndex, now());
}

}  // namespace orvo::store
