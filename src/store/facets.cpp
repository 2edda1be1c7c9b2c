// The letter index and the facets of a library.
#include "store/facets.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "store/browse_caches.h"
#include "store/browse_filter.h"
#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/library.h"

namespace orvo::store {

namespace {

constexpr std::string_view letterKeys = "#abcdefghijklmnopqrstuvwxyz~";

}  // namespace

base::Result<std::vector<LetterBucket>> CatalogueReads::LetterBuckets(const base::Context& ctx, int64_t libraryID,
                                                                      const AllowedLibs& allowed,
                                                                      std::string_view principalID,
                                                                      const ItemFilter* filter) {
  auto where = browseWhere(libraryID, allowed, filter, principalID);
  // Byte-wise: a to z are their own; anything before "a" (digits, capitals, punctuation, an
  // empty title) is "#", anything after "z" (every non-ASCII character) is "~". A first
  // character lies in a bucket exactly when the whole sort title lies in the bucket's range
  // ("a" <= t < "b"; "#" below "a"; "~" from "{", the byte after "z"), so each bucket is one
  // count over a range of the index of live top-level items by sort title, with no sorting.
  static const std::string ranges = [] {
    std::string s = "WITH b(k, lo, hi) AS (VALUES ('#', '', 'a')";
    for (char c = 'a'; c <= 'z'; ++c) s += fmt::format(", ('{0}', '{0}', '{1}')", c, static_cast<char>(c + 1));
    return s + ")";
  }();
  const std::string sql = ranges + " SELECT b.k, (SELECT COUNT(*) FROM items i WHERE" + where.text +
                          " AND i.sort_title >= b.lo AND i.sort_title < b.hi) FROM b"
                          " UNION ALL SELECT '~', (SELECT COUNT(*) FROM items i WHERE" +
                          where.text + " AND i.sort_title >= '{')";
  db::Values values = where.values;
  appendValues(values, where.values);
  if (ctx.Done()) return base::Fail(ctx.Err());  // a kept answer is no answer to a call already ended
  const bool userState = filterReadsUserState(filter);
  auto generation = keptGeneration(ctx, DB(), userState);
  if (!generation) return base::Fail(generation.error());
  const std::string key = StatementKey(sql, values);
  if (auto kept = caches_->letters.Get(key, *generation)) return std::move(*kept);
  // A library whose facets were counted has its letters among them.
  std::optional<std::map<std::string, int64_t, std::less<>>> counted;
  if (filterSQL(filter, principalID).text.empty() &&
      (!allowed || std::find(allowed->begin(), allowed->end(), libraryID) != allowed->end())) {
    auto letters = caches_->facetTallies.Letters(ctx, DB(), libraryID);
    if (!letters) return base::Fail(letters.error());
    counted = std::move(*letters);
  }
  std::map<std::string, int64_t, std::less<>> byKey;
  if (counted) byKey = std::move(*counted);
  else {
    auto st = DB().Query(ctx, sql);
    if (!st) return base::Fail(st.error());
    st->BindAll(values);
    auto r = st->Each([&](const db::Row& row) { byKey[row.Text(0)] = row.Int64(1); });
    if (!r) return base::Fail(r.error());
  }
  std::vector<LetterBucket> out;
  out.reserve(letterKeys.size());
  for (char k : letterKeys) {
    std::string letter(1, k);
    auto it = byKey.find(letter);
    out.push_back({letter, it == byKey.end() ? 0 : it->second});
  }
  if (auto after = keptGeneration(ctx, DB(), userState)) caches_->letters.Put(key, *generation, *after, out);
  return out;
}

base::Result<Facets> CatalogueReads::LibraryFacets(const base::Context& ctx, int64_t libraryID,
                                                   std::string_view libraryType, const AllowedLibs& allowed,
                                                   std::string_view principalID) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  // The scope is the library's items within the allowed libraries: all of them or none.
  if (allowed && std::find(allowed->begin(), allowed->end(), libraryID) == allowed->end()) return Facets{};
  // The unplayed figure follows every write; the other counts follow the catalogue's alone.
  const uint64_t generation = DB().WriteGeneration();
  const std::string key = fmt::format("{}\x1f{}\x1f{}", libraryID, libraryType, principalID);
  if (auto kept = caches_->facets.Get(key, generation)) return std::move(*kept);
  auto f = caches_->facetTallies.Read(ctx, DB(), libraryID, libraryType, principalID);
  if (f) caches_->facets.Put(key, generation, DB().WriteGeneration(), *f);
  return f;
}

base::Result<void> CatalogueReads::PrepareBrowse(const base::Context& ctx) {
  auto libs = LibraryFolders(ctx);
  if (!libs) return base::Fail(libs.error());
  for (const auto& l : *libs)
    if (auto r = caches_->facetTallies.Prepare(ctx, DB(), l.ID, l.Type); !r) return r;
  return {};
}

}  // namespace orvo::store
