// Playback without a transcode session: the decision on how a client plays an item, and the
// part's media file for direct play.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "api/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "problem/problem.h"

namespace orvo::config {
class Config;
}
namespace orvo::prefs {
class Reader;
}
namespace orvo::store {
class CatalogueReads;
}
namespace orvo::auth {
class Verifier;
struct Principal;
}  // namespace orvo::auth
namespace orvo::nowplaying {
class Registry;
}
namespace orvo::decision {
class Registry;
struct Profile;
}  // namespace orvo::decision
namespace orvo::transcode {
class Manager;
}

namespace orvo::api {

class Answers;
class LanCheck;
class PartFiles;

// Probes a never-probed part before its playback decision.
using AnalyzePart = std::function<base::Result<void>(const base::Context& ctx, int64_t partID)>;

class PlaybackRoutes {
 public:
  // nowPlaying, profiles, analyzePart and tm may be absent.
  PlaybackRoutes(const config::Config& cfg, store::CatalogueReads& reads, const prefs::Reader& prefs,
                 const LanCheck& lan, auth::Verifier& verifier, nowplaying::Registry* nowPlaying,
                 const decision::Registry* profiles, AnalyzePart analyzePart, transcode::Manager* tm,
                 const PartFiles& files, base::Logger log, const Answers& answers);

  void HandleDecision(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandlePartFile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  // The 403 "stream_limit" problem when a remote request would pass the user's remote streams.
  std::optional<problem::Problem> wanStreamLimit(const listener::Request& r, const auth::Principal& p,
                                                 int64_t itemID) const;
  // The client profile a decision request names or carries inline, else "generic".
  decision::Profile resolveProfile(const std::optional<boost::json::object>& o) const;

  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  const prefs::Reader& prefs_;
  const LanCheck& lan_;
  auth::Verifier& verifier_;
  nowplaying::Registry* nowPlaying_;
  const decision::Registry* profiles_;
  AnalyzePart analyzePart_;
  transcode::Manager* tm_;
  const PartFiles& files_;
  base::Logger log_;
  const Answers& answers_;
};

}  // namespace orvo::api
