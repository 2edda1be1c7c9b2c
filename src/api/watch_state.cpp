/*
 * Works out from which position an item counts as watched, and uses that point to store the last
 * known position of a playback that ended silently. The point starts from a percentage of the
 * duration and may then be moved to a credits marker. Stored positions are announced on the event
 * bus when there is one.
 */
#include "api/watch_state.h"

#include <boost/json/object.hpp>
#include <chrono>
#include <cmath>
#include <string>

#include "api/reply.h"
#include "events/bus.h"
#include "events/names.h"
#include "nowplaying/registry.h"
#include "prefs/reader.h"
#include "store/analysis_rows.h"
#include "store/analysis_store.h"
#include "store/user_state.h"
#include "store/user_state_store.h"

namespace orvo::api {

WatchState::WatchState(const prefs::Reader& prefs, store::AnalysisStore& analysis, store::UserStateStore& userState,
                       events::Bus* events, base::Logger log)
    : prefs_(prefs), analysis_(analysis), userState_(userState), events_(events), log_(std::move(log)) {}

int64_t WatchState::WatchedAtMs(int64_t itemID, int64_t partID, int64_t durationMs, const base::Context& ctx) const {
  double f = double(prefs_.Get(ctx, prefs::kVideoPlayedThreshold)) / 100.0;
  // A preference outside 50 to 100 percent is replaced by 90, so 30 acts as 0.9.
  if (f < 0.5 || f > 1.0) f = 0.9;
  // Rounded up: 90 percent of 1001 ms is 900.9, which gives 901.
  int64_t base = durationMs > 0 ? int64_t(std::ceil(f * double(durationMs))) : 0;
  std::string behaviour = prefs_.Get(ctx, prefs::kVideoPlayCompletionBehavior);
  if (behaviour == "threshold" || durationMs < 1) return base;
  auto credits = analysis_.CreditsMarkersForItem(ctx, itemID, partID);
  if (!credits || !credits->First) return base;
  // "finalCredits" uses the first marker when there is no final one.
  const store::MarkerRow& m = behaviour == "finalCredits" && credits->Final ? *credits->Final : *credits->First;
  // Credits in the first half are ignored: for 6000000 ms, a marker at 2000000 leaves the point at
  // 5400000.
  if (m.StartMs < durationMs / 2 || m.StartMs <= 0) return base;
  // For the same item at 90 percent, a marker at 5700000 gives 5400000 here, but 5700000 under
  // "firstCredits".
  if (behaviour == "earliest") return std::min(base, m.StartMs);
  if (behaviour == "firstCredits" || behaviour == "finalCredits") return m.StartMs;
  return base;
}

void WatchState::PersistLastPosition(const nowplaying::Entry& e) const {
  // No request stands behind this call, so it brings its own limit of five seconds.
  auto ctx = base::Context().WithTimeout(std::chrono::seconds(5));
  int64_t w = WatchedAtMs(e.ItemID, e.PartID, e.DurationMs, ctx);
  int64_t updatedMs = std::chrono::duration_cast<std::chrono::milliseconds>(e.UpdatedAt.time_since_epoch()).count();
  auto out = userState_.ApplyTimelineExpiryAt(ctx, e.UserID, e.ItemID, e.TimeMs, e.DurationMs, w, updatedMs);
  if (out.err) {
    log_.Warn("persist last position", {base::Err(*out.err), {"user", e.UserID}, {"item", e.ItemID}});
    return;
  }
  // A position the store did not apply is not announced.
  if (out.applied && events_)
    events_->Publish(
        events::kTimelineItem,
        events::MakeData(SortedObject(boost::json::object{
            {"itemId", std::to_string(e.ItemID)}, {"state", "stopped"}, {"timeMs", e.TimeMs}, {"userId", e.UserID}})));
}

}  // namespace orvo::api
