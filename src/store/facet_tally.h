// The facet values of a library kept as counts and followed item by item. Counting a film
// library's facets afresh walks every item, media row and stream (seconds at 100,000 items), so
// each library's counts are computed once, with the values each item carries, and then follow
// the browse log (browse_changes): the items a write touched are read again, alone, and their
// old values swapped for their new ones. A write that touches no item's values (user state,
// preferences) leaves the log, and so the counts, alone; a user's unplayed figure is made from
// the counted items (and each show's live episodes, kept beside them) and that user's watched
// rows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "store/facets.h"
#include "store/library_counts.h"

namespace orvo::store {

struct ItemFilter;  // browse_filter.h

class FacetTallies {
 public:
  FacetTallies();
  ~FacetTallies();

  // The facets of the library (browsed as libraryType) for the principal, as committed now;
  // every reader may ask at once.
  base::Result<Facets> Read(const base::Context& ctx, db::Pool& pool, int64_t libraryID, std::string_view libraryType,
                            std::string_view principalID);
  // Counts the library (browsed as libraryType) when it never was, else brings its counts up
  // to what is committed now.
  base::Result<void> Prepare(const base::Context& ctx, db::Pool& pool, int64_t libraryID, std::string_view libraryType);
  // The library's live top-level and unmatched items as committed now, when its facets were
  // counted before (else none: counting them afresh costs more than counting the items).
  base::Result<std::optional<LibraryCounts>> Counts(const base::Context& ctx, db::Pool& pool, int64_t libraryID,
                                                    std::string_view libraryType);
  // The library's live top-level items per letter bucket of the sort title (buckets without
  // items left out), when its facets were counted before; else none.
  base::Result<std::optional<std::map<std::string, int64_t, std::less<>>>> Letters(const base::Context& ctx,
                                                                                   db::Pool& pool, int64_t libraryID);
  // The library's live top-level items that pass the filter (as CountLibraryItems without an
  // allowed list), when its facets were counted before for the filter's library type and the
  // filter asks only about facet values and the match state; else none.
  base::Result<std::optional<int64_t>> Count(const base::Context& ctx, db::Pool& pool, int64_t libraryID,
                                             const ItemFilter& filter);

 private:
  struct Tally;

  // The tally of a library browsed as a type; made when asked to, else none when never counted.
  std::shared_ptr<Tally> tally(int64_t libraryID, std::string_view libraryType, bool make);
  // Brings the tally up to the log's position in tx's snapshot (the caller holds its lock).
  static base::Result<void> bringUp(Tally& tally, db::Tx& tx, int64_t libraryID, std::string_view libraryType);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tally>> tallies_;  // by library id and type
};

}  // namespace orvo::store
