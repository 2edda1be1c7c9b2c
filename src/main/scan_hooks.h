// The scanner's hooks as the run command sets them: progress, scan activity and refresh status
// published on the event bus.
#pragma once

#include <cstdint>
#include <functional>

#include "events/bus.h"
#include "scanner/scanner.h"

namespace orvo::cmd {

// "status" with kind "scan.<stage>", libraryId, done, total, and item when not empty.
scanner::ProgressFunc scanProgressHook(events::Bus& bus);

// "activity" at the event's own time (now when unset) with kind, libraryId, title, and itemId,
// detail and mergedFrom when set.
scanner::ItemEventFunc scanItemEventHook(events::Bus& bus);

// "status" with kind "metadata.refresh", libraryId and pending.
std::function<void(int64_t libraryID, int64_t pending)> refreshStatusHook(events::Bus& bus);

}  // namespace orvo::cmd
