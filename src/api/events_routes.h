// The events WebSocket: authentication by the first message, the snapshot of the work in
// progress, then the bus's live events as the socket may see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/caller.h"
#include "api/events_inputs.h"
#include "api/peer_limit.h"
#include "base/context.h"
#include "base/log.h"

namespace orvo::store {
class MetadataStore;
}
namespace orvo::events {
class Bus;
struct Event;
}  // namespace orvo::events
namespace orvo::auth {
class Verifier;
struct Principal;
}  // namespace orvo::auth
namespace orvo::scanqueue {
class Queue;
}
namespace orvo::scanner {
class Refresher;
}

namespace orvo::api {

class Answers;

// The authentication line of a principal, at most once a minute per user and device.
using LogAuthenticated = std::function<void(const base::Logger& log, const auth::Principal& p)>;

// What the snapshot reads; scanQueue, refresher and analysisProgress may be absent.
struct SnapshotSources {
  scanqueue::Queue* scanQueue = nullptr;
  scanner::Refresher* refresher = nullptr;
  store::MetadataStore& metadata;
  AnalysisProgressFn analysisProgress;
};

class EventsRoutes {
 public:
  // origins are the web-app origins besides the request's own host.
  EventsRoutes(auth::Verifier& verifier, events::Bus* events, LogAuthenticated logAuthenticated,
               const std::vector<std::string>& origins, EventsTiming timing, SnapshotSources snapshot,
               const Answers& answers);

  void HandleEvents(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  // The life of one socket after the handshake.
  friend class EventsSession;

  // No Origin, the request's own host, or one of the web-app hosts.
  bool originAllowed(std::string_view origin, std::string_view requestHost) const;
  // The snapshot frames of the work in progress, before any visibility check.
  std::vector<events::Event> snapshotFrames(const base::Context& ctx) const;

  auth::Verifier& verifier_;
  events::Bus* events_;
  LogAuthenticated logAuthenticated_;
  const std::vector<std::string>& origins_;
  const EventsTiming timing_;
  SnapshotSources snapshot_;
  const Answers& answers_;
  // Sockets that have not authenticated yet, per peer address.
  PeerLimit unauthenticated_;
};

}  // namespace orvo::api
