/*
 * Ends playbacks that the registry reports as silent or paused for too long. The constructor
 * installs three callbacks on the registry, which calls back into this object. Both endings save
 * the last position before the stop event goes out; the paused one also commands the player and
 * stops its transcode session.
 */
#include "api/now_playing_hooks.h"

#include <fmt/format.h>

#include <chrono>

#include "api/now_playing_events.h"
#include "api/progress.h"
#include "api/watch_state.h"
#include "base/text.h"
#include "events/names.h"
#include "nowplaying/registry.h"
#include "prefs/reader.h"

namespace orvo::api {

namespace {

constexpr auto PrefReadLimit = std::chrono::seconds(5);

}  // namespace

NowPlayingHooks::NowPlayingHooks(nowplaying::Registry& nowPlaying, const WatchState& watch, events::Bus& events,
                                 const prefs::Reader& prefs, TranscodeSessions sessions, base::Logger log)
    : watch_(watch), events_(events), prefs_(prefs), sessions_(std::move(sessions)), log_(std::move(log)) {
  // The callbacks hold this, so the object must stay at its address for as long as the registry
  // may call them. The limit is read from the preferences at each call, so a change needs no
  // restart; 5 minutes become 300000 milliseconds.
  nowPlaying.PausedLimit = [this] { return std::chrono::milliseconds(std::chrono::minutes(terminatePausedMinutes())); };
  nowPlaying.OnExpire = [this](const nowplaying::Entry& e) { onExpire(e); };
  nowPlaying.OnPausedStop = [this](const nowplaying::Entry& e) { onPausedStop(e); };
}

int64_t NowPlayingHooks::terminatePausedMinutes() const {
  // No request stands behind this read, so it gets a fresh context, whose timeout keeps a slow
  // store from holding the registry's caller indefinitely.
  return prefs_.Get(base::Context().WithTimeout(PrefReadLimit), prefs::kTerminatePausedMinutes);
}

void NowPlayingHooks::onExpire(const nowplaying::Entry& e) const {
  log_.Debug(
      fmt::format("[Now] playback of item {} by user {} expired — no timeline report for a while", e.ItemID, e.UserID));
  watch_.PersistLastPosition(e);
  publishMedia(&events_, events::kMediaStop, "stopped", e);
}

void NowPlayingHooks::onPausedStop(const nowplaying::Entry& e) const {
  watch_.PersistLastPosition(e);
  int64_t n = terminatePausedMinutes();
  std::string text = fmt::format("Playback was stopped because it was paused for more than {} minute{}.", n, plural(n));
  log_.Info(fmt::format("[Now] stopping item {} for user {} — paused for more than {} minute{}", e.ItemID, e.UserID, n,
                        plural(n)));
  // The command goes out before the session is stopped, so the reason is published before the
  // stream ends.
  publishCommand(&events_, e, "stop", text);
  // Direct play has no session to stop; there the command is the only thing that asks the player
  // to end.
  if (!e.SessionID.empty() && sessions_.Stop) sessions_.Stop(e.SessionID, "terminated", text);
  publishMedia(&events_, events::kMediaStop, "stopped", e);
  auto pausedFor = std::chrono::round<std::chrono::seconds>(std::chrono::system_clock::now() - e.PausedAt);
  log_.Info("terminated paused session",
            {{"user", e.UserID}, {"item", e.ItemID}, {"pausedFor", base::FormatDuration(pausedFor)}});
}

}  // namespace orvo::api
