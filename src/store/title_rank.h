// Title search ranks only live top-level items (top_titles_fts), yet in exactly the order that
// SQLite's bm25 gives them among every title (items_fts): the statistics bm25 takes from the
// index it runs on are read from the index of every title (each phrase's rows counted alone,
// the rows and tokens through orvo_title_totals(items_fts)), and each match's length rides in
// its row id. orvo_title_rank(top_titles_fts, rows, tokens, hits...) then scores a match as
// bm25 would among every title, bit for bit. Both FTS5 functions are registered on a
// connection when a statement first needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/store.h"

namespace orvo::store {

// What bm25 reads of the index of every title for one match expression.
struct TitleStats {
  int64_t rows = 0;
  int64_t tokens = 0;
  std::vector<int64_t> phraseHits;  // per phrase of the expression, in its order
};

// The statistics of the match expression expr (as ftsMatchExpression makes it); nullopt when no
// title matches it at all.
base::Result<std::optional<TitleStats>> readTitleStats(db::Conn& conn, const std::string& expr);

// The ids of the best live top-level matches of expr in the allowed libraries, best first, at
// most limit: bm25's order among every title (stats from readTitleStats), equal ranks by id.
base::Result<std::vector<int64_t>> rankTopTitles(db::Conn& conn, const std::string& expr, const TitleStats& stats,
                                                 const AllowedLibs& allowed, int64_t limit);

}  // namespace orvo::store
