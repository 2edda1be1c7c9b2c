// Full-text title search over films and shows.
#include <cstdint>

#include "store/browse_caches.h"
#include "store/item_query.h"
#include "store/item_rows.h"
#include "store/store.h"

namespace orvo::store {

std::size_t spaceAt(std::string_view s) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                      // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                        // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                                     // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                        // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                        // U+3000
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t first = s.size(), end = 0;
  for (std::size_t k = 0; k < s.size();) {
    if (std::size_t n = spaceAt(s.substr(k)); n > 0) {
      k += n;
      continue;
    }
    if (first == s.size()) first = k;
    end = ++k;
  }
  return first < end ? s.substr(first, end - first) : std::string_view();
}

// The FTS5 match expression of a user's query: every word a quoted prefix phrase. Double
// quotes become spaces first, so nothing the user types can leave a phrase: operators,
// parentheses, stars and colons inside quotes are plain text to the tokenizer. Empty when the
// query has no word.
std::string ftsMatchExpression(std::string_view query) {
  std::string expr;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!expr.empty()) expr += ' ';
    expr += '"' + word + "\"*";
    word.clear();
  };
  for (std::size_t k = 0; k < query.size();) {
    if (query[k] == '"') {
      flush();
      ++k;
    } else if (std::size_t n = spaceAt(query.substr(k)); n > 0) {
      flush();
      k += n;
    } else if (query[k] == '\0') {
      // A NUL would end the expression early inside SQLite; it separates words like a space.
      flush();
      ++k;
    } else {
      word += query[k++];
    }
  }
  flush();
  return expr;
}

base::Result<std::vector<ItemRow>> Store::SearchItems(const base::Context& ctx, std::string_view principalID,
                                                      std::string_view query, const AllowedLibs& allowed,
                                                      int64_t limit) {
  const std::string expr = ftsMatchExpression(query);
  if (expr.empty()) return std::vector<ItemRow>{};
  auto slice = librarySliceSQL(allowed);
  db::Values values{expr};
  appendValues(values, slice.values);
  values.emplace_back(limit);
  // Only live top-level matches are ranked (bm25 is the default rank; ranking seasons and
  // episodes only to drop them is wasted work), and only the ids of the best go on to the full
  // read. Matches come in row-id order and ties keep that order, as under ORDER BY rank.
  // Ranking a common prefix still weighs thousands of matches, so the best ids are kept until
  // the next committed write: asking again (another page size aside) reads only the items.
  auto ids = keptIDs(ctx, DB(), caches_->searchIDs,
                     "SELECT i.id FROM items_fts f JOIN items i ON i.id = f.rowid"
                     " WHERE items_fts MATCH ? AND i.deleted_at IS NULL AND i.parent_id IS NULL" +
                         slice.text + " ORDER BY bm25(items_fts) LIMIT ?",
                     values);
  if (!ids) return base::Fail(ids.error());
  return readItemsInOrder(ctx, DB(), principalID, **ids);
}

}  // namespace orvo::store
