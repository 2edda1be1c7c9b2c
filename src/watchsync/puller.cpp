/*
 * Runs the supplied sync function for one user or all, logs the outcome and, if it succeeded,
 * publishes an event for each applied item up to a fixed number.
 */
#include "watchsync/puller.h"
#include "events/names.h"

#include <boost/json/value.hpp>

namespace orvo::watchsync {

namespace {

// More changed items than this are applied but not announced one by one.
constexpr std::size_t MaxAnnounced = 32;

}  // namespace

base::Result<void> Puller::Pull(const base::Context& ctx, const std::string& userID) {
  auto result = sync_(ctx, st_, log_, userID);
  if (result.Failure) {
    log_.Warn("watch state pull failed", {{"user", userID}, base::Err(*result.Failure)});
    return base::Fail(*result.Failure);
  }
  // A pull that received nothing leaves no log line.
  if (result.Received > 0) {
    log_.Info("watch state pull done",
              {{"user", userID}, {"received", result.Received}, {"applied", result.Applied.size()}});
  }
  // With 40 items applied, the first 32 are published, while the log line above counts all 40.
  for (std::size_t i = 0; i < result.Applied.size() && i < MaxAnnounced; ++i) {
    const auto& a = result.Applied[i];
    // The user comes from the item, not from the argument, which is empty when all users are
    // pulled.
    bus_.Publish(events::kTimelineItem, events::MakeData(boost::json::object{{"itemId", std::to_string(a.ItemID)},
                                                                             {"state", "scrobble"},
                                                                             {"watched", a.Watched},
                                                                             {"userId", a.UserID}}));
  }
  return {};
}

}  // namespace orvo::watchsync
