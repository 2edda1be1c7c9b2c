// One user's state of one item (user_item_state) as clients read it, and the upload bits that
// mark a change for the watch-state sync.
//
// Upload bits (sync_pending): every user-state write that sets one is listed here, so the
// watch-state uploader sees every change exactly once.
//   bit 1 (WatchPendingWatched): a new completion of a timeline report, SetWatched, the opt-in
//         back-fill of UpsertGrants, and markWatchPending (watch_sync.h) when an item's canonical
//         GUID changes or two items merge;
//   bit 2 (WatchPendingRating): SetRating, the opt-in back-fill, markWatchPending as above.
// Stream choices and state applied from the cloud set no bit. The store calls WatchDirty after
// a completion, SetWatched and SetRating (and after a grants sync that marked rows); never
// after markWatchPending, whose rows wait for the uploader's next timed pass.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

inline constexpr int64_t WatchPendingWatched = 1;
inline constexpr int64_t WatchPendingRating = 2;

// One principal's state of one item; the empty state when the principal has no row.
struct UserState {
  bool Watched = false;
  int64_t ViewOffsetMs = 0;
  int64_t ViewCount = 0;
  std::optional<double> Rating;
  std::optional<int64_t> LastViewedAt;
  std::optional<int64_t> AudioStreamIndex;     // a stream index, not a row id
  std::optional<int64_t> SubtitleStreamIndex;  // -1: subtitles explicitly off

  bool operator==(const UserState&) const = default;
};

// What recording an expired playback did: whether the state row was written, and the error
// that came with it. An error with applied set is the view-log append that failed after the
// state change, which then stays.
struct ExpiryOutcome {
  bool applied = false;
  std::optional<base::Error> err;
};

// Reads watched, view_offset_ms, view_count, rating, last_viewed_at, audio_stream_index and
// subtitle_stream_index from seven columns starting at column first; all NULL (no row on a
// left join) reads as the empty state.
UserState scanUserState(const db::Row& row, int first);

// The watched threshold in milliseconds for a fraction of the duration: a fraction outside 0.5
// to 1.0 counts as 0.9; the ceiling of fraction × duration, or 0 when the duration is not above 0.
int64_t WatchedThresholdMs(double fraction, int64_t durationMs);

}  // namespace orvo::store
