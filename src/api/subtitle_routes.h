// Subtitles from OpenSubtitles: search for a part, download into a managed stream of the part,
// delete such a stream, and the owner's account check.
#pragma once

#include "api/caller.h"
#include "base/error.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class CatalogueWrites;
class UserStateStore;
}  // namespace orvo::store
namespace orvo::events {
class Bus;
}
namespace orvo::auth {
struct Principal;
}
namespace orvo::opensubtitles {
class Client;
}

namespace orvo::api {

class Answers;
class ItemLookup;

class SubtitleRoutes {
 public:
  // events may be absent.
  SubtitleRoutes(const config::Config& cfg, store::CatalogueWrites& writes, store::UserStateStore& userState,
                 opensubtitles::Client& subs, const ItemLookup& lookup, events::Bus* events, const Answers& answers);

  void HandleSubtitleSearch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleSubtitleDownload(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleSubtitleDelete(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleOpenSubtitlesCheck(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  // Only the owner and household users change an item's downloaded subtitles; answers 403 else.
  static bool mayManageSubtitles(listener::ResponseWriter& w, const auth::Principal& p);
  // The answer to a failure of the OpenSubtitles client (503 not set up, 429, or 502).
  void writeOSProblem(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;

  const config::Config& cfg_;
  store::CatalogueWrites& writes_;
  store::UserStateStore& userState_;
  opensubtitles::Client& subs_;
  const ItemLookup& lookup_;
  events::Bus* events_;
  const Answers& answers_;
};

}  // namespace orvo::api
