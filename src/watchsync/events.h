// Turning the catalogue's pending user-state rows into the cloud's watch events, and cutting
// them into upload batches.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cloud/watch_calls.h"
#include "store/watch_sync.h"

namespace orvo::watchsync {

// The most events one upload carries.
inline constexpr std::size_t MaxBatchEvents = 200;

// The row's events: "scrobble" or "unscrobble" when its watched state changed (first), "rate"
// when its rating changed (second). Ids are stable ("w:", "u:", "r:" + GUID + ":" + time in ms),
// so a repeated upload is a duplicate to the cloud.
std::vector<cloud::WatchEvent> EventsFor(const store::PendingWatchEvent& row);

struct Batch {
  std::size_t rows = 0;  // rows taken from the front
  std::vector<cloud::WatchEvent> events;
};
// Takes rows in order while their events fit in MaxBatchEvents; the first row always.
Batch PackBatch(std::span<const store::PendingWatchEvent> rows);

// Unix ms as RFC 3339 in UTC with only the fraction digits needed (".123Z", ".1Z", "Z").
std::string FormatAt(int64_t unixMs);

}  // namespace orvo::watchsync
