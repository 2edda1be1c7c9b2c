// The events of a now-playing entry: its media events and the commands to its player. Without a
// bus they publish nothing.
#pragma once

#include <string_view>

namespace orvo::events {
class Bus;
}
namespace orvo::nowplaying {
struct Entry;
}

namespace orvo::api {

// One media event ("media.play", ...) of the entry in the state.
void publishMedia(events::Bus* bus, std::string_view eventType, std::string_view state, const nowplaying::Entry& e);
// "session.command" for the entry, with its message when there is one.
void publishCommand(events::Bus* bus, const nowplaying::Entry& e, std::string_view action, std::string_view message);

}  // namespace orvo::api
