// The HLS session routes: start and end a transcode session, and serve its playlists, its
// initialisation segment and its media segments to the holder of the session's token.
#pragma once

#include "api/caller.h"

namespace orvo::store {
class ServerStateStore;
}
namespace orvo::auth {
class Verifier;
}
namespace orvo::nowplaying {
class Registry;
}
namespace orvo::transcode {
class Manager;
}

namespace orvo::api {

class Answers;
class PartFiles;

class HlsRoutes {
 public:
  // nowPlaying may be absent.
  HlsRoutes(transcode::Manager& tm, auth::Verifier& verifier, store::ServerStateStore& serverState,
            nowplaying::Registry* nowPlaying, const PartFiles& files, const Answers& answers);

  void HandleSessionCreate(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleSessionDelete(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleSessionMaster(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleSessionVariant(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleSessionFile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  transcode::Manager& tm_;
  auth::Verifier& verifier_;
  store::ServerStateStore& serverState_;
  nowplaying::Registry* nowPlaying_;
  const PartFiles& files_;
  const Answers& answers_;
};

}  // namespace orvo::api
