/*
 * Answers whether a grant admits a library, and converts the grant from and to JSON.
 */
#include "orvoauth/library_ids.h"

#include <algorithm>
#include <boost/json/value.hpp>

namespace orvo::orvoauth {

bool LibraryIDs::Allows(int64_t libraryID) const {
  return All || (IDs && std::find(IDs->begin(), IDs->end(), libraryID) != IDs->end());
}

base::Result<LibraryIDs> ParseLibraryIDs(const boost::json::value& v) {
  LibraryIDs out;
  if (v.is_string() && v.get_string() == "*") {
    out.All = true;
    return out;
  }
  // Neither All nor a list is set, so the result admits nothing.
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail("libraryIds: want \"*\" or an array of library ids");
  std::vector<int64_t> ids;
  for (const auto& e : v.get_array()) {
    // Boost.JSON may hold an integer as signed or unsigned. 9223372036854775808, one above
    // INT64_MAX, is refused, and so is 5.0, which is a double.
    if (e.is_int64()) {
      ids.push_back(e.get_int64());
    } else if (e.is_uint64() && e.get_uint64() <= uint64_t(INT64_MAX)) {
      ids.push_back(int64_t(e.get_uint64()));
    } else {
      return base::Fail("libraryIds: want \"*\" or an array of library ids");
    }
  }
  out.IDs = std::move(ids);
  return out;
}

boost::json::value LibraryIDsJSON(const LibraryIDs& ids) {
  // All wins over a list that is also set.
  if (ids.All) return "*";
  boost::json::array a;
  if (ids.IDs)
    for (int64_t id : *ids.IDs) a.emplace_back(id);
  return a;
}

}  // namespace orvo::orvoauth
