// Catalogue reads on the seeded catalogue (51,200 items, or $ORVO_BENCH_ITEMS): one browse page of 50 items with media
// trees, a title search, the letter index and the home hubs, each on one thread; and the reads of
// whole-library answers (facets, letters, totals, random order, library counts, search, hubs) as
// the first read after each kind of write. $ORVO_BENCH_DIR holds the seeded files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// One page of 50 films with media trees, genres and ratings: the first page, and one deep in
// the library (offset 10,000).
void BM_BrowsePage(benchmark::State& state, const char* key, bool desc, int64_t offset) {
  store::ItemFilter filter;
  filter.LibraryType = "movie";
  store::ItemOrder order{key, desc, 7};
  run(state, [&](const base::Context& ctx, store::Store& st) {
    return st.ListLibraryItems(ctx, seedPrincipal, filmLibraryID, std::nullopt, &filter, order, offset, 50);
  });
}
BENCHMARK_CAPTURE(BM_BrowsePage, title_first, "title", false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, title_deep, "title", false, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, added_first, "added", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, added_deep, "added", true, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, year_first, "year", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, year_asc_first, "year", false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, year_deep, "year", true, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, rating_first, "rating", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, rating_asc_first, "rating", false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, rating_deep, "rating", true, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, released_first, "released", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, released_asc_first, "released", false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, content_rating_first, "contentRating", false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, content_rating_desc_first, "contentRating", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, duration_first, "duration", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, duration_asc_first, "duration", false, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, duration_deep, "duration", true, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, bitrate_first, "bitrate", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, resolution_first, "resolution", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, played_first, "played", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, play_count_first, "playCount", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, user_rating_first, "userRating", true, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowsePage, random_first, "random", false, 0)->Unit(benchmark::kMillisecond);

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

}  // namespace
}  // namespace orvo::benchseed
