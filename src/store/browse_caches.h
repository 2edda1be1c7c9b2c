// What the store keeps of whole-library reads until the next committed catalogue write: facets,
// letter counts and browse totals (facets take seconds at 100,000 items), the ids a browse
// statement matches, for the one order computed outside SQL (random), each library's item
// counts; and the rankings of recent title searches, which follow the writes that can change
// them (see title_rank.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "store/derived_cache.h"
#include "store/facets.h"
#include "store/title_rank.h"

namespace orvo::store {

// A library's live top-level items and the unmatched ones among them.
struct LibraryCounts {
  int64_t items = 0;
  int64_t unmatched = 0;
};

struct BrowseCaches {
  DerivedCache<Facets> facets{64};
  DerivedCache<std::vector<LetterBucket>> letters{64};
  DerivedCache<int64_t> counts{256};
  // Few: each holds a whole library's ids.
  DerivedCache<IDList> matchingIDs{8};
  DerivedCache<LibraryCounts> libraryCounts{256};  // by library id
  TitleRankings titleRankings{16};                 // by match expression
};

}  // namespace orvo::store
