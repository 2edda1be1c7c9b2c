// What the store keeps of whole-library reads: letter counts and browse totals, the ids a browse
// statement matches, for the one order computed outside SQL (random), each library's item
// counts and the recently-added rankings, each until the next committed write that can change
// it (derived_cache.h); the leading ids of an order that a deep page asked for, which follow the
// items that writes move (order_prefix.h); each library's facet counts, which follow the items
// that writes touch (facet_tally.h), and the facets each user was last given, until the next
// committed write; and
// the rankings of recent title searches, which follow the writes that can change them (see
// title_rank.h); and the media trees, genres and ratings of the items read last (item_trees.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "store/derived_cache.h"
#include "store/facet_tally.h"
#include "store/facets.h"
#include "store/item_trees.h"
#include "store/order_prefix.h"
#include "store/title_rank.h"

namespace orvo::store {

struct BrowseCaches {
  FacetTallies facetTallies;
  DerivedCache<Facets> facets{256};  // by library, type and principal
  DerivedCache<std::vector<LetterBucket>> letters{64};
  DerivedCache<int64_t> counts{256};
  // Few: each holds a whole library's ids.
  DerivedCache<IDList> matchingIDs{8};
  // The leading ids of an ordered statement, up to twice the deepest page read of it, following
  // writes along the logs (order_prefix.h); few, as each may hold a library's ids.
  DerivedCache<std::shared_ptr<const OrderPrefix>> orderPrefixes{8};
  DerivedCache<LibraryCounts> libraryCounts{256};  // by library id
  DerivedCache<IDList> recentlyAdded{64};          // by ranking statement (allowed libraries, limit)
  TitleRankings titleRankings{16};                 // by match expression
  // A few pages' worth: the first pages of the libraries and the hubs.
  ItemTrees itemTrees{1024};
};

}  // namespace orvo::store
