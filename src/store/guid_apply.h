// Matching's side of the catalogue: the items still lacking a provider identity, and the record
// of a match decision (canonical GUID, provider entry, score), which merges a same-library
// duplicate into the item that already holds the GUID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace orvo::store {

// An apply for an item id that names no row.
inline constexpr base::Sentinel ErrNoRows{"sql: no rows in result set"};
// A match decision without a canonical GUID.
inline constexpr base::Sentinel ErrEmptyGUID{"store: empty canonical GUID"};

// An item offered to the matcher.
struct MatchableItem {
  int64_t ID = 0;
  std::string Title;
  std::optional<int64_t> Year;
  std::map<std::string, std::string> ExternalIDs;  // provider -> id
  std::string Path;                                // the smallest part path; "" for an item without parts (a show)
};

// A match decision without metadata.
struct GuidApply {
  std::string GUID;  // canonical, such as "orvo://movie/tmdb-603"
  std::string ProviderBase;
  double Score = 0;
  bool IfUnmatched = false;  // apply only to an item without match state
  bool NoMerge = false;      // never merge into a same-library holder of the GUID
};

// What a match decision did.
struct ApplyResult {
  bool Skipped = false;      // IfUnmatched and already matched: nothing written
  int64_t ItemID = 0;        // the surviving item (the holder after a merge)
  int64_t MergedFrom = 0;    // the item merged away and deleted; 0 when none
  bool GUIDApplied = false;  // items.guid holds the canonical GUID (else only the match state)
};

}  // namespace orvo::store
