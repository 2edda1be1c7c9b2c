/*
 * Turns a now-playing entry into a JSON object and publishes it on the event bus, either as a
 * media event or as a command to the player. Both carry the entry's WireID as npId, the same value
 * the now-playing card has as its id, so a client can match an event to its card.
 */
#include "api/now_playing_events.h"

#include <boost/json/object.hpp>
#include <string>

#include "api/reply.h"
#include "events/bus.h"
#include "events/names.h"
#include "nowplaying/registry.h"

namespace orvo::api {

namespace json = boost::json;

void publishMedia(events::Bus* bus, std::string_view eventType, std::string_view state, const nowplaying::Entry& e) {
  if (!bus) return;
  JSONMap o;
  o["userId"] = e.UserID;
  o["deviceId"] = e.DeviceID;
  o["itemId"] = std::to_string(e.ItemID);
  o["npId"] = e.WireID();
  o["state"] = state;
  o["timeMs"] = e.TimeMs;
  o["durationMs"] = e.DurationMs;
  o["lan"] = e.Lan;
  // Optional keys are left out, not sent empty, so a reader has to test for them.
  if (!e.SessionID.empty()) o["sessionId"] = e.SessionID;
  if (!e.Connection.empty()) o["connection"] = e.Connection;
  // One known field is enough to send all three, the unknown ones as empty text.
  if (!e.PlayerProduct.empty() || !e.PlayerName.empty() || !e.PlayerPlatform.empty())
    o["player"] = SortedObject(
        json::object{{"product", e.PlayerProduct}, {"name", e.PlayerName}, {"platform", e.PlayerPlatform}});
  bus->Publish(eventType, events::MakeData(SortedObject(std::move(o))));
}

void publishCommand(events::Bus* bus, const nowplaying::Entry& e, std::string_view action, std::string_view message) {
  if (!bus) return;
  json::object m{{"npId", e.WireID()},
                 {"userId", e.UserID},
                 {"deviceId", e.DeviceID},
                 {"itemId", std::to_string(e.ItemID)},
                 {"action", action}};
  if (!e.SessionID.empty()) m.emplace("sessionId", e.SessionID);
  if (!message.empty()) m.emplace("message", message);
  bus->Publish(events::kSessionCommand, events::MakeData(SortedObject(m)));
}

}  // namespace orvo::api
