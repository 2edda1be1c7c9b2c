// The manager's loop: "session.progress" events when a session's progress changes, idle reaping
// and the expiry of stored decisions.
#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "events/bus.h"
#include "events/names.h"
#include "transcode/manager.h"
#include "transcode/session.h"

namespace orvo::transcode {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 1s;
// Counted in ticks, so 15 ticks of 1 s make 15 s, plus whatever time the passes themselves take.
constexpr int kTicksPerSweep = 15;
constexpr auto kDefaultIdle = 120s;

}  // namespace

void Manager::Run(const base::Context& ctx, base::Timer& timer) {
  for (int tick = 1;; ++tick) {
    timer.Wait(ctx, nullptr, kTick);
    // A context that ended during the wait skips the pass and goes straight to stopping the
    // sessions.
    if (ctx.Done()) break;
    PublishProgress(List());
    if (tick % kTicksPerSweep == 0) {
      ReapIdle();
      ExpireDecisions();
    }
  }
  StopAll();
}

void Manager::PublishProgress(const std::vector<Info>& infos) {
  if (!bus_) return;
  std::set<std::string, std::less<>> seen;
  for (const Info& i : infos) {
    seen.insert(i.ID);
    // Only these values trigger an event. The segment count, audio end and hardware device are
    // sent along, but a change in them alone publishes nothing.
    ProgressKey key{i.State,     i.ProgressSeg, i.ProducedSeg, i.AheadSec,  i.Throttled,
                    i.AudioMode, i.AudioPadded, i.HWTier,      i.SwFallback};
    // A session not seen before compares with the empty key.
    ProgressKey& last = lastProgress_[i.ID];
    if (last == key) continue;
    last = key;
    boost::json::object data{
        {"sessionId", i.ID},
        {"itemId", std::to_string(i.ItemID)},
        {"userId", i.UserID},
        {"state", i.State},
        {"throttled", i.Throttled},
        {"progressSeg", i.ProgressSeg},
        {"producedSeg", i.ProducedSeg},
        {"segCount", i.SegCount},
        {"aheadSec", i.AheadSec},
        {"audioMode", i.AudioMode},
        {"audioPadded", i.AudioPadded},
        {"hw", i.HW},
        {"swFallback", i.SwFallback},
    };
    // These keys are left out when they have no value, so a receiver must cope with their absence.
    if (i.AudioEndMs > 0) data["audioEndMs"] = i.AudioEndMs;
    if (!i.HWTier.empty()) data["hwTier"] = i.HWTier;
    if (!i.HWDevice.empty()) data["hwDevice"] = i.HWDevice;
    bus_->Publish(events::kSessionProgress, events::MakeData(std::move(data)));
  }
  // Forgets sessions that are gone from the snapshot; otherwise the map would grow with every
  // session ever played.
  std::erase_if(lastProgress_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

void Manager::ReapIdle() {
  auto idle = IdleTimeout > 0ms ? std::chrono::duration_cast<std::chrono::nanoseconds>(IdleTimeout)
                                : std::chrono::nanoseconds(kDefaultIdle);
  // With the default of 120 s, a session last used 121 s ago is reaped, and one used exactly 120 s
  // ago stays.
  TimePoint cutoff = Now() - idle;
  // Holds the sessions alive once they leave the table, so that they can be stopped after mu_ is
  // released; stopping waits for ffmpeg and would block every other user of the table.
  std::vector<std::shared_ptr<transcode::Session>> reaped;
  {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const auto& kv) {
      if (kv.second->LastAccess() >= cutoff) return false;
      reaped.push_back(kv.second);
      return true;
    });
  }
  for (const auto& s : reaped) {
    log_.Debug(
        fmt::format("Transcoder: session {} idle for more than {} — reaping", s->ID, base::FormatDuration(idle)));
    s->Stop("idle", "");
  }
}

}  // namespace orvo::transcode
