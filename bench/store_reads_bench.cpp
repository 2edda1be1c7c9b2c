// Catalogue reads on the seeded catalogue (51,200 items, or $ORVO_BENCH_ITEMS): one browse page of 50 items with media
// trees, a title search, the letter index and the home hubs, each on one thread; and the reads of
// whole-library answers (facets, letters, totals, random order, library counts, search, hubs) as
// the first read after each kind of write; the first page of every browse sort in both libraries
// for a user with state rows, one without and after a user-state write; the first facets after a
// start; deep pages after a user's scrobble and the random order with a new seed per request,
// each against its reference. The ...VsBare rows time the same reads alternated with their bare statements, so that a
// loaded machine weighs on both alike. $ORVO_BENCH_DIR holds the seeded files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/browse_filter.h"
#include "store/facets.h"
#include "store/item_query.h"
#include "store/item_rows.h"
#include "store/library.h"
#include "store/title_rank.h"
#include "store_seed.h"

namespace orvo::benchseed {
namespace {

// The seeded files, opened once for every benchmark of this binary.
db::Databases dbs;
// For the item reads that read every tree afresh.
store::ItemTrees keepNothing(0);
store::Store* seeded(benchmark::State& state) {
  static std::unique_ptr<store::Store> st;
  if (!st) {
    auto opened = OpenSeededCatalogue();
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return nullptr;
    }
    // Files seeded before the read indexes joined the schema stay at the same version and
    // would measure the old plans.
    bool indexed = false;
    if (auto q = opened->catalogue->Query(base::Context(), "SELECT 1 FROM sqlite_master WHERE name = ?",
                                          "idx_items_lib_top_sort")) {
      auto one = q->One([](const db::Row&) {});
      indexed = one && *one;
    }
    if (!indexed) {
      state.SkipWithError("the seeded catalogue lacks the read indexes: remove its files to seed it again");
      return nullptr;
    }
    dbs = *opened;
    st = std::make_unique<store::Store>(dbs.catalogue, dbs.stats);
  }
  return st.get();
}

// The percentile q (0..1) of the samples, in milliseconds.
double percentileMs(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))];
}

// A committed catalogue write, as a scan or a played minute makes, after which nothing kept
// from earlier reads may answer.
base::Result<void> commitWrite(const base::Context& ctx, store::Store& st) {
  static int64_t n = 0;
  return st.SetCloudState(ctx, "bench:write", std::to_string(++n));
}

// Times each call of read; one untimed call first, so caches and warm pages are the steady
// state a screen sees. Reports p50 and p99 of the calls beside the mean. before runs untimed
// ahead of each call.
template <class F, class B = base::Result<void> (*)(const base::Context&, store::Store&)>
void run(
    benchmark::State& state, F&& read,
    B before = [](const base::Context&, store::Store&) -> base::Result<void> { return {}; }) {
  store::Store* st = seeded(state);
  if (!st) return;
  base::Context ctx;
  if (auto r = read(ctx, *st); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  std::size_t items = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto b = before(ctx, *st); !b) {
      state.SkipWithError(b.error().Message().c_str());
      return;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = read(ctx, *st);
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    items = r->size();
    benchmark::DoNotOptimize(*r);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["p50_ms"] = percentileMs(samples, 0.50);
  state.counters["p99_ms"] = percentileMs(samples, 0.99);
}

// One page of 50 films with media trees, genres and ratings (BM_BrowsePage), and the choice of
// its ids alone (BM_BrowsePageIDs): the first page, and one deep in the library (offset 10,000).
struct PageRow {
  const char* name;
  const char* key;
  bool desc;
  int64_t offset;
};
constexpr PageRow pageRows[] = {
    {"title_first", "title", false, 0},
    {"title_deep", "title", false, 10000},
    {"added_first", "added", true, 0},
    {"added_deep", "added", true, 10000},
    {"year_first", "year", true, 0},
    {"year_asc_first", "year", false, 0},
    {"year_deep", "year", true, 10000},
    {"rating_first", "rating", true, 0},
    {"rating_asc_first", "rating", false, 0},
    {"rating_deep", "rating", true, 10000},
    {"released_first", "released", true, 0},
    {"released_asc_first", "released", false, 0},
    {"content_rating_first", "contentRating", false, 0},
    {"content_rating_desc_first", "contentRating", true, 0},
    {"duration_first", "duration", true, 0},
    {"duration_asc_first", "duration", false, 0},
    {"duration_deep", "duration", true, 10000},
    {"bitrate_first", "bitrate", true, 0},
    {"resolution_first", "resolution", true, 0},
    {"played_first", "played", true, 0},
    {"play_count_first", "playCount", true, 0},
    {"play_count_deep", "playCount", true, 10000},
    {"user_rating_first", "userRating", true, 0},
    {"random_first", "random", false, 0},
    {"random_deep", "random", false, 10000},
};

const int browsePages = [] {
  for (const auto& page : pageRows)
    for (const bool idsOnly : {false, true})
      benchmark::RegisterBenchmark((std::string(idsOnly ? "BM_BrowsePageIDs/" : "BM_BrowsePage/") + page.name).c_str(),
                                   [&page, idsOnly](benchmark::State& state) {
                                     store::ItemFilter filter;
                                     filter.LibraryType = "movie";
                                     const store::ItemOrder order{page.key, page.desc, 7};
                                     if (idsOnly)
                                       run(state, [&](const base::Context& ctx, store::Store& st) {
                                         return st.LibraryPageIDs(ctx, seedPrincipal, filmLibraryID, std::nullopt,
                                                                  &filter, order, page.offset, 50);
                                       });
                                     else
                                       run(state, [&](const base::Context& ctx, store::Store& st) {
                                         return st.ListLibraryItems(ctx, seedPrincipal, filmLibraryID, std::nullopt,
                                                                    &filter, order, page.offset, 50);
                                       });
                                   })
          ->Unit(benchmark::kMillisecond);
  return 0;
}();

// The first page of the show library (shows among their seasons and episodes), by title and by
// the keys that come from the shows' episodes.
void BM_BrowseShows(benchmark::State& state, const char* key) {
  store::ItemFilter filter;
  filter.LibraryType = "show";
  store::ItemOrder order{key, true, 0};
  run(state, [&](const base::Context& ctx, store::Store& st) {
    return st.ListLibraryItems(ctx, seedPrincipal, showLibraryID, std::nullopt, &filter, order, 0, 50);
  });
}
BENCHMARK_CAPTURE(BM_BrowseShows, title, "title")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowseShows, duration, "duration")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowseShows, last_episode_added, "lastEpisodeAdded")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowseShows, played, "played")->Unit(benchmark::kMillisecond);

// The item read that every page, search and hub shares, without the choice of ids: 50 films or
// episodes (the first by sort title, spread over the library) with state, media trees, genres
// and ratings, the trees kept from the read before or (cold) all read afresh. The ids are chosen
// once: the choice reads the whole table.
void BM_ItemRead(benchmark::State& state, const char* type, bool kept) {
  static store::ItemTrees trees(1024);
  static std::map<std::string, std::vector<int64_t>> chosen;
  if (!seeded(state)) return;
  std::vector<int64_t>& ids = chosen[type];
  if (ids.empty()) {
    auto st = dbs.catalogue->Query(
        base::Context(),
        "SELECT id FROM items WHERE metadata_type = ? AND deleted_at IS NULL ORDER BY sort_title, id LIMIT 50", type);
    auto r = st ? st->Each([&](const db::Row& row) { ids.push_back(row.Int64(0)); }) : base::Fail(st.error());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  run(state, [&](const base::Context& ctx, store::Store&) {
    return store::readItemsInOrder(ctx, {*dbs.catalogue, kept ? trees : keepNothing}, seedPrincipal, ids);
  });
}
BENCHMARK_CAPTURE(BM_ItemRead, films, "movie", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ItemRead, episodes, "episode", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ItemRead, films_cold, "movie", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ItemRead, episodes_cold, "episode", false)->Unit(benchmark::kMillisecond);

// A title search of one word prefix, 50 results with media trees.
void BM_TitleSearch(benchmark::State& state, const char* query) {
  run(state, [&](const base::Context& ctx, store::Store& st) {
    return st.SearchItems(ctx, seedPrincipal, query, std::nullopt, 50);
  });
}
BENCHMARK_CAPTURE(BM_TitleSearch, one_word, "harb")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TitleSearch, two_words, "golden riv")->Unit(benchmark::kMillisecond);

// A committed rename of one film (back and forth), as a scan or a metadata match makes, after
// which every search ranks afresh.
base::Result<void> commitTitleWrite(const base::Context& ctx, store::Store&) {
  static int64_t n = 0;
  auto r =
      dbs.catalogue->Exec(ctx, "UPDATE items SET title = ? WHERE id = 1", ++n % 2 ? "Glass Papers" : "Glass Paper");
  if (!r) return base::Fail(r.error());
  return {};
}

// The first search after a committed write: after a write elsewhere (a played minute) the best
// matches kept from before still answer; after a title write they are ranked afresh.
void BM_TitleSearchAfterWrite(benchmark::State& state, base::Result<void> (*write)(const base::Context&, store::Store&),
                              const char* query) {
  run(
      state,
      [&](const base::Context& ctx, store::Store& st) {
        return st.SearchItems(ctx, seedPrincipal, query, std::nullopt, 50);
      },
      write);
}
BENCHMARK_CAPTURE(BM_TitleSearchAfterWrite, one_word, commitWrite, "harb")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TitleSearchAfterWrite, two_words, commitWrite, "golden riv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TitleSearchAfterWrite, title_write_one_word, commitTitleWrite, "harb")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TitleSearchAfterWrite, title_write_two_words, commitTitleWrite, "golden riv")
    ->Unit(benchmark::kMillisecond);

// A search ranked afresh, as the first search of its words and after many writes are: the
// statements of the ranking (each phrase's matches among every title, the live top-level
// matches' shapes, the index's totals) on the store's own connections, without the items.
void BM_TitleSearchBare(benchmark::State& state, const char* query) {
  run(state, [&](const base::Context& ctx, store::Store&) -> base::Result<std::vector<int64_t>> {
    auto tx = dbs.catalogue->begin(ctx);
    if (!tx) return base::Fail(tx.error());
    store::TitleRankings fresh(1);
    return fresh.Best(*tx, store::FtsMatchExpression(query), std::nullopt, 50);
  });
}
BENCHMARK_CAPTURE(BM_TitleSearchBare, one_word, "harb")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TitleSearchBare, two_words, "golden riv")->Unit(benchmark::kMillisecond);

// For scale: bm25 over the index of every title, episodes included, keeping the live top-level
// matches (the same answer).
void BM_TitleSearchBareEveryTitle(benchmark::State& state, const char* query) {
  run(state, [&](const base::Context& ctx, store::Store&) -> base::Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    auto q = dbs.catalogue->Query(ctx,
                                  "SELECT i.id FROM items_fts f JOIN items i ON i.id = f.rowid WHERE items_fts MATCH ?"
                                  " AND i.deleted_at IS NULL AND i.parent_id IS NULL ORDER BY bm25(items_fts) LIMIT 50",
                                  store::FtsMatchExpression(query));
    if (!q) return base::Fail(q.error());
    if (auto r = q->Each([&](const db::Row& row) { ids.push_back(row.Int64(0)); }); !r) return base::Fail(r.error());
    return ids;
  });
}
BENCHMARK_CAPTURE(BM_TitleSearchBareEveryTitle, one_word, "harb")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TitleSearchBareEveryTitle, two_words, "golden riv")->Unit(benchmark::kMillisecond);

// The 28 letter buckets of the film library without a filter.
void BM_LetterIndex(benchmark::State& state) {
  run(state, [&](const base::Context& ctx, store::Store& st) {
    return st.LetterBuckets(ctx, filmLibraryID, std::nullopt, seedPrincipal, nullptr);
  });
}
BENCHMARK(BM_LetterIndex)->Unit(benchmark::kMillisecond);

// The home screen: continue watching over all libraries (20 cards, the last 30 days) and
// recently added of each library (20 each).
constexpr int64_t seedNow = 1765700000000;
void BM_ContinueWatching(benchmark::State& state) {
  run(state, [&](const base::Context& ctx, store::Store& st) {
    return st.ContinueWatching(ctx, seedPrincipal, std::nullopt, seedNow - 30LL * 86400000, 20);
  });
}
BENCHMARK(BM_ContinueWatching)->Unit(benchmark::kMillisecond);

void BM_RecentlyAdded(benchmark::State& state, int64_t library) {
  run(state, [&](const base::Context& ctx, store::Store& st) {
    return st.HubItems(ctx, seedPrincipal, "recently-added", std::vector<int64_t>{library}, 20);
  });
}
BENCHMARK_CAPTURE(BM_RecentlyAdded, films, filmLibraryID)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecentlyAdded, shows, showLibraryID)->Unit(benchmark::kMillisecond);

void BM_HomeHubs(benchmark::State& state) {
  run(state, [&](const base::Context& ctx, store::Store& st) -> base::Result<std::vector<store::ItemRow>> {
    auto cw = st.ContinueWatching(ctx, seedPrincipal, std::nullopt, seedNow - 30LL * 86400000, 20);
    if (!cw) return base::Fail(cw.error());
    std::vector<store::ItemRow> all;
    for (auto& c : *cw) all.push_back(std::move(c.Item));
    for (int64_t library : {filmLibraryID, showLibraryID}) {
      auto hub = st.HubItems(ctx, seedPrincipal, "recently-added", std::vector<int64_t>{library}, 20);
      if (!hub) return base::Fail(hub.error());
      for (auto& it : *hub) all.push_back(std::move(it));
    }
    return all;
  });
}
BENCHMARK(BM_HomeHubs)->Unit(benchmark::kMillisecond);

// The library list with each library's item and unmatched counts, beside the counting it keeps
// between writes done afresh.
void BM_LibraryList(benchmark::State& state) {
  run(state, [&](const base::Context& ctx, store::Store& st) { return st.Libraries(ctx); });
}
BENCHMARK(BM_LibraryList)->Unit(benchmark::kMillisecond);

void BM_LibraryCountsUncached(benchmark::State& state) {
  run(state, [&](const base::Context& ctx, store::Store&) -> base::Result<std::vector<int64_t>> {
    std::vector<int64_t> counts;
    for (int64_t library : {filmLibraryID, showLibraryID}) {
      auto q = dbs.catalogue->Query(
          ctx,
          "SELECT (SELECT COUNT(*) FROM items i WHERE i.library_id = ?1 AND i.deleted_at IS NULL"
          " AND i.parent_id IS NULL), (SELECT COUNT(*) FROM items i WHERE i.library_id = ?1 AND i.deleted_at IS NULL"
          " AND i.parent_id IS NULL AND NOT EXISTS (SELECT 1 FROM item_metadata_state m WHERE m.item_id = i.id))",
          library);
      if (!q) return base::Fail(q.error());
      auto one = q->One([&](const db::Row& r) { counts.insert(counts.end(), {r.Int64(0), r.Int64(1)}); });
      if (!one) return base::Fail(one.error());
    }
    return counts;
  });
}
BENCHMARK(BM_LibraryCountsUncached)->Unit(benchmark::kMillisecond);

// The facets beside the grid.
void BM_Facets(benchmark::State& state) {
  run(state, [&](const base::Context& ctx, store::Store& st) -> base::Result<std::vector<store::FacetValue>> {
    auto f = st.LibraryFacets(ctx, filmLibraryID, "movie", std::nullopt, seedPrincipal);
    if (!f) return base::Fail(f.error());
    return f->Genres;
  });
}
BENCHMARK(BM_Facets)->Unit(benchmark::kMillisecond);

// The reads that whole-library answers serve, each as the first read after one write of each
// kind: nothing (kept), a user's state (watched flag), a preference, and a catalogue write
// that changes one film (its year and its audio language, as a rescan of an edited file does).
using Read = base::Result<std::vector<int64_t>> (*)(const base::Context&, store::Store&);
using Write = base::Result<void> (*)(const base::Context&, store::Store&);

base::Result<void> writeNothing(const base::Context&, store::Store&) { return {}; }

base::Result<void> writeUserState(const base::Context& ctx, store::Store& st) {
  static bool watched = false;
  watched = !watched;
  return st.SetWatched(ctx, seedPrincipal, 2, watched);
}

base::Result<void> writePreference(const base::Context& ctx, store::Store& st) {
  static int64_t n = 0;
  return st.SetCloudState(ctx, "pref:benchWrite", std::to_string(++n));
}

base::Result<void> writeItem(const base::Context& ctx, store::Store&) {
  static int64_t n = 0;
  ++n;
  auto tx = dbs.catalogue->begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = tx->Exec("UPDATE items SET year = ? WHERE id = 3", 1990 + n % 2); !r) return base::Fail(r.error());
  if (auto r = tx->Exec("UPDATE streams SET language = ? WHERE type = 'audio' AND part_id IN (SELECT p.id FROM parts p"
                        " JOIN media m ON m.id = p.media_id WHERE m.item_id = 3)",
                        n % 2 ? "ger" : "eng");
      !r)
    return base::Fail(r.error());
  return tx->Commit();
}

base::Result<std::vector<int64_t>> readFacets(const base::Context& ctx, store::Store& st) {
  auto f = st.LibraryFacets(ctx, filmLibraryID, "movie", std::nullopt, seedPrincipal);
  if (!f) return base::Fail(f.error());
  return std::vector<int64_t>{f->Unplayed, f->Unmatched, static_cast<int64_t>(f->Genres.size())};
}

base::Result<std::vector<int64_t>> readShowFacets(const base::Context& ctx, store::Store& st) {
  auto f = st.LibraryFacets(ctx, showLibraryID, "show", std::nullopt, seedPrincipal);
  if (!f) return base::Fail(f.error());
  return std::vector<int64_t>{f->Unplayed, f->Unmatched, static_cast<int64_t>(f->Genres.size())};
}

base::Result<std::vector<int64_t>> readLetters(const base::Context& ctx, store::Store& st) {
  auto l = st.LetterBuckets(ctx, filmLibraryID, std::nullopt, seedPrincipal, nullptr);
  if (!l) return base::Fail(l.error());
  std::vector<int64_t> out;
  for (const auto& b : *l) out.push_back(b.Count);
  return out;
}

base::Result<std::vector<int64_t>> readTotal(const base::Context& ctx, store::Store& st) {
  store::ItemFilter filter;
  filter.LibraryType = "movie";
  filter.Genres = {"Drama"};
  auto n = st.CountLibraryItems(ctx, filmLibraryID, std::nullopt, seedPrincipal, &filter);
  if (!n) return base::Fail(n.error());
  return std::vector<int64_t>{*n};
}

base::Result<std::vector<int64_t>> readRandom(const base::Context& ctx, store::Store& st) {
  store::ItemFilter filter;
  filter.LibraryType = "movie";
  auto page =
      st.ListLibraryItems(ctx, seedPrincipal, filmLibraryID, std::nullopt, &filter, {"random", false, 7}, 0, 50);
  if (!page) return base::Fail(page.error());
  std::vector<int64_t> out;
  for (const auto& it : *page) out.push_back(it.ID);
  return out;
}

base::Result<std::vector<int64_t>> readLibraries(const base::Context& ctx, store::Store& st) {
  auto libs = st.Libraries(ctx);
  if (!libs) return base::Fail(libs.error());
  std::vector<int64_t> out;
  for (const auto& l : *libs) out.push_back(l.ItemCount);
  return out;
}

base::Result<std::vector<int64_t>> readSearch(const base::Context& ctx, store::Store& st) {
  auto rows = st.SearchItems(ctx, seedPrincipal, "harb", std::nullopt, 50);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> out;
  for (const auto& it : *rows) out.push_back(it.ID);
  return out;
}

base::Result<std::vector<int64_t>> readHubs(const base::Context& ctx, store::Store& st) {
  std::vector<int64_t> out;
  for (int64_t library : {filmLibraryID, showLibraryID}) {
    auto hub = st.HubItems(ctx, seedPrincipal, "recently-added", std::vector<int64_t>{library}, 20);
    if (!hub) return base::Fail(hub.error());
    for (const auto& it : *hub) out.push_back(it.ID);
  }
  return out;
}

const int readsAfterWrites = [] {
  const std::pair<const char*, Read> reads[] = {{"facets_films", readFacets}, {"facets_shows", readShowFacets},
                                                {"letters", readLetters},     {"browse_total", readTotal},
                                                {"random_order", readRandom}, {"libraries", readLibraries},
                                                {"search", readSearch},       {"recently_added", readHubs}};
  const std::pair<const char*, Write> writes[] = {{"kept", writeNothing},
                                                  {"after_user_state", writeUserState},
                                                  {"after_preference", writePreference},
                                                  {"after_item", writeItem}};
  for (const auto& [readName, read] : reads)
    for (const auto& [writeName, write] : writes)
      benchmark::RegisterBenchmark((std::string("BM_ReadAfterWrite/") + readName + "/" + writeName).c_str(),
                                   [read, write](benchmark::State& state) { run(state, read, write); })
          ->Unit(benchmark::kMillisecond);
  return 0;
}();

// --- Every browse sort, first page ---

// A principal without a single state row.
constexpr const char* guestPrincipal = "bench-guest";

// The seeded principal's state changed on one film and one episode (watched flag, view count,
// time viewed, rating), as a player's report and a rating make: the sorts on user state must
// stay within the goal after it.
base::Result<void> writeViewerState(const base::Context& ctx, store::Store& st) {
  static int64_t episode = 0;
  static int64_t n = 0;
  if (!episode) {
    auto q = dbs.catalogue->Query(ctx, "SELECT min(id) FROM items WHERE metadata_type = 'episode'");
    if (!q) return base::Fail(q.error());
    if (auto r = q->One([&](const db::Row& row) { episode = row.Int64(0); }); !r) return base::Fail(r.error());
  }
  const bool watched = ++n % 2 == 1;
  for (int64_t item : {int64_t(5), episode}) {
    if (auto r = st.SetWatched(ctx, seedPrincipal, item, watched); !r) return r;
    if (auto r = st.SetRating(ctx, seedPrincipal, item, double(n % 10)); !r) return r;
  }
  return {};
}

struct Browsed {
  const char* name;
  int64_t library;
  const char* type;
};
constexpr Browsed browsedLibraries[] = {{"films", filmLibraryID, "movie"}, {"shows", showLibraryID, "show"}};
// The seeded principal, with state rows on about one item in twenty, and one without any.
constexpr std::pair<const char*, const char*> viewers[] = {{"with_state", seedPrincipal},
                                                           {"without_state", guestPrincipal}};

// The first page of 50 in the key's default direction.
base::Result<std::vector<store::ItemRow>> firstPage(const base::Context& ctx, store::Store& st, const Browsed& lib,
                                                    const store::SortKey& key, const char* principal) {
  store::ItemFilter filter;
  filter.LibraryType = lib.type;
  return st.ListLibraryItems(ctx, principal, lib.library, std::nullopt, &filter,
                             {std::string(key.Key), key.DefaultDesc, 7}, 0, 50);
}

// The ids of that page, chosen as the store chooses them, without reading the items.
base::Result<std::vector<int64_t>> firstPageIDs(const base::Context& ctx, store::Store& st, const Browsed& lib,
                                                const store::SortKey& key, const char* principal) {
  store::ItemFilter filter;
  filter.LibraryType = lib.type;
  return st.LibraryPageIDs(ctx, principal, lib.library, std::nullopt, &filter,
                           {std::string(key.Key), key.DefaultDesc, 7}, 0, 50);
}

// The same page by the builder's one statement run directly: every top-level item of the library
// ordered by orderSQL's terms (the shuffle key written in SQL), then the same item reads, with
// nothing kept from one read to the next.
base::Result<std::vector<store::ItemRow>> barePage(const base::Context& ctx, const Browsed& lib,
                                                   const store::SortKey& key, const char* principal) {
  store::ItemFilter filter;
  filter.LibraryType = lib.type;
  const auto where = store::browseWhere(lib.library, std::nullopt, &filter, principal);
  db::Values values{std::string(principal)};
  store::appendValues(values, where.values);
  std::string order;
  if (key.Key == "random") {
    order =
        "((((((i.id + ?) % 4294967296) * 1103515245 % 4294967296) >> 16) | (((((i.id + ?) % 4294967296)"
        " * 1103515245 % 4294967296) << 16) & 4294967295)) * 1103515245 + 12345) % 4294967296, i.id";
    values.emplace_back(int64_t(7));
    values.emplace_back(int64_t(7));
  } else {
    const auto o = store::orderSQL({std::string(key.Key), key.DefaultDesc, 0}, lib.type, principal);
    order = o.text;
    store::appendValues(values, o.values);
  }
  values.emplace_back(int64_t(50));
  const std::string sql =
      "SELECT i.id FROM items i LEFT JOIN user_item_state st ON st.item_id = i.id AND st.principal_id = ? WHERE" +
      where.text + " ORDER BY " + order + " LIMIT ?";
  return store::readItemPage(ctx, {*dbs.catalogue, keepNothing}, principal, sql, values);
}

// The percentiles of a store read and of its bare statements, timed in alternation, and their
// ratio at the median.
void alternationCounters(benchmark::State& state, std::vector<double>& storeMs, std::vector<double>& bareMs) {
  const double storeP50 = percentileMs(storeMs, 0.50), bareP50 = percentileMs(bareMs, 0.50);
  state.counters["p50_ms"] = storeP50;
  state.counters["p99_ms"] = percentileMs(storeMs, 0.99);
  state.counters["bare_p50_ms"] = bareP50;
  state.counters["bare_p99_ms"] = percentileMs(bareMs, 0.99);
  state.counters["vs_bare_p50"] = bareP50 > 0 ? storeP50 / bareP50 : 0;
}

// Times a store read and its bare statements (or any reference read) in alternation, the store
// first in even rounds and last in odd ones, so that load on a shared machine falls on both
// alike. before runs untimed ahead of each store read.
template <class S, class P, class B = base::Result<void> (*)(const base::Context&, store::Store&)>
void alternate(
    benchmark::State& state, S&& storeRead, P&& bareRead,
    B before = [](const base::Context&, store::Store&) -> base::Result<void> { return {}; }) {
  store::Store* st = seeded(state);
  if (!st) return;
  base::Context ctx;
  std::vector<double> storeMs, bareMs;
  auto timed = [&](auto&& read, std::vector<double>& into) -> bool {
    auto t0 = std::chrono::steady_clock::now();
    auto r = read(ctx, *st);
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().Message().c_str());
    return bool(r);
  };
  if (auto r = storeRead(ctx, *st); !r) return state.SkipWithError(r.error().Message().c_str());
  int64_t round = 0;
  auto next = [&](bool store) -> bool {
    if (!store) return timed(bareRead, bareMs);
    if (auto b = before(ctx, *st); !b) {
      state.SkipWithError(b.error().Message().c_str());
      return false;
    }
    return timed(storeRead, storeMs);
  };
  for (auto _ : state) {
    const bool storeFirst = round++ % 2 == 0;
    if (!next(storeFirst) || !next(!storeFirst)) return;
  }
  alternationCounters(state, storeMs, bareMs);
}

// Each row twice: the whole page (BM_BrowseSort), and the choice of its ids alone
// (BM_BrowseSortIDs).
const int browseSorts = [] {
  for (const bool idsOnly : {false, true})
    for (const auto& lib : browsedLibraries)
      for (const auto& key : store::SortKeys) {
        const std::string row =
            std::string(idsOnly ? "BM_BrowseSortIDs/" : "BM_BrowseSort/") + lib.name + "/" + std::string(key.Key);
        auto reads = [&lib, &key, idsOnly](const char* principal) {
          return [&lib, &key, idsOnly, principal](const base::Context& ctx,
                                                  store::Store& st) -> base::Result<std::vector<int64_t>> {
            if (idsOnly) return firstPageIDs(ctx, st, lib, key, principal);
            auto page = firstPage(ctx, st, lib, key, principal);
            if (!page) return base::Fail(page.error());
            std::vector<int64_t> ids;
            for (const auto& item : *page) ids.push_back(item.ID);
            return ids;
          };
        };
        for (const auto& user : viewers)
          benchmark::RegisterBenchmark((row + "/" + user.first).c_str(), [read = reads(user.second)](
                                                                             benchmark::State& state) {
            run(state, read);
          })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((row + "/after_user_state").c_str(), [read = reads(seedPrincipal)](
                                                                              benchmark::State& state) {
          run(state, read, writeViewerState);
        })->Unit(benchmark::kMillisecond);
      }
  return 0;
}();

// The same rows alternated against their bare statements.
const int browseSortsVsBare = [] {
  for (const auto& lib : browsedLibraries)
    for (const auto& key : store::SortKeys)
      for (const auto& user : viewers)
        benchmark::RegisterBenchmark(
            (std::string("BM_BrowseSortVsBare/") + lib.name + "/" + std::string(key.Key) + "/" + user.first).c_str(),
            [&lib, &key, principal = user.second](benchmark::State& state) {
              alternate(
                  state,
                  [&](const base::Context& ctx, store::Store& st) { return firstPage(ctx, st, lib, key, principal); },
                  [&](const base::Context& ctx, store::Store&) { return barePage(ctx, lib, key, principal); });
            })
            ->Unit(benchmark::kMillisecond);
  return 0;
}();

// --- What a person waits for ---

// The seeded user's scrobble of one film, as a player's report of a finished film makes: a
// user-state write of an item that none of the pages below holds (each moves it in play count).
base::Result<void> scrobbleAnother(const base::Context& ctx, store::Store& st) {
  return st.SetWatched(ctx, seedPrincipal, 5, true);
}

// A page of 50 films at offset in the order, with media trees.
base::Result<std::vector<store::ItemRow>> filmPage(const base::Context& ctx, store::Store& st, const char* key,
                                                   bool desc, uint32_t seed, int64_t offset) {
  store::ItemFilter filter;
  filter.LibraryType = "movie";
  return st.ListLibraryItems(ctx, seedPrincipal, filmLibraryID, std::nullopt, &filter, {key, desc, seed}, offset, 50);
}

// A deep page (offset 10,000) right after the user's scrobble of another film, alternated with
// the same page with no write between: vs_bare_p50 is the ratio of the two (the goal: within 2).
void BM_DeepPageAfterScrobbleVsSame(benchmark::State& state, const char* key, bool desc) {
  auto page = [key, desc](const base::Context& ctx, store::Store& st) {
    return filmPage(ctx, st, key, desc, 0, 10000);
  };
  alternate(state, page, page, scrobbleAnother);
}
BENCHMARK_CAPTURE(BM_DeepPageAfterScrobbleVsSame, title, "title", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepPageAfterScrobbleVsSame, play_count, "playCount", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepPageAfterScrobbleVsSame, added, "added", true)->Unit(benchmark::kMillisecond);

// The first page in random order with a new seed for every request, as the API takes one when
// the client gives none, alternated with the first page by title: vs_bare_p50 is the ratio of
// the two (the goal: within 2).
void BM_RandomNewSeedVsTitle(benchmark::State& state) {
  uint32_t seed = 0;
  alternate(
      state,
      [&seed](const base::Context& ctx, store::Store& st) {
        return filmPage(ctx, st, "random", false, seed += 0x9e3779b9u, 0);
      },
      [](const base::Context& ctx, store::Store& st) { return filmPage(ctx, st, "title", false, 0, 0); });
}
BENCHMARK(BM_RandomNewSeedVsTitle)->Unit(benchmark::kMillisecond);

// --- The first facets after a start ---

// The times of a start's count (PrepareBrowse, which a start runs in the background before the
// first request) and of the library's first facets after it.
struct AfterStart {
  double prepareMs = 0, readMs = 0;
};

// The seeded files opened afresh, as a start opens them, with a store that has kept nothing;
// then the start's count and the library's first facets, each timed on its own.
base::Result<AfterStart> facetsAfterStart(const base::Context& ctx, benchmark::State& state, const Browsed& lib) {
  state.PauseTiming();
  auto opened = OpenSeededCatalogue();
  if (!opened) return base::Fail(opened.error());
  auto fresh = std::make_unique<store::Store>(opened->catalogue, opened->stats);
  state.ResumeTiming();
  AfterStart t;
  auto t0 = std::chrono::steady_clock::now();
  if (auto r = fresh->PrepareBrowse(ctx); !r) return base::Fail(r.error());
  auto t1 = std::chrono::steady_clock::now();
  auto f = fresh->LibraryFacets(ctx, lib.library, lib.type, std::nullopt, seedPrincipal);
  auto t2 = std::chrono::steady_clock::now();
  t.prepareMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  t.readMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
  state.PauseTiming();
  fresh.reset();
  opened->catalogue->Close();
  opened->stats->Close();
  state.ResumeTiming();
  if (!f) return base::Fail(f.error());
  benchmark::DoNotOptimize(f->Genres);
  return t;
}

// The facets as the plain statements give them: each facet grouped over the whole library.
base::Result<std::vector<int64_t>> bareFacets(const base::Context& ctx, const Browsed& lib) {
  store::ItemFilter scope;
  scope.LibraryType = lib.type;
  const auto where = store::browseWhere(lib.library, std::nullopt, &scope, seedPrincipal);
  const std::string media = " FROM items i JOIN media m ON " + store::mediaScopeSQL(lib.type);
  const std::string streams = media + " JOIN parts p ON p.media_id = m.id JOIN streams s ON s.part_id = p.id";
  store::ItemFilter unmatched = scope, unplayed = scope;
  unmatched.Matched = false;
  unplayed.Watched = false;
  const auto unmatchedWhere = store::browseWhere(lib.library, std::nullopt, &unmatched, seedPrincipal);
  const auto unplayedWhere = store::browseWhere(lib.library, std::nullopt, &unplayed, seedPrincipal);
  const std::pair<std::string, const db::Values*> statements[] = {
      {"SELECT t.name, COUNT(DISTINCT i.id) FROM items i JOIN taggings tg ON tg.item_id = i.id JOIN tags t"
       " ON t.id = tg.tag_id WHERE" +
           where.text + " AND t.type = 'genre' GROUP BY 1",
       &where.values},
      {"SELECT i.content_rating, COUNT(*) FROM items i WHERE" + where.text + " GROUP BY 1", &where.values},
      {"SELECT i.studio, COUNT(*) FROM items i WHERE" + where.text + " GROUP BY 1", &where.values},
      {"SELECT i.year, COUNT(*) FROM items i WHERE" + where.text + " AND i.year IS NOT NULL GROUP BY 1", &where.values},
      {"SELECT " + store::resBucketSQL("m") + ", COUNT(DISTINCT i.id)" + media + " WHERE" + where.text +
           " AND COALESCE(m.height, 0) > 0 GROUP BY 1",
       &where.values},
      {"SELECT " + store::videoRangeSQL() + ", COUNT(DISTINCT i.id)" + streams + " WHERE" + where.text +
           " AND s.type = 'video' AND s.attached_pic = 0 GROUP BY 1",
       &where.values},
      {"SELECT s.language, COUNT(DISTINCT i.id)" + streams + " WHERE" + where.text + " AND s.type = 'audio' GROUP BY 1",
       &where.values},
      {"SELECT s.language, COUNT(DISTINCT i.id)" + streams + " WHERE" + where.text +
           " AND s.type = 'subtitle' GROUP BY 1",
       &where.values},
      {"SELECT '', COUNT(*) FROM items i WHERE" + unmatchedWhere.text, &unmatchedWhere.values},
      {"SELECT '', COUNT(*) FROM items i WHERE" + unplayedWhere.text, &unplayedWhere.values},
  };
  std::vector<int64_t> counts;
  for (const auto& [sql, values] : statements) {
    auto q = dbs.catalogue->Query(ctx, sql);
    if (!q) return base::Fail(q.error());
    q->BindAll(*values);
    if (auto r = q->Each([&](const db::Row& row) { counts.push_back(row.Int64(1)); }); !r) return base::Fail(r.error());
  }
  return counts;
}

void BM_FacetsAfterStart(benchmark::State& state, const Browsed& lib) {
  if (!seeded(state)) return;
  base::Context ctx;
  std::vector<double> samples, prepares;
  for (auto _ : state) {
    auto t = facetsAfterStart(ctx, state, lib);
    if (!t) return state.SkipWithError(t.error().Message().c_str());
    samples.push_back(t->readMs);
    prepares.push_back(t->prepareMs);
  }
  state.counters["p50_ms"] = percentileMs(samples, 0.50);
  state.counters["p99_ms"] = percentileMs(samples, 0.99);
  state.counters["prepare_p50_ms"] = percentileMs(prepares, 0.50);
}
BENCHMARK_CAPTURE(BM_FacetsAfterStart, films, browsedLibraries[0])->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FacetsAfterStart, shows, browsedLibraries[1])->Iterations(20)->Unit(benchmark::kMillisecond);

// A start's count and the first facets after it, timed together as the work a start does to
// answer them, alternated with the plain statements that count the same from nothing: the facets
// of every library, as the start's count covers every library.
void BM_FacetsAfterStartVsBare(benchmark::State& state, const Browsed& lib) {
  if (!seeded(state)) return;
  base::Context ctx;
  std::vector<double> storeMs, bareMs;
  int64_t round = 0;
  auto bare = [&]() -> bool {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& each : browsedLibraries)
      if (auto r = bareFacets(ctx, each); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return false;
      }
    bareMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return true;
  };
  for (auto _ : state) {
    const bool storeFirst = round++ % 2 == 0;
    if (!storeFirst && !bare()) return;
    auto t = facetsAfterStart(ctx, state, lib);
    if (!t) return state.SkipWithError(t.error().Message().c_str());
    storeMs.push_back(t->prepareMs + t->readMs);
    if (storeFirst && !bare()) return;
  }
  alternationCounters(state, storeMs, bareMs);
}
BENCHMARK_CAPTURE(BM_FacetsAfterStartVsBare, films, browsedLibraries[0])->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FacetsAfterStartVsBare, shows, browsedLibraries[1])->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::benchseed
