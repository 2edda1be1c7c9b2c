// A library's live top-level items and the unmatched ones among them.
#pragma once

#include <cstdint>

namespace orvo::store {

struct LibraryCounts {
  int64_t items = 0;
  int64_t unmatched = 0;
};

}  // namespace orvo::store
