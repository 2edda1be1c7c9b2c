// The watch-state calls of the cloud: uploading watch events, and pulling the cloud's watch-state
// feed into the catalogue (applied to every local item with the same canonical GUID).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cloud/client.h"

namespace orvo::store {
class Store;
}

namespace orvo::cloud {

// The cloud_state key of the all-users pull's cursor; missing or empty means "0".
inline constexpr std::string_view WatchStateCursorKey = "watch_state_cursor";

struct WatchEventShow {
  std::string GUID;   // empty when the show has no canonical GUID
  std::string Title;  // left out when empty
  int64_t Season = 0;
  int64_t Episode = 0;
};

// The "value" of a rate event: absent unless Set; null when the rating was removed.
struct RatingValue {
  bool Set = false;
  std::optional<double> Rating;
};

struct WatchEvent {
  std::string ID;
  std::string UserID;
  std::string GUID;
  std::string Event;  // "scrobble", "unscrobble" or "rate"
  RatingValue Value;
  std::string At;     // RFC 3339, UTC
  std::string Title;  // left out when empty
  std::optional<int64_t> Year;
  std::optional<WatchEventShow> Show;  // episodes only
  int64_t DurationMs = 0;              // left out unless above 0

  boost::json::value ToJSON() const;
};

struct RejectedWatchEvent {
  std::string ID;
  std::string Reason;
};

struct WatchEventsResult {
  int64_t Accepted = 0;
  int64_t Duplicates = 0;
  std::vector<RejectedWatchEvent> Rejected;
};

// Posts one batch (one retry with a fresh token after a 401).
base::Result<WatchEventsResult> PostWatchEvents(const base::Context& ctx, Client& client,
                                                const std::vector<WatchEvent>& events);

struct AppliedWatchState {
  int64_t ItemID = 0;
  std::string UserID;
  bool Watched = false;
};

struct WatchStateSyncResult {
  int64_t Received = 0;                    // items received over all pages
  std::vector<AppliedWatchState> Applied;  // one per local item that changed
  // The failure that stopped the pull; what was applied before it (and the cursor stored) stays.
  std::optional<base::Error> Failure;
};

// Pages through the cloud's watch-state feed and applies each state that is newer than the
// local one. An empty userID pulls all users from the stored cursor and stores each next one;
// a user's own pull starts at "0" and stores nothing.
WatchStateSyncResult SyncWatchState(const base::Context& ctx, Client& client, store::Store& st, const base::Logger& log,
                                    const std::string& userID);

}  // namespace orvo::cloud
