// Title search ranks only live top-level items, yet in exactly the order that SQLite's bm25 gives
// them among every title (items_fts). bm25 scores a match from its title's length and each
// phrase's hits in it, together with numbers of the whole index: its rows, its tokens and the
// rows each phrase matches. So a ranking keeps, for one match expression, each live top-level
// match's shape (length and hits, read through top_titles_fts, whose row id carries the length)
// and the ids each phrase matches among every title; matches of one shape score alike, and the
// few shapes are scored with bm25's own arithmetic, bit for bit, when an answer is asked.
//
// Every write that can change an answer logs the item it touched (search_changes); a kept
// ranking follows a few such writes by reading and tokenizing just those items, as the index's
// own tokenizer does, and ranks afresh after more or when the log no longer reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/allowed_libs.h"

namespace orvo::store {

// The rankings of the last maxKept match expressions asked, each brought up to the snapshot of
// the search that asks it.
class TitleRankings {
 public:
  explicit TitleRankings(std::size_t maxKept) : maxKept_(maxKept) {}
  ~TitleRankings();

  // The ids of the best live top-level matches of expr (as ftsMatchExpression makes it) in the
  // allowed libraries, best first, at most limit (all when negative): bm25's order among every
  // title, equal ranks by id. conn is in a read transaction, so every read sees one snapshot.
  base::Result<std::vector<int64_t>> Best(db::Conn& conn, const std::string& expr, const AllowedLibs& allowed,
                                          int64_t limit);

 private:
  struct Ranking;

  // The kept ranking of expr, made empty when new; the most recently asked first.
  std::shared_ptr<Ranking> ranking(const std::string& expr);

  const std::size_t maxKept_;
  std::mutex mu_;
  std::list<std::shared_ptr<Ranking>> kept_;
};

}  // namespace orvo::store
