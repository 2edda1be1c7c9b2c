// The metadata refresh queue: four columns of each matched item's match state. Entries are
// requested, claimed (a read; the caller's in-flight list makes it exclusive), failed with a
// back-off, applied or cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvo::store {

// One claimed entry.
struct RefreshJob {
  int64_t ItemID = 0;
  int64_t LibraryID = 0;
  std::string MetadataType;  // "movie" or "show"
  std::string Title;
  std::optional<int64_t> Year;
  std::string ProviderBase;
  std::string ProviderGUID;
  int64_t Priority = 0;  // > 0: a person asked
  int64_t Attempts = 0;  // failed fetches in a row
};

// The wait after a failed fetch of an entry claimed with this many attempts: 30 s doubled per
// attempt, at most one hour (30 s, 1 min, 2 min, ... 32 min, then 1 h for every later failure).
int64_t RefreshBackoffMs(int64_t attempts);

}  // namespace orvo::store
