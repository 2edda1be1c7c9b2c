#include "store/facet_tally.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/browse_filter.h"
#include "store/item_query.h"

namespace orvo::store {

namespace {

// What a fact of an item says; the numbers are the statements' second column.
enum Kind : int {
  kItem = 0,
  kUnmatched,
  kWithEpisodes,
  kGenre,
  kYear,
  kContentRating,
  kStudio,
  kResolution,
  kVideoRange,
  kAudio,
  kSubtitle,
  kKinds
};

// Changed items read again one by one up to this many; more are counted afresh.
constexpr std::size_t kMaxFollowed = 2000;
// Ids bound per statement when reading changed items.
constexpr std::size_t kIdsPerRead = 400;

// One statement of (item id, kind, value) rows over the library's live top-level items i:
// select and joins, then the condition that follows the library's scope.
struct Source {
  std::string select;
  std::string condition;
};

std::vector<Source> sources(std::string_view libraryType) {
  const bool show = libraryType == "show";
  const std::string mediaScope = mediaScopeSQL(libraryType);
  ItemFilter unmatched;
  unmatched.Matched = false;
  std::vector<Source> out{
      {"SELECT i.id, 0, '' FROM items i", ""},
      {"SELECT i.id, 1, '' FROM items i", filterSQL(&unmatched, "").text},
      {"SELECT i.id, 3, t.name FROM items i CROSS JOIN taggings tg ON tg.item_id = i.id CROSS JOIN tags t ON t.id = "
       "tg.tag_id",
       " AND t.type = 'genre'"},
      {"SELECT i.id, 4, i.year FROM items i", " AND i.year IS NOT NULL"},
      {"SELECT i.id, 5, i.content_rating FROM items i", " AND i.content_rating <> ''"},
      {"SELECT i.id, 6, i.studio FROM items i", " AND i.studio <> ''"},
      {"SELECT DISTINCT i.id, 7, " + resBucketSQL("m") + " FROM items i JOIN media m ON " + mediaScope,
       " AND COALESCE(m.height, 0) > 0"},
      // The three stream facets in one walk of the streams.
      {"SELECT DISTINCT i.id, CASE s.type WHEN 'video' THEN 8 WHEN 'audio' THEN 9 ELSE 10 END,"
       " CASE s.type WHEN 'video' THEN " +
           videoRangeSQL() +
           " ELSE s.language END"
           " FROM items i JOIN media m ON " +
           mediaScope + " JOIN parts p ON p.media_id = m.id JOIN streams s ON s.part_id = p.id",
       " AND ((s.type = 'video' AND s.attached_pic = 0)"
       " OR (s.type IN ('audio', 'subtitle') AND COALESCE(s.language, '') <> ''))"},
  };
  // A show's number of live episodes, for the shows that have any.
  if (show)
    out.push_back({"SELECT i.id, 2, (SELECT COUNT(*) FROM " + std::string(showEpisodesSQL) + ") FROM items i",
                   " AND EXISTS (SELECT 1 FROM " + std::string(showEpisodesSQL) + ")"});
  return out;
}

// Values listed by count, most first, then by value; empty values are no value.
std::vector<FacetValue> byCount(std::vector<FacetValue> values) {
  std::sort(values.begin(), values.end(), [](const FacetValue& a, const FacetValue& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Value < b.Value;
  });
  return values;
}

// Buckets in the order of their list, those without items left out.
template <std::size_t N>
std::vector<FacetValue> inBucketOrder(const std::vector<FacetValue>& values,
                                      const std::array<std::string_view, N>& order) {
  std::vector<FacetValue> out;
  for (std::string_view bucket : order)
    for (const auto& v : values)
      if (v.Value == bucket) out.push_back(v);
  return out;
}

}  // namespace

struct FacetTallies::Tally {
  std::mutex mu;
  bool counted = false;
  int64_t seq = 0;  // the browse log's position the counts reflect
  std::vector<Source> sources;
  // Facts: a kind and a value, numbered as first seen, with the number of items carrying each.
  std::unordered_map<std::string, uint32_t> factIDs;
  std::vector<std::pair<int, std::string>> facts;
  std::vector<int64_t> counts;
  // Each counted item's facts, sorted.
  std::unordered_map<int64_t, std::vector<uint32_t>> items;

  uint32_t fact(int kind, std::string value) {
    std::string key(1, static_cast<char>(kind));
    key += value;
    auto [it, added] = factIDs.try_emplace(std::move(key), static_cast<uint32_t>(facts.size()));
    if (added) {
      facts.emplace_back(kind, std::move(value));
      counts.push_back(0);
    }
    return it->second;
  }

  // Sets an item's facts, moving the counts from its old facts to its new ones.
  void setItem(int64_t id, std::vector<uint32_t> now) {
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    auto it = items.find(id);
    if (it != items.end()) {
      for (uint32_t f : it->second) --counts[f];
      items.erase(it);
    }
    for (uint32_t f : now) ++counts[f];
    if (!now.empty()) items.emplace(id, std::move(now));
  }

  // Reads the facts of the scope's items, or of the listed ones among them, into into.
  base::Result<void> readFacts(db::Conn& conn, const SqlPart& scope, const std::vector<int64_t>* ids,
                               std::unordered_map<int64_t, std::vector<uint32_t>>& into) {
    for (const auto& src : sources) {
      std::string sql = src.select + " WHERE" + scope.text + src.condition;
      db::Values values = scope.values;
      if (ids) {
        sql += " AND i.id IN (" + marks(ids->size()) + ")";
        for (int64_t id : *ids) values.emplace_back(id);
      }
      auto st = conn.prepare(sql);
      if (!st) return base::Fail(st.error());
      st->bindAll(values);
      auto r = st->each(
          [&](const db::Row& row) { into[row.int64(0)].push_back(fact(static_cast<int>(row.int64(1)), row.text(2))); });
      if (!r) return base::Fail(r.error());
    }
    return {};
  }

  base::Result<void> countAfresh(db::Conn& conn, const SqlPart& scope) {
    factIDs.clear();
    facts.clear();
    counts.clear();
    items.clear();
    std::unordered_map<int64_t, std::vector<uint32_t>> read;
    if (auto r = readFacts(conn, scope, nullptr, read); !r) return r;
    for (auto& [id, fs] : read) setItem(id, std::move(fs));
    return {};
  }

  base::Result<void> follow(db::Conn& conn, const SqlPart& scope, const std::vector<int64_t>& changed) {
    for (std::size_t k = 0; k < changed.size(); k += kIdsPerRead) {
      std::vector<int64_t> ids(
          changed.begin() + static_cast<std::ptrdiff_t>(k),
          changed.begin() + static_cast<std::ptrdiff_t>(std::min(changed.size(), k + kIdsPerRead)));
      std::unordered_map<int64_t, std::vector<uint32_t>> read;
      if (auto r = readFacts(conn, scope, &ids, read); !r) return r;
      for (int64_t id : ids) {
        auto it = read.find(id);
        setItem(id, it == read.end() ? std::vector<uint32_t>{} : std::move(it->second));
      }
    }
    return {};
  }

  // The counted items (or, in a show library, the shows with live episodes) that the principal
  // has not watched: read from the principal's watched rows, so the cost follows what one user
  // watched, not the size of the library.
  base::Result<int64_t> unplayed(db::Conn& conn, std::string_view principalID, bool show, const CatalogueFacets& c) {
    if (!show) {
      auto st = conn.query("SELECT item_id FROM user_item_state WHERE principal_id = ? AND watched = 1", principalID);
      if (!st) return base::Fail(st.error());
      int64_t watched = 0;
      auto r = st->each([&](const db::Row& row) { watched += items.contains(row.int64(0)) ? 1 : 0; });
      if (!r) return base::Fail(r.error());
      return c.items - watched;
    }
    auto st = conn.query(
        "SELECT se.parent_id FROM user_item_state u CROSS JOIN items e ON e.id = u.item_id"
        " CROSS JOIN items se ON se.id = e.parent_id WHERE u.principal_id = ? AND u.watched = 1"
        " AND e.deleted_at IS NULL AND e.metadata_type = 'episode' AND se.parent_id IS NOT NULL",
        principalID);
    if (!st) return base::Fail(st.error());
    std::unordered_map<int64_t, int64_t> watchedOf;
    auto r = st->each([&](const db::Row& row) { ++watchedOf[row.int64(0)]; });
    if (!r) return base::Fail(r.error());
    int64_t allWatched = 0;
    for (const auto& [showID, n] : watchedOf) {
      auto it = items.find(showID);
      if (it == items.end()) continue;
      for (uint32_t f : it->second)
        if (facts[f].first == kWithEpisodes && std::strtoll(facts[f].second.c_str(), nullptr, 10) == n) ++allWatched;
    }
    return c.withEpisodes - allWatched;
  }

  // Whether a filter asks only about values the counts hold: no user state, no text, and no
  // empty value (empty values are no facet value, yet a filter can ask for them).
  static bool countable(const ItemFilter& f) {
    if (f.Watched || f.InProgress || !f.Query.empty()) return false;
    for (const auto* list : {&f.Genres, &f.ContentRatings, &f.Studios, &f.Resolutions, &f.VideoRanges,
                             &f.AudioLanguages, &f.SubtitleLanguages})
      for (const auto& v : *list)
        if (v.empty()) return false;
    return true;
  }

  // The counted items that pass a countable filter: each list asks for any of its values, the
  // lists and the match state all together.
  int64_t count(const ItemFilter& f) const {
    using Pass = std::function<bool(const std::string&)>;
    auto among = [](const std::vector<std::string>& values) -> Pass {
      return [&values](const std::string& v) { return std::find(values.begin(), values.end(), v) != values.end(); };
    };
    auto yearAmong = [](const std::vector<int64_t>& years, bool decade) -> Pass {
      return [&years, decade](const std::string& v) {
        char* end = nullptr;
        int64_t y = std::strtoll(v.c_str(), &end, 10);
        if (end != v.c_str() + v.size() || v.empty()) return false;
        if (decade) y = y / 10 * 10;
        return std::find(years.begin(), years.end(), y) != years.end();
      };
    };
    std::vector<std::vector<char>> dims;
    auto dim = [&](int kind, bool asked, const Pass& pass) {
      if (!asked) return;
      std::vector<char> ok(facts.size(), 0);
      for (std::size_t k = 0; k < facts.size(); ++k) ok[k] = facts[k].first == kind && pass(facts[k].second);
      dims.push_back(std::move(ok));
    };
    dim(kGenre, !f.Genres.empty(), among(f.Genres));
    dim(kYear, !f.Years.empty(), yearAmong(f.Years, false));
    dim(kYear, !f.Decades.empty(), yearAmong(f.Decades, true));
    dim(kContentRating, !f.ContentRatings.empty(), among(f.ContentRatings));
    dim(kStudio, !f.Studios.empty(), among(f.Studios));
    dim(kResolution, !f.Resolutions.empty(), among(f.Resolutions));
    dim(kVideoRange, !f.VideoRanges.empty(), among(f.VideoRanges));
    dim(kAudio, !f.AudioLanguages.empty(), among(f.AudioLanguages));
    dim(kSubtitle, !f.SubtitleLanguages.empty(), among(f.SubtitleLanguages));
    dim(kUnmatched, f.Matched.has_value(), [](const std::string&) { return true; });
    int64_t n = 0;
    for (const auto& [id, fs] : items) {
      bool pass = true;
      for (std::size_t d = 0; d < dims.size() && pass; ++d) {
        bool any = false;
        for (uint32_t x : fs) any = any || dims[d][x];
        // The match state's dimension holds the unmatched fact: matched items lack it.
        if (f.Matched && d + 1 == dims.size()) any = *f.Matched ? !any : any;
        pass = any;
      }
      n += pass ? 1 : 0;
    }
    return n;
  }

  CatalogueFacets answer() const {
    CatalogueFacets out;
    std::array<std::vector<FacetValue>, kKinds> byKind;
    for (std::size_t f = 0; f < facts.size(); ++f) {
      if (counts[f] <= 0) continue;
      const auto& [kind, value] = facts[f];
      if (kind == kItem) out.items = counts[f];
      else if (kind == kUnmatched) out.facets.Unmatched = counts[f];
      else if (kind == kWithEpisodes) out.withEpisodes += counts[f];
      else if (!value.empty()) byKind[kind].push_back({value, counts[f]});
    }
    auto& f = out.facets;
    f.Genres = byCount(std::move(byKind[kGenre]));
    f.ContentRatings = byCount(std::move(byKind[kContentRating]));
    f.Studios = byCount(std::move(byKind[kStudio]));
    f.AudioLanguages = byCount(std::move(byKind[kAudio]));
    f.SubtitleLanguages = byCount(std::move(byKind[kSubtitle]));
    f.Resolutions = inBucketOrder(byKind[kResolution], ResolutionBuckets);
    f.VideoRanges = inBucketOrder(byKind[kVideoRange], VideoRangeBuckets);
    for (const auto& y : byKind[kYear]) f.Years.push_back({std::strtoll(y.Value.c_str(), nullptr, 10), y.Count});
    std::sort(f.Years.begin(), f.Years.end(), [](const FacetYear& a, const FacetYear& b) { return a.Value > b.Value; });
    return out;
  }
};

FacetTallies::FacetTallies() = default;
FacetTallies::~FacetTallies() = default;

std::shared_ptr<FacetTallies::Tally> FacetTallies::tally(int64_t libraryID, std::string_view libraryType, bool make) {
  std::lock_guard lock(mu_);
  const std::string key = std::to_string(libraryID) + "\x1f" + std::string(libraryType);
  auto it = tallies_.find(key);
  if (it != tallies_.end()) return it->second;
  if (!make) return nullptr;
  auto t = std::make_shared<Tally>();
  t->sources = sources(libraryType);
  tallies_.emplace(key, t);
  return t;
}

base::Result<void> FacetTallies::bringUp(Tally& tally, db::Tx& tx, int64_t libraryID, std::string_view libraryType) {
  int64_t last = 0, first = 0;
  {
    auto st = tx.query("SELECT max(seq), min(seq) FROM browse_changes");
    if (!st) return base::Fail(st.error());
    auto r = st->one([&](const db::Row& row) {
      last = row.int64(0);
      first = row.int64(1);
    });
    if (!r) return base::Fail(r.error());
  }
  if (tally.counted && last == tally.seq) return {};
  ItemFilter scopeFilter;
  scopeFilter.LibraryType = std::string(libraryType);
  const SqlPart scope = browseWhere(libraryID, std::nullopt, &scopeFilter, "");
  bool afresh = !tally.counted || first > tally.seq + 1;
  std::vector<int64_t> changed;
  if (!afresh) {
    auto st = tx.query("SELECT DISTINCT item_id FROM browse_changes WHERE seq > ?", tally.seq);
    if (!st) return base::Fail(st.error());
    auto r = st->each([&](const db::Row& row) { changed.push_back(row.int64(0)); });
    if (!r) return base::Fail(r.error());
    afresh = changed.size() > kMaxFollowed || std::find(changed.begin(), changed.end(), 0) != changed.end();
  }
  // A failure half-way leaves counts that no log position describes.
  tally.counted = false;
  auto r = afresh ? tally.countAfresh(tx, scope) : tally.follow(tx, scope, changed);
  if (!r) return r;
  tally.counted = true;
  tally.seq = last;
  return {};
}

base::Result<Facets> FacetTallies::read(const base::Context& ctx, db::Pool& pool, int64_t libraryID,
                                        std::string_view libraryType, std::string_view principalID) {
  auto t = tally(libraryID, libraryType, true);
  std::lock_guard lock(t->mu);
  // One snapshot for the log and the facts read after it.
  auto tx = pool.begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = bringUp(*t, *tx, libraryID, libraryType); !r) return base::Fail(r.error());
  CatalogueFacets counted = t->answer();
  auto unplayed = t->unplayed(*tx, principalID, libraryType == "show", counted);
  if (!unplayed) return base::Fail(unplayed.error());
  counted.facets.Unplayed = *unplayed;
  return std::move(counted.facets);
}

base::Result<std::optional<LibraryCounts>> FacetTallies::counts(const base::Context& ctx, db::Pool& pool,
                                                                int64_t libraryID, std::string_view libraryType) {
  auto t = tally(libraryID, libraryType, false);
  if (!t) return std::optional<LibraryCounts>{};
  std::lock_guard lock(t->mu);
  auto tx = pool.begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = bringUp(*t, *tx, libraryID, libraryType); !r) return base::Fail(r.error());
  LibraryCounts out;
  for (std::size_t f = 0; f < t->facts.size(); ++f) {
    if (t->facts[f].first == kItem) out.items = t->counts[f];
    if (t->facts[f].first == kUnmatched) out.unmatched = t->counts[f];
  }
  return out;
}

base::Result<std::optional<int64_t>> FacetTallies::count(const base::Context& ctx, db::Pool& pool, int64_t libraryID,
                                                         const ItemFilter& filter) {
  if (!Tally::countable(filter)) return std::optional<int64_t>{};
  auto t = tally(libraryID, filter.LibraryType, false);
  if (!t) return std::optional<int64_t>{};
  std::lock_guard lock(t->mu);
  auto tx = pool.begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = bringUp(*t, *tx, libraryID, filter.LibraryType); !r) return base::Fail(r.error());
  return t->count(filter);
}

}  // namespace orvo::store
