// Which libraries a grant admits, and its JSON form: the string "*" or an array of ids.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"

namespace orvo::orvoauth {

struct LibraryIDs {
  bool All = false;
  // Only these libraries when All is false; absent and empty both admit nothing.
  std::optional<std::vector<int64_t>> IDs;

  bool Allows(int64_t libraryID) const;
};

// "*" gives All; null an absent list; an array of integers those ids; anything else fails.
base::Result<LibraryIDs> ParseLibraryIDs(const boost::json::value& v);
// "*" when All, else the ids as an array (an absent list as []).
boost::json::value LibraryIDsJSON(const LibraryIDs& ids);

}  // namespace orvo::orvoauth
