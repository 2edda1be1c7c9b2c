// The owner's dashboard: the now-playing cards and the command to a playback, the monitor's
// metrics, the activity list and the recent log lines.
#pragma once

#include "api/admin_hooks.h"
#include "api/caller.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class CatalogueReads;
class ServerStateStore;
class HousekeepingStore;
}  // namespace orvo::store
namespace orvo::events {
class Bus;
}
namespace orvo::nowplaying {
class Registry;
}
namespace orvo::sysmon {
class Monitor;
}
namespace orvo::logbuf {
class Core;
}

namespace orvo::api {

class Answers;

class DashboardRoutes {
 public:
  // nowPlaying, events, monitor and logCore may be absent; sessions gives List and Stop when it
  // can.
  DashboardRoutes(const config::Config& cfg, store::CatalogueReads& reads, store::ServerStateStore& serverState,
                  store::HousekeepingStore& housekeeping, nowplaying::Registry* nowPlaying, TranscodeSessions sessions,
                  events::Bus* events, sysmon::Monitor* monitor, logbuf::Core* logCore, const Answers& answers);

  void HandleNowPlaying(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleNowPlayingCommand(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleMetrics(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleActivities(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleLogs(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  store::ServerStateStore& serverState_;
  store::HousekeepingStore& housekeeping_;
  nowplaying::Registry* nowPlaying_;
  TranscodeSessions sessions_;
  events::Bus* events_;
  sysmon::Monitor* monitor_;
  logbuf::Core* logCore_;
  const Answers& answers_;
};

}  // namespace orvo::api
