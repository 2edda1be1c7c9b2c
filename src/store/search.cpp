// Full-text title search over films and shows.
#include <cstdint>
#include <vector>

#include "store/browse_caches.h"
#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"
#include "store/title_rank.h"

namespace orvo::store {

std::size_t spaceAt(std::string_view s) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                               // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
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
std::string FtsMatchExpression(std::string_view query) {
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

base::Result<std::vector<ItemRow>> CatalogueReads::SearchItems(const base::Context& ctx, std::string_view principalID,
                                                               std::string_view query, const AllowedLibs& allowed,
                                                               int64_t limit) {
  const std::string expr = FtsMatchExpression(query);
  if (expr.empty()) return std::vector<ItemRow>{};
  std::vector<int64_t> ids;
  {
    // One read snapshot for the ranking's generation and all it reads.
    auto tx = DB().begin(ctx);
    if (!tx) return base::Fail(tx.error());
    auto best = caches_->titleRankings.Best(*tx, expr, allowed, limit);
    if (!best) return base::Fail(best.error());
    ids = std::move(*best);
  }
  return readItemsInOrder(ctx, Items(), principalID, ids);
}

}  // namespace orvo::store
