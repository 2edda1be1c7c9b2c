// UserStateStore: each principal's state of an item (playback timeline, watched, rating, stream
// choices) and the bookkeeping of its sync with the cloud (uploads waiting, remote state applied).
// Upload bits and where WatchDirty is called: see user_state.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store_handle.h"

namespace orvo::store {

// Record types, defined in their topic headers.
struct UserState;          // user_state.h
struct ExpiryOutcome;      // user_state.h
struct PendingWatchEvent;  // watch_sync.h
struct RemoteWatchState;   // watch_sync.h

class UserStateStore : public virtual StoreHandle {
 public:
  // --- user state and the playback timeline (user_state.cpp, timeline.cpp) ---
  // Applies one playback report ("ended", or a position at or past a positive threshold of a
  // positive duration, completes) and answers the row as read afterwards.
  base::Result<store::UserState> ApplyTimelineAt(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                                 std::string_view state, int64_t positionMs, int64_t durationMs,
                                                 int64_t thresholdMs);
  // The same with the threshold from a fraction of the duration (WatchedThresholdMs).
  base::Result<store::UserState> ApplyTimeline(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                               std::string_view state, int64_t positionMs, int64_t durationMs,
                                               double watchedFraction);
  // Records the last position of a playback that ended without a final report; a row written
  // after guardMs is left alone. Answers whether it wrote, also when the view log then failed.
  ExpiryOutcome ApplyTimelineExpiryAt(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                      int64_t positionMs, int64_t durationMs, int64_t thresholdMs, int64_t guardMs);
  ExpiryOutcome ApplyTimelineExpiry(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                    int64_t positionMs, int64_t durationMs, double watchedFraction, int64_t guardMs);
  // Marks watched or unwatched by hand.
  base::Result<void> SetWatched(const base::Context& ctx, std::string_view principalID, int64_t itemID, bool watched);
  // Sets the user's rating, or clears it with nullopt.
  base::Result<void> SetRating(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                               std::optional<double> rating);
  // Preselects a stream by stream index (nullopt: no choice; subtitles -1: explicitly off).
  base::Result<void> SetAudioSelection(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                       std::optional<int64_t> streamIndex);
  base::Result<void> SetSubtitleSelection(const base::Context& ctx, std::string_view principalID, int64_t itemID,
                                          std::optional<int64_t> streamIndex);
  // The principal's state of the item; the empty state when there is none or the read fails.
  store::UserState UserState(const base::Context& ctx, std::string_view principalID, int64_t itemID);

  // --- watch-state sync bookkeeping (watch_sync.cpp) ---
  // Up to limit rows waiting for upload of users with a live opt-in, live films and episodes
  // with a canonical GUID only, oldest change first.
  base::Result<std::vector<PendingWatchEvent>> PendingWatchEvents(const base::Context& ctx, int64_t limit);
  // Clears the uploaded bits of each row, each only while its state_at / rated_at is unchanged.
  base::Result<void> ClearWatchPending(const base::Context& ctx, const std::vector<PendingWatchEvent>& events);
  // Applies one user's cloud state of a canonical GUID to every live item holding it, last
  // writer wins (ties keep the local row); appends the ids of the items it changed to changed,
  // also when it fails part-way (the changes made so far stay).
  base::Result<void> ApplyRemoteWatchState(const base::Context& ctx, std::string_view principalID,
                                           std::string_view canonicalGUID, const RemoteWatchState& state,
                                           std::vector<int64_t>& changed);
};

}  // namespace orvo::store
