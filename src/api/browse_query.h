// The browse query of a library page: the query string's filters, order and page, checked
// against fixed bounds; the first bad key is answered as a problem naming it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "listener/http.h"
#include "problem/problem.h"
#include "store/browse_filter.h"
#include "store/library.h"

namespace orvo::api {

struct BrowseQuery {
  store::ItemFilter filter;
  store::ItemOrder order;
  int64_t offset = 0;
  int64_t limit = 50;
  std::optional<uint32_t> seed;  // only for the random order
  bool seedFromClock = false;    // a random order whose request named no seed
};

// A seed of 31 bits taken from the current time, for a random order asked for without one.
uint32_t ClockSeed();

// Reads every key of the query (also after a problem) and answers the first problem found.
std::expected<BrowseQuery, problem::Problem> parseBrowseQuery(const listener::Request& r,
                                                              const store::Library& library);

}  // namespace orvo::api
