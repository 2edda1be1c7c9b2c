/*
 * Lists the transcoder's sessions, reports its capabilities and ends a session on request.
 * Everything goes through the session hooks held here; the now-playing registry is touched only
 * when a session is ended. Both list routes share one writer and differ only in its filter.
 */
#include "api/transcoder_admin_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <utility>

#include "api/admin_json.h"
#include "api/reply.h"
#include "api/router.h"
#include "nowplaying/registry.h"

namespace orvo::api {

namespace json = boost::json;

TranscoderAdminRoutes::TranscoderAdminRoutes(TranscodeSessions sessions, nowplaying::Registry* nowPlaying)
    : sessions_(std::move(sessions)), nowPlaying_(nowPlaying) {}

// With no session to show, the answer still carries an empty "items" array.
void TranscoderAdminRoutes::writeSessions(listener::ResponseWriter& w, bool workingOnly) const {
  json::array items;
  for (const auto& s : sessions_.List())
    if (!workingOnly || workingSession(s)) items.push_back(sessionJSON(s));
  writeSortedJSON(w, 200, json::object{{"items", std::move(items)}});
}

void TranscoderAdminRoutes::HandleAdminSessions(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  writeSessions(w, false);
}

void TranscoderAdminRoutes::HandleAdminTranscodes(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  writeSessions(w, true);
}

void TranscoderAdminRoutes::HandleTranscoderCapabilities(listener::Request& r, listener::ResponseWriter& w,
                                                         const Caller&) {
  writeSortedJSON(w, 200, transcode::CapabilitiesJSON(sessions_.Capabilities(r.ctx)));
}

// The body is optional: if it is missing, malformed or has no string "message", the session is
// stopped with an empty message instead of a 400.
void TranscoderAdminRoutes::HandleAdminSessionDelete(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  std::string message;
  if (auto body = readBody(r)) {
    if (auto o = decodeObject(*body)) {
      if (const auto* m = o->if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
    }
  }
  std::string id(PathParam(r, "sessionID"));
  // Stop comes first, so an unknown ID answers 404 and leaves the now-playing registry untouched.
  if (!sessions_.Stop(id, "terminated", message))
    return writeProblem(w, problem::New(404, "not_found", "No such session"));
  if (nowPlaying_) nowPlaying_->DropSession(id);
  w.WriteHeader(204);
}

}  // namespace orvo::api
