// What the store keeps of whole-library reads: letter counts and browse totals, the ids a browse
// statement matches, for the one order computed outside SQL (random), each library's item
// counts and the recently-added rankings, each until the next committed write that can change
// it (derived_cache.h); the leading ids of an order that a deep page asked for, which follow the
// items that writes move (order_prefix.h); each library's facet counts, which follow the items
// that writes touch (facet_tally.h), and the facets each user was last given, until the next
// committed write; and
// the rankings of recent title searches, which follow the writes that can change them (see
// title_rank.h); the media trees, genres and ratings of the items read last (item_trees.h); and
// each principal's continue-watching cards, until the next committed write.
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

// A home card before its item is read: the item, the time of the view that gives it, and
// whether it resumes that view.
struct HubCard {
  int64_t itemID = 0;
  int64_t playedAt = 0;
  bool resume = false;
};

// The continue-watching cards of the views since cutoff.
struct KeptCards {
  int64_t cutoff = 0;
  std::shared_ptr<const std::vector<HubCard>> cards;
};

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
  DerivedCache<KeptCards> continueWatching{64};    // by principal, allowed libraries and limit
  // A few pages' worth: the first pages of the libraries and the hubs.
  ItemTrees itemTrees{1024};
};

}  // namespace orvo::store
