// Watch-state sync records: user-state rows offered for upload, cloud state to apply, and the
// helper that marks an item's state for upload again under a new identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

// One user-state row waiting for upload, named by the item's canonical GUID.
struct PendingWatchEvent {
  std::string PrincipalID;
  int64_t ItemID = 0;
  int64_t UpdatedAt = 0;
  int64_t Pending = 0;    // sync_pending as read (WatchPendingWatched | WatchPendingRating)
  std::string GUID;       // provider_guid of the match state, else items.guid
  std::string MediaType;  // "movie" or "episode"
  std::string Title;
  std::optional<int64_t> Year;
  bool Watched = false;
  std::optional<int64_t> WatchedAt;
  int64_t StateAt = 0;
  std::optional<int64_t> RatedAt;
  int64_t ViewCount = 0;
  std::optional<double> Rating;
  std::optional<std::string> ShowGUID;  // episodes only
  std::optional<std::string> ShowTitle;
  std::optional<int64_t> SeasonIndex;
  std::optional<int64_t> EpisodeIndex;
  std::optional<int64_t> DurationMs;  // longest positive media duration
};

// One user's cloud state of one canonical GUID; a time of 0 means the cloud sent no such part.
struct RemoteWatchState {
  bool Watched = false;
  int64_t WatchedAtMs = 0;
  int64_t StateAtMs = 0;  // guard of the watched part: applied only when newer than the local state_at
  int64_t ViewCount = 0;
  std::optional<double> Rating;  // none: no rating
  int64_t RatedAtMs = 0;         // guard of the rating part: applied only when newer than the local rated_at
};

// Marks the item's watched, viewed or rated user-state rows for upload (bit 1 for watched or
// viewed, bit 2 for rated) inside the caller's write transaction; other rows stay as they are.
// It does not call WatchDirty: the rows go up at the uploader's next timed pass.
//
// Call it ONLY when the item's canonical GUID changes (a first match, a match to a different
// GUID) and on the survivor of a merge. A metadata refresh, or a match decision that keeps the
// canonical GUID the item already had, must not call it: the cloud already holds the state
// under that GUID, and marking again would upload every user's unchanged state after every
// refresh.
base::Result<void> markWatchPending(db::Tx& tx, int64_t itemID);

}  // namespace orvo::store
