// The watched point of an item, and the last position of a playback that ended without a final
// report; the progress routes and the now-playing hooks share them.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/log.h"

namespace orvo::prefs {
class Reader;
}
namespace orvo::store {
class AnalysisStore;
class UserStateStore;
}  // namespace orvo::store
namespace orvo::events {
class Bus;
}
namespace orvo::nowplaying {
struct Entry;
}

namespace orvo::api {

class WatchState {
 public:
  // events may be absent.
  WatchState(const prefs::Reader& prefs, store::AnalysisStore& analysis, store::UserStateStore& userState,
             events::Bus* events, base::Logger log);

  // The position from which the item counts as watched, for a duration (0: none), from the
  // preferences "videoPlayedThreshold" and "videoPlayCompletionBehavior" and the item's credits.
  int64_t WatchedAtMs(int64_t itemID, int64_t partID, int64_t durationMs, const base::Context& ctx) const;
  // Records the last position of an entry that ended without a final report (unless a newer
  // report came since) and announces it; a failure is a warning only.
  void PersistLastPosition(const nowplaying::Entry& e) const;

 private:
  const prefs::Reader& prefs_;
  store::AnalysisStore& analysis_;
  store::UserStateStore& userState_;
  events::Bus* events_;
  base::Logger log_;
};

}  // namespace orvo::api
