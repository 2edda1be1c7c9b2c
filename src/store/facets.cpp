// The letter index and the facets of a library.
#include "store/facets.h"

#include <map>

#include <fmt/format.h>

#include "store/browse_caches.h"
#include "store/browse_filter.h"
#include "store/catalogue_reads.h"
#include "store/item_query.h"

namespace orvo::store {

namespace {

constexpr std::string_view letterKeys = "#abcdefghijklmnopqrstuvwxyz~";

// Runs a statement of (value, count) rows; rows whose value is NULL or empty are skipped.
base::Result<std::vector<FacetValue>> facetValues(const base::Context& ctx, db::Pool& pool, const std::string& sql,
                                                  const db::Values& values) {
  std::vector<FacetValue> out;
  auto st = pool.query(ctx, sql);
  if (!st) return base::Fail(st.error());
  st->bindAll(values);
  auto r = st->each([&](const db::Row& row) {
    if (row.isNull(0)) return;
    std::string v = row.text(0);
    if (!v.empty()) out.push_back({std::move(v), row.int64(1)});
  });
  if (!r) return base::Fail(r.error());
  return out;
}

// The rows of a bucket facet in the fixed order of its bucket list, empty buckets left out.
template <std::size_t N>
std::vector<FacetValue> orderedFacet(const std::vector<FacetValue>& rows, const std::array<std::string_view, N>& order) {
  std::vector<FacetValue> out;
  for (std::string_view bucket : order)
    for (const auto& r : rows)
      if (r.Value == bucket && r.Count > 0) out.push_back(r);
  return out;
}

// What a facets answer depends on besides the catalogue.
std::string facetsKey(int64_t libraryID, std::string_view libraryType, const AllowedLibs& allowed,
                      std::string_view principalID) {
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f", libraryID, libraryType, principalID);
  if (!allowed) return key + "*";
  for (int64_t id : *allowed) key += fmt::format("{},", id);
  return key;
}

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
                          " UNION ALL SELECT '~', (SELECT COUNT(*) FROM items i WHERE" + where.text +
                          " AND i.sort_title >= '{')";
  db::Values values = where.values;
  appendValues(values, where.values);
  const uint64_t generation = DB().writeGeneration();
  const std::string key = StatementKey(sql, values);
  if (ctx.done()) return base::Fail(ctx.err());  // a kept answer is no answer to a call already ended
  if (auto kept = caches_->letters.get(key, generation)) return std::move(*kept);
  auto counts = facetValues(ctx, DB(), sql, values);
  if (!counts) return base::Fail(counts.error());
  std::map<std::string, int64_t, std::less<>> byKey;
  for (const auto& c : *counts) byKey[c.Value] = c.Count;
  std::vector<LetterBucket> out;
  out.reserve(letterKeys.size());
  for (char k : letterKeys) {
    std::string letter(1, k);
    auto it = byKey.find(letter);
    out.push_back({letter, it == byKey.end() ? 0 : it->second});
  }
  caches_->letters.put(key, generation, DB().writeGeneration(), out);
  return out;
}

base::Result<Facets> CatalogueReads::LibraryFacets(const base::Context& ctx, int64_t libraryID,
                                                   std::string_view libraryType, const AllowedLibs& allowed,
                                                   std::string_view principalID) {
  const uint64_t generation = DB().writeGeneration();
  const std::string key = facetsKey(libraryID, libraryType, allowed, principalID);
  if (ctx.done()) return base::Fail(ctx.err());
  if (auto kept = caches_->facets.get(key, generation)) return std::move(*kept);
  auto f = computeFacets(ctx, libraryID, libraryType, allowed, principalID);
  if (f) caches_->facets.put(key, generation, DB().writeGeneration(), *f);
  return f;
}

base::Result<Facets> CatalogueReads::computeFacets(const base::Context& ctx, int64_t libraryID,
                                                   std::string_view libraryType, const AllowedLibs& allowed,
                                                   std::string_view principalID) {
  ItemFilter scopeFilter;
  scopeFilter.LibraryType = std::string(libraryType);
  const auto where = browseWhere(libraryID, allowed, &scopeFilter, principalID);
  const std::string from = " FROM items i WHERE" + where.text;
  const std::string mediaScope = mediaScopeSQL(libraryType);
  // Distinct (item, value) pairs counted per value.
  auto perItem = [&](const std::string& pairs) {
    return "SELECT v, COUNT(*) FROM (SELECT DISTINCT i.id, " + pairs + ") GROUP BY v";
  };
  const std::string streamsOf = " AS v FROM items i JOIN media m ON " + mediaScope +
                                " JOIN parts p ON p.media_id = m.id JOIN streams s ON s.part_id = p.id WHERE" +
                                where.text;

  Facets f;
  auto genres = facetValues(ctx, DB(),
                            // Items first: walking every item once beats a walk per genre. Counted
                            // per tag, then named: a genre's name is one tag (tags are unique by
                            // type and name), and only the few counts need a look at their tag.
                            "SELECT t.name, c.n FROM (SELECT tg.tag_id, COUNT(*) AS n FROM items i"
                            " CROSS JOIN taggings tg ON tg.item_id = i.id WHERE" + where.text +
                                " GROUP BY tg.tag_id) c CROSS JOIN tags t ON t.id = c.tag_id"
                                " WHERE t.type = 'genre' ORDER BY 2 DESC, 1 ASC",
                            where.values);
  if (!genres) return base::Fail(genres.error());
  f.Genres = std::move(*genres);

  auto ratings = facetValues(ctx, DB(),
                             "SELECT i.content_rating, COUNT(*)" + from +
                                 " AND i.content_rating <> '' GROUP BY 1 ORDER BY 2 DESC, 1 ASC",
                             where.values);
  if (!ratings) return base::Fail(ratings.error());
  f.ContentRatings = std::move(*ratings);

  auto studios = facetValues(ctx, DB(),
                             "SELECT i.studio, COUNT(*)" + from + " AND i.studio <> '' GROUP BY 1 ORDER BY 2 DESC, 1 ASC",
                             where.values);
  if (!studios) return base::Fail(studios.error());
  f.Studios = std::move(*studios);

  {
    auto st = DB().query(ctx, "SELECT i.year, COUNT(*)" + from + " AND i.year IS NOT NULL GROUP BY 1 ORDER BY 1 DESC");
    if (!st) return base::Fail(st.error());
    st->bindAll(where.values);
    auto r = st->each([&](const db::Row& row) { f.Years.push_back({row.int64(0), row.int64(1)}); });
    if (!r) return base::Fail(r.error());
  }

  auto res = facetValues(ctx, DB(),
                         perItem(resBucketSQL("m") + " AS v FROM items i JOIN media m ON " + mediaScope + " WHERE" +
                                 where.text + " AND COALESCE(m.height, 0) > 0"),
                         where.values);
  if (!res) return base::Fail(res.error());
  f.Resolutions = orderedFacet(*res, ResolutionBuckets);

  auto ranges = facetValues(ctx, DB(),
                            perItem(videoRangeSQL() + streamsOf + " AND s.type = 'video' AND s.attached_pic = 0"),
                            where.values);
  if (!ranges) return base::Fail(ranges.error());
  f.VideoRanges = orderedFacet(*ranges, VideoRangeBuckets);

  auto languages = [&](std::string_view type) {
    return facetValues(ctx, DB(),
                       perItem("s.language" + streamsOf + " AND s.type = '" + std::string(type) +
                               "' AND COALESCE(s.language, '') <> ''") +
                           " ORDER BY 2 DESC, 1 ASC",
                       where.values);
  };
  auto audio = languages("audio");
  if (!audio) return base::Fail(audio.error());
  f.AudioLanguages = std::move(*audio);
  auto subs = languages("subtitle");
  if (!subs) return base::Fail(subs.error());
  f.SubtitleLanguages = std::move(*subs);

  ItemFilter unmatched = scopeFilter;
  unmatched.Matched = false;
  auto n = CountLibraryItems(ctx, libraryID, allowed, principalID, &unmatched);
  if (!n) return base::Fail(n.error());
  f.Unmatched = *n;
  ItemFilter unplayed = scopeFilter;
  unplayed.Watched = false;
  n = CountLibraryItems(ctx, libraryID, allowed, principalID, &unplayed);
  if (!n) return base::Fail(n.error());
  f.Unplayed = *n;
  return f;
}

}  // namespace orvo::store
