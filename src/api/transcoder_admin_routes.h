// The owner's view of the transcoder: every live session, the working ones, the capability
// report, and the command that ends a session.
#pragma once

#include "api/admin_hooks.h"
#include "api/caller.h"

namespace orvo::nowplaying {
class Registry;
}

namespace orvo::api {

class TranscoderAdminRoutes {
 public:
  // sessions must be administrable; nowPlaying may be absent.
  TranscoderAdminRoutes(TranscodeSessions sessions, nowplaying::Registry* nowPlaying);

  void HandleAdminSessions(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleAdminTranscodes(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleTranscoderCapabilities(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleAdminSessionDelete(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  // {"items": every session, or only the working ones}.
  void writeSessions(listener::ResponseWriter& w, bool workingOnly) const;

  TranscodeSessions sessions_;
  nowplaying::Registry* nowPlaying_;
};

}  // namespace orvo::api
