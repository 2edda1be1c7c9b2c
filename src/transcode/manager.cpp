/*
 * Builds the manager from its options and sends session state changes to the event bus, where one
 * is set.
 */
#include "transcode/manager.h"

#include <boost/json/value.hpp>

#include "events/bus.h"
#include "events/names.h"

namespace orvo::transcode {

Manager::Manager(ManagerOptions opts)
    : ffmpeg_(std::move(opts.Ffmpeg)),
      tempDir_(std::move(opts.TempDir)),
      bus_(opts.Bus),
      prefs_(opts.Prefs),
      log_(std::move(opts.Log)),
      tools_(opts.Tools) {
  // Probed() follows its pointer without a null check, so an empty result must be in place before
  // anything asks for the version, inventory or devices.
  publishProbed({});
}

void Manager::Publish(std::string_view sessionId, const StoredDecision& d, std::string_view state,
                      const boost::json::object& extra) const {
  if (!bus_) return;
  boost::json::object data{
      {"sessionId", sessionId},
      {"state", state},
      {"itemId", std::to_string(d.ItemID)},
      {"userId", d.UserID},
  };
  for (const auto& kv : extra) data[kv.key()] = kv.value();
  bus_->Publish(events::kSessionState, events::MakeData(std::move(data)));
}

}  // namespace orvo::transcode
