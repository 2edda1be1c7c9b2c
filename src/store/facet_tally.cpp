#include "store/facet_tally.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/browse_filter.h"
#include "store/derived_cache.h"
#include "store/item_query.h"

namespace orvo::store {

namespace {

// What a fact of an item says; the numbers are the statements' second column.
enum Kind : int {
  kItem = 0,
  kUnmatched,
  kEpisode,  // a live episode of a show, by id: kept apart from the facts
  kGenre,
  kYear,
  kContentRating,
  kStudio,
  kResolution,
  kVideoRange,
  kAudio,
  kSubtitle,
  kLetter,  // the letter bucket of the sort title: "#", "a" to "z" or "~"
  kKinds
};

// Changed items read again one by one up to this many; more are counted afresh.
constexpr std::size_t kMaxFollowed = 2000;
// Episodes gained or lost by one show that are edited into the episode order one by one; more
// make it again.
constexpr std::size_t kMaxEpisodeEdits = 64;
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
  // Byte-wise, as the letter index buckets sort titles.
  out.push_back(
      {"SELECT i.id, 11, CASE WHEN i.sort_title < 'a' THEN '#' WHEN i.sort_title >= '{' THEN '~'"
       " ELSE substr(i.sort_title, 1, 1) END FROM items i",
       ""});
  // A show's live episodes (as showEpisodesSQL), which a user's unplayed figure is made from.
  if (show)
    out.push_back(
        {"SELECT i.id, 2, e.id FROM items i CROSS JOIN items se ON se.parent_id = i.id"
         " CROSS JOIN items e ON e.parent_id = se.id",
         " AND e.deleted_at IS NULL AND e.metadata_type = 'episode'"});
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
  // What one counted item carries: its facts, sorted, and (a show) its live episodes.
  struct Carried {
    std::vector<uint32_t> facts;
    std::vector<int64_t> episodes;
  };

  std::mutex mu;
  bool counted = false;
  int64_t seq = 0;  // the browse log's position the counts reflect
  std::vector<Source> sources;
  // Facts: a kind and a value, numbered as first seen, with the number of items carrying each.
  std::unordered_map<std::string, uint32_t> factIDs;
  std::vector<std::pair<int, std::string>> facts;
  std::vector<int64_t> counts;
  std::unordered_map<int64_t, Carried> items;
  int64_t withEpisodes = 0;  // the counted shows that have a live episode
  // The counted items, and the live episodes with their shows, in ascending id, which a user's
  // watched rows (read in the same order) are walked along; made again after the items change.
  std::vector<int64_t> itemOrder;
  std::vector<std::pair<int64_t, int64_t>> episodeOrder;
  bool ordersStale = true;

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

  // Sets what an item carries, moving the counts from its old facts to its new ones.
  void setItem(int64_t id, Carried now) {
    std::sort(now.facts.begin(), now.facts.end());
    now.facts.erase(std::unique(now.facts.begin(), now.facts.end()), now.facts.end());
    std::sort(now.episodes.begin(), now.episodes.end());
    const bool present = !now.facts.empty() || !now.episodes.empty();
    auto it = items.find(id);
    const bool was = it != items.end();
    editOrders(id, was, was ? it->second.episodes : std::vector<int64_t>{}, present, now.episodes);
    if (was) {
      for (uint32_t f : it->second.facts) --counts[f];
      withEpisodes -= it->second.episodes.empty() ? 0 : 1;
      items.erase(it);
    }
    for (uint32_t f : now.facts) ++counts[f];
    withEpisodes += now.episodes.empty() ? 0 : 1;
    if (present) items.emplace(id, std::move(now));
  }

  // Moves the orders from what an item carried to what it carries now (both episode lists
  // sorted); a change of many episodes leaves them to be made again instead.
  void editOrders(int64_t id, bool was, const std::vector<int64_t>& before, bool present,
                  const std::vector<int64_t>& after) {
    if (ordersStale) return;
    if (was != present) {
      auto at = std::lower_bound(itemOrder.begin(), itemOrder.end(), id);
      if (present) itemOrder.insert(at, id);
      else if (at != itemOrder.end() && *at == id) itemOrder.erase(at);
    }
    std::vector<int64_t> gone, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    if (gone.size() + added.size() > kMaxEpisodeEdits) {
      ordersStale = true;
      return;
    }
    for (int64_t e : gone) {
      auto at = std::lower_bound(episodeOrder.begin(), episodeOrder.end(), std::pair{e, id});
      if (at != episodeOrder.end() && *at == std::pair{e, id}) episodeOrder.erase(at);
    }
    for (int64_t e : added)
      episodeOrder.insert(std::lower_bound(episodeOrder.begin(), episodeOrder.end(), std::pair{e, id}), {e, id});
  }

  void makeOrders() {
    if (!ordersStale) return;
    itemOrder.clear();
    episodeOrder.clear();
    for (const auto& [id, carried] : items) {
      itemOrder.push_back(id);
      for (int64_t e : carried.episodes) episodeOrder.emplace_back(e, id);
    }
    std::sort(itemOrder.begin(), itemOrder.end());
    std::sort(episodeOrder.begin(), episodeOrder.end());
    ordersStale = false;
  }

  // Reads what the scope's items, or the listed ones among them, carry into into.
  base::Result<void> readFacts(db::Conn& conn, const SqlPart& scope, const std::vector<int64_t>* ids,
                               std::unordered_map<int64_t, Carried>& into) {
    for (const auto& src : sources) {
      std::string sql = src.select + " WHERE" + scope.text + src.condition;
      db::Values values = scope.values;
      if (ids) {
        sql += " AND i.id IN (" + marks(ids->size()) + ")";
        for (int64_t id : *ids) values.emplace_back(id);
      }
      auto st = conn.Prepare(sql);
      if (!st) return base::Fail(st.error());
      st->BindAll(values);
      auto r = st->Each([&](const db::Row& row) {
        Carried& c = into[row.Int64(0)];
        const int kind = static_cast<int>(row.Int64(1));
        if (kind == kEpisode) c.episodes.push_back(row.Int64(2));
        else c.facts.push_back(fact(kind, row.Text(2)));
      });
      if (!r) return base::Fail(r.error());
    }
    return {};
  }

  base::Result<void> countAfresh(db::Conn& conn, const SqlPart& scope) {
    factIDs.clear();
    facts.clear();
    counts.clear();
    items.clear();
    withEpisodes = 0;
    ordersStale = true;
    std::unordered_map<int64_t, Carried> read;
    if (auto r = readFacts(conn, scope, nullptr, read); !r) return r;
    for (auto& [id, carried] : read) setItem(id, std::move(carried));
    return {};
  }

  base::Result<void> follow(db::Conn& conn, const SqlPart& scope, const std::vector<int64_t>& changed) {
    for (std::size_t k = 0; k < changed.size(); k += kIdsPerRead) {
      std::vector<int64_t> ids(
          changed.begin() + static_cast<std::ptrdiff_t>(k),
          changed.begin() + static_cast<std::ptrdiff_t>(std::min(changed.size(), k + kIdsPerRead)));
      std::unordered_map<int64_t, Carried> read;
      if (auto r = readFacts(conn, scope, &ids, read); !r) return r;
      for (int64_t id : ids) {
        auto it = read.find(id);
        setItem(id, it == read.end() ? Carried{} : std::move(it->second));
      }
    }
    return {};
  }

  // The counted items (or, in a show library, the shows with live episodes) that the principal
  // has not watched: made from the principal's watched rows, walked in id order along the
  // counted items or episodes, so the cost follows what one user watched, not the size of the
  // library, and touches little memory.
  base::Result<int64_t> unplayed(db::Conn& conn, std::string_view principalID, bool show) {
    makeOrders();
    auto st = conn.Query("SELECT item_id FROM user_item_state WHERE principal_id = ? AND watched = 1 ORDER BY item_id",
                         principalID);
    if (!st) return base::Fail(st.error());
    int64_t watched = 0;
    std::unordered_map<int64_t, std::size_t> watchedOf;  // by show
    auto item = itemOrder.begin();
    auto episode = episodeOrder.begin();
    auto r = st->Each([&](const db::Row& row) {
      const int64_t id = row.Int64(0);
      if (!show) {
        item = std::lower_bound(item, itemOrder.end(), id);
        watched += item != itemOrder.end() && *item == id ? 1 : 0;
        return;
      }
      episode = std::lower_bound(episode, episodeOrder.end(), std::pair{id, std::numeric_limits<int64_t>::min()});
      if (episode != episodeOrder.end() && episode->first == id) ++watchedOf[episode->second];
    });
    if (!r) return base::Fail(r.error());
    if (!show) return static_cast<int64_t>(items.size()) - watched;
    int64_t allWatched = 0;
    for (const auto& [showID, n] : watchedOf) allWatched += items.at(showID).episodes.size() == n ? 1 : 0;
    return withEpisodes - allWatched;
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
    // One value asked for (a genre, a year, a language) is the count of its fact, and the match
    // state alone is the count of unmatched items or the rest: no walk of the items.
    if (dims.size() == 1 && !f.Matched && std::count(dims[0].begin(), dims[0].end(), 1) == 1)
      return counts[static_cast<std::size_t>(std::find(dims[0].begin(), dims[0].end(), 1) - dims[0].begin())];
    if (dims.size() == 1 && f.Matched) {
      int64_t unmatched = 0;
      for (std::size_t k = 0; k < facts.size(); ++k) unmatched += dims[0][k] ? counts[k] : 0;
      return *f.Matched ? static_cast<int64_t>(items.size()) - unmatched : unmatched;
    }
    int64_t n = 0;
    for (const auto& [id, carried] : items) {
      bool pass = true;
      for (std::size_t d = 0; d < dims.size() && pass; ++d) {
        bool any = false;
        for (uint32_t x : carried.facts) any = any || dims[d][x];
        // The match state's dimension holds the unmatched fact: matched items lack it.
        if (f.Matched && d + 1 == dims.size()) any = *f.Matched ? !any : any;
        pass = any;
      }
      n += pass ? 1 : 0;
    }
    return n;
  }

  // The facets as the catalogue alone gives them (Unplayed is left 0: it depends on a user).
  Facets answer() const {
    Facets out;
    std::array<std::vector<FacetValue>, kKinds> byKind;
    for (std::size_t f = 0; f < facts.size(); ++f) {
      if (counts[f] <= 0) continue;
      const auto& [kind, value] = facts[f];
      if (kind == kUnmatched) out.Unmatched = counts[f];
      else if (kind != kItem && !value.empty()) byKind[kind].push_back({value, counts[f]});
    }
    auto& f = out;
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
  auto bounds = browseLogBounds(tx);
  if (!bounds) return base::Fail(bounds.error());
  const auto [first, last] = *bounds;
  if (tally.counted && last == tally.seq) return {};
  ItemFilter scopeFilter;
  scopeFilter.LibraryType = std::string(libraryType);
  const SqlPart scope = browseWhere(libraryID, std::nullopt, &scopeFilter, "");
  bool afresh = !tally.counted || first > tally.seq + 1;
  std::vector<int64_t> changed;
  if (!afresh) {
    auto st = tx.Query("SELECT DISTINCT item_id FROM browse_changes WHERE seq > ?", tally.seq);
    if (!st) return base::Fail(st.error());
    auto r = st->Each([&](const db::Row& row) { changed.push_back(row.Int64(0)); });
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

base::Result<Facets> FacetTallies::Read(const base::Context& ctx, db::Pool& pool, int64_t libraryID,
                                        std::string_view libraryType, std::string_view principalID) {
  auto t = tally(libraryID, libraryType, true);
  std::lock_guard lock(t->mu);
  // One snapshot for the log and the facts read after it.
  auto tx = pool.begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = bringUp(*t, *tx, libraryID, libraryType); !r) return base::Fail(r.error());
  Facets out = t->answer();
  auto unplayed = t->unplayed(*tx, principalID, libraryType == "show");
  if (!unplayed) return base::Fail(unplayed.error());
  out.Unplayed = *unplayed;
  return out;
}

base::Result<void> FacetTallies::Prepare(const base::Context& ctx, db::Pool& pool, int64_t libraryID,
                                         std::string_view libraryType) {
  auto t = tally(libraryID, libraryType, true);
  std::lock_guard lock(t->mu);
  auto tx = pool.begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = bringUp(*t, *tx, libraryID, libraryType); !r) return r;
  // The orders a user's unplayed figure walks, which the first read would otherwise make.
  t->makeOrders();
  return {};
}

base::Result<std::optional<LibraryCounts>> FacetTallies::Counts(const base::Context& ctx, db::Pool& pool,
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

base::Result<std::optional<std::map<std::string, int64_t, std::less<>>>> FacetTallies::Letters(const base::Context& ctx,
                                                                                               db::Pool& pool,
                                                                                               int64_t libraryID) {
  using Buckets = std::map<std::string, int64_t, std::less<>>;
  std::shared_ptr<Tally> t;
  std::string type;
  {
    std::lock_guard lock(mu_);
    const std::string prefix = std::to_string(libraryID) + "\x1f";
    auto it = tallies_.lower_bound(prefix);
    if (it == tallies_.end() || !it->first.starts_with(prefix)) return std::optional<Buckets>{};
    t = it->second;
    type = it->first.substr(prefix.size());
  }
  std::lock_guard lock(t->mu);
  auto tx = pool.begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = bringUp(*t, *tx, libraryID, type); !r) return base::Fail(r.error());
  Buckets out;
  for (std::size_t f = 0; f < t->facts.size(); ++f)
    if (t->facts[f].first == kLetter && t->counts[f] > 0) out[t->facts[f].second] = t->counts[f];
  return std::optional<Buckets>(std::move(out));
}

base::Result<std::optional<int64_t>> FacetTallies::Count(const base::Context& ctx, db::Pool& pool, int64_t libraryID,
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
