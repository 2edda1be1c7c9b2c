// Title search ranks only live top-level items (top_titles_fts) yet in exactly the order SQLite's
// bm25 gives them among every title (items_fts): the statistics bm25 takes from the index it
// runs on are read from the index of every title, and each match's length comes from its row
// id. Two FTS5 functions, registered on a connection by registerTitleRankFunctions:
//
//   orvo_title_stats(items_fts)  on any match: a blob of int64 values, what bm25 reads of the
//                                index: its rows, their tokens, then the rows each phrase of
//                                the match expression matches (see TitleStats)
//   orvo_title_rank(top_titles_fts, rows, tokens, hits...)
//                                bm25 of the match from those values, bit for bit
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

// What bm25 reads of the index of every title for one match expression.
struct TitleStats {
  int64_t rows = 0;
  int64_t tokens = 0;
  std::vector<int64_t> phraseHits;  // per phrase of the expression, in its order
};

// Decodes orvo_title_stats's blob; nullopt when it is malformed.
std::optional<TitleStats> decodeTitleStats(std::string_view blob);

// Registers the two functions on conn: once per connection, when a statement that calls them
// first fails to prepare there.
base::Result<void> registerTitleRankFunctions(db::Conn& conn);

}  // namespace orvo::store
