// The playback timeline: progress and completion reports, and the last position of a playback
// that ended without a final report. Each state write is one upsert whose conditions read the
// old row inside the statement, so concurrent reports never fail on a stale snapshot.
#include <string>

#include "store/user_state.h"
#include "store/user_state_store.h"

namespace orvo::store {

namespace {

// ?1 principal, ?2 item, ?3 completes (0/1), ?4 position to store, ?5 now.
// A completion counts as new when the row was not watched or had a position (a re-watch after
// progress); only a new completion counts a view, moves watched_at and state_at and sets bit 1.
// state_at moves strictly forward so that a change is never mistaken for the one an upload read.
#define ORVO_NEW_COMPLETION "?3 AND (watched = 0 OR view_offset_ms > 0)"
#define ORVO_TIMELINE_UPSERT                                                                                    \
  "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, last_viewed_at,"     \
  " updated_at, watched_at, state_at, sync_pending)"                                                            \
  " VALUES (?1, ?2, ?3, ?4, ?3, ?5, ?5, CASE WHEN ?3 THEN ?5 END, CASE WHEN ?3 THEN ?5 ELSE 0 END, ?3)"         \
  " ON CONFLICT(principal_id, item_id) DO UPDATE SET"                                                           \
  " watched = CASE WHEN ?3 THEN 1 ELSE watched END, view_offset_ms = ?4, last_viewed_at = ?5, updated_at = ?5," \
  " view_count = CASE WHEN " ORVO_NEW_COMPLETION                                                                \
  " THEN view_count + 1 ELSE view_count END,"                                                                   \
  " watched_at = CASE WHEN " ORVO_NEW_COMPLETION                                                                \
  " THEN ?5 ELSE watched_at END,"                                                                               \
  " state_at = CASE WHEN " ORVO_NEW_COMPLETION                                                                  \
  " THEN MAX(?5, state_at + 1) ELSE state_at END,"                                                              \
  " sync_pending = CASE WHEN " ORVO_NEW_COMPLETION " THEN sync_pending | 1 ELSE sync_pending END"
constexpr const char* kTimelineUpsert = ORVO_TIMELINE_UPSERT;
// The expiry form leaves a row alone that changed after the registry's last report (?6).
constexpr const char* kTimelineExpiryUpsert = ORVO_TIMELINE_UPSERT " WHERE user_item_state.updated_at <= ?6";
#undef ORVO_TIMELINE_UPSERT
#undef ORVO_NEW_COMPLETION

// Whether a position completes the item: at or past a positive threshold of a positive duration.
bool reachesThreshold(int64_t positionMs, int64_t durationMs, int64_t thresholdMs) {
  return durationMs > 0 && thresholdMs > 0 && positionMs >= thresholdMs;
}

base::Result<void> appendView(const base::Context& ctx, db::Pool& pool, std::string_view principalID, int64_t itemID,
                              int64_t at, int64_t positionMs) {
  auto r = pool.Exec(
      ctx, "INSERT INTO user_item_views(principal_id, item_id, viewed_at, view_offset_ms) VALUES (?, ?, ?, ?)",
      principalID, itemID, at, positionMs);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Result<UserState> UserStateStore::ApplyTimelineAt(const base::Context& ctx, std::string_view principalID,
                                                        int64_t itemID, std::string_view state, int64_t positionMs,
                                                        int64_t durationMs, int64_t thresholdMs) {
  bool complete = state == "ended" || reachesThreshold(positionMs, durationMs, thresholdMs);
  int64_t at = now();
  auto w = DB().Exec(ctx, kTimelineUpsert, principalID, itemID, complete, complete ? 0 : positionMs, at);
  if (!w) return base::Fail(w.error());
  if (complete) notifyWatchDirty();
  if (state == "stopped" || state == "ended") {
    if (auto r = appendView(ctx, DB(), principalID, itemID, at, positionMs); !r) return base::Fail(r.error());
  }
  return UserState(ctx, principalID, itemID);
}

base::Result<UserState> UserStateStore::ApplyTimeline(const base::Context& ctx, std::string_view principalID,
                                                      int64_t itemID, std::string_view state, int64_t positionMs,
                                                      int64_t durationMs, double watchedFraction) {
  return ApplyTimelineAt(ctx, principalID, itemID, state, positionMs, durationMs,
                         WatchedThresholdMs(watchedFraction, durationMs));
}

ExpiryOutcome UserStateStore::ApplyTimelineExpiryAt(const base::Context& ctx, std::string_view principalID,
                                                    int64_t itemID, int64_t positionMs, int64_t durationMs,
                                                    int64_t thresholdMs, int64_t guardMs) {
  bool complete = reachesThreshold(positionMs, durationMs, thresholdMs);
  int64_t at = now();
  auto w = DB().Exec(ctx, kTimelineExpiryUpsert, principalID, itemID, complete, complete ? 0 : positionMs, at, guardMs);
  if (!w) return {false, w.error()};
  if (*w == 0) return {false, std::nullopt};
  if (complete) notifyWatchDirty();
  auto logged = appendView(ctx, DB(), principalID, itemID, at, positionMs);
  return {true, logged ? std::nullopt : std::optional(logged.error())};
}

ExpiryOutcome UserStateStore::ApplyTimelineExpiry(const base::Context& ctx, std::string_view principalID,
                                                  int64_t itemID, int64_t positionMs, int64_t durationMs,
                                                  double watchedFraction, int64_t guardMs) {
  return ApplyTimelineExpiryAt(ctx, principalID, itemID, positionMs, durationMs,
                               WatchedThresholdMs(watchedFraction, durationMs), guardMs);
}

}  // namespace orvo::store
