// The downward half of watch-state sync: pulls the cloud's watch-state feed into the catalogue
// and announces the items that changed.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cloud/watch_calls.h"
#include "events/bus.h"

namespace orvo::store {
class Store;
}

namespace orvo::watchsync {

// Pulls the feed for one user, or for all users when the id is empty.
using Syncer = std::function<cloud::WatchStateSyncResult(const base::Context&, store::Store&, const base::Logger&,
                                                         const std::string& userID)>;

class Puller {
 public:
  Puller(store::Store& st, Syncer sync, events::Bus& bus, base::Logger log)
      : st_(st), sync_(std::move(sync)), bus_(bus), log_(std::move(log)) {}

  // One pull; the first 32 changed items are announced as "timeline.item" events.
  base::Result<void> Pull(const base::Context& ctx, const std::string& userID);
  base::Result<void> PullAll(const base::Context& ctx) { return Pull(ctx, ""); }
  base::Result<void> PullUser(const base::Context& ctx, const std::string& userID) { return Pull(ctx, userID); }

 private:
  store::Store& st_;
  Syncer sync_;
  events::Bus& bus_;
  base::Logger log_;
};

}  // namespace orvo::watchsync
