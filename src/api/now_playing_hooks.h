// The API's part in the now-playing registry: the paused limit, and what happens when an entry
// expires or is stopped for pausing too long. Built, it has wired the registry.
#pragma once

#include <cstdint>

#include "api/admin_hooks.h"
#include "base/log.h"

namespace orvo::prefs {
class Reader;
}
namespace orvo::events {
class Bus;
}
namespace orvo::nowplaying {
class Registry;
struct Entry;
}  // namespace orvo::nowplaying

namespace orvo::api {

class WatchState;

class NowPlayingHooks {
 public:
  // sessions gives Stop when it can. The registry keeps calling this object: it must outlive
  // the registry's use of it.
  NowPlayingHooks(nowplaying::Registry& nowPlaying, const WatchState& watch, events::Bus& events,
                  const prefs::Reader& prefs, TranscodeSessions sessions, base::Logger log);
  NowPlayingHooks(const NowPlayingHooks&) = delete;
  NowPlayingHooks& operator=(const NowPlayingHooks&) = delete;

 private:
  // "terminatePausedMinutes", read within its own 5 s.
  int64_t terminatePausedMinutes() const;
  void onExpire(const nowplaying::Entry& e) const;
  void onPausedStop(const nowplaying::Entry& e) const;

  const WatchState& watch_;
  events::Bus& events_;
  const prefs::Reader& prefs_;
  TranscodeSessions sessions_;
  base::Logger log_;
};

}  // namespace orvo::api
