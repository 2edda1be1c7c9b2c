// What the route wrapper resolved for a request before its handler runs, and the form of every
// route handler the route table binds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "listener/http.h"
#include "store/allowed_libs.h"

namespace orvo::auth {
struct Principal;
}
namespace orvo::store {
struct PartRow;
}
namespace orvo::transcode {
class Session;
}

namespace orvo::api {

// Filled by the route's access class; the rest stays empty.
struct Caller {
  std::shared_ptr<const auth::Principal> principal;  // bearer and owner: the token's principal
  std::string user;                                  // query token classes: the token's user
  store::AllowedLibs allowed;                        // part, assets and session tokens: the user's libraries
  std::shared_ptr<const store::PartRow> part;        // part tokens: the path's part, visible to the user
  std::shared_ptr<transcode::Session> session;       // session token: the user's live session of the path
};

// A route's handler, bound to the group that owns it.
using RouteHandler = std::function<void(listener::Request&, listener::ResponseWriter&, const Caller&)>;

}  // namespace orvo::api
