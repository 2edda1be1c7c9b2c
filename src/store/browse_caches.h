// What the store keeps of whole-library reads until the next committed catalogue write: facets,
// letter counts and browse totals (facets take seconds at 100,000 items), and the ids a browse
// statement matches, for the one order computed outside SQL (random).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "store/derived_cache.h"
#include "store/facets.h"

namespace orvo::store {

struct BrowseCaches {
  DerivedCache<Facets> facets{64};
  DerivedCache<std::vector<LetterBucket>> letters{64};
  DerivedCache<int64_t> counts{256};
  // Few: each holds a whole library's ids.
  DerivedCache<std::shared_ptr<const std::vector<int64_t>>> matchingIDs{8};
};

}  // namespace orvo::store
