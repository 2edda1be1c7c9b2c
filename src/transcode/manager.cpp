#include "transcode/manager.h"

#include <boost/json/value.hpp>

#include "events/bus.h"
#include "events/names.h"

namespace orvo::transcode {

Manager::Manager(std::string ffmpeg, std::string tempDir, events::Bus* bus, const prefs::Reader& prefs,
                 base::Logger log, const toolrun::Runner& tools)
    : ffmpeg_(std::move(ffmpeg)),
      tempDir_(std::move(tempDir)),
      bus_(bus),
      prefs_(prefs),
      log_(std::move(log)),
      tools_(tools) {
  publishProbed({});
}

void Manager::publish(std::string_view sessionId, const StoredDecision& d, std::string_view state,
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
