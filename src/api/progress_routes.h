// Playback progress: the players' timeline reports, scrobbles, ratings and stream choices.
#pragma once

#include "api/admin_hooks.h"
#include "api/caller.h"

namespace orvo::store {
class CatalogueReads;
class UserStateStore;
}  // namespace orvo::store
namespace orvo::events {
class Bus;
}
namespace orvo::nowplaying {
class Registry;
}

namespace orvo::api {

class Answers;
class LanCheck;
class WatchState;

// Each handler answers the request itself. They read caller.principal without testing it, so their
// routes need an access class that fills it in, as Bearer and Owner do in resolveCaller.
class ProgressRoutes {
 public:
  // events and nowPlaying may be absent; sessions gives TouchOwned when it can.
  ProgressRoutes(store::CatalogueReads& reads, store::UserStateStore& userState, const WatchState& watch,
                 const LanCheck& lan, events::Bus* events, nowplaying::Registry* nowPlaying, TranscodeSessions sessions,
                 const Answers& answers);

  void HandleTimeline(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleMarkWatched(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleMarkUnwatched(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleRating(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleStreamSelection(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  // The shared body of the two mark handlers, which differ only in watched.
  void handleScrobble(listener::Request& r, listener::ResponseWriter& w, const Caller& caller, bool watched);

  // The references and pointers here are borrowed: what they point to has to outlive this object.
  store::CatalogueReads& reads_;
  store::UserStateStore& userState_;
  const WatchState& watch_;
  const LanCheck& lan_;
  events::Bus* events_;
  // When null, timeline reports are still stored, but no media event follows from them.
  nowplaying::Registry* nowPlaying_;
  // TouchOwned may be empty; reports are then never bound to a session.
  TranscodeSessions sessions_;
  const Answers& answers_;
};

}  // namespace orvo::api
