// The store reads behind GET browse, search and home hubs, timed bare on the seeded catalogue of
// about 100,000 items (seeding it first into the given data directory); the HTTP half of the
// comparison is bench/api_catalogue.sh, which runs this first.
// Usage: bench_api_catalogue_store DATADIR [COUNT]; prints "<route> <p50 µs> <p99 µs>" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/browse_filter.h"
#include "store/item_rows.h"
#include "store/library.h"
#include "store_seed.h"

namespace orvo::benchseed {
namespace {

// 47,000 films and 500 shows of 5 seasons of 20 episodes: 100,000 items.
SeedOptions hundredThousand() {
  SeedOptions o;
  o.films = 47000;
  o.shows = 500;
  return o;
}

constexpr int64_t WeekMs = 7LL * 24 * 60 * 60 * 1000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The p50 and p99 of count timed calls, in microseconds, after a few unmeasured ones.
std::pair<double, double> percentiles(int count, const std::function<bool()>& call) {
  for (int i = 0; i < 5; ++i) call();
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t = std::chrono::steady_clock::now();
    if (!call()) return {-1, -1};
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace
}  // namespace orvo::benchseed

int main(int argc, char** argv) {
  using namespace orvo;
  using namespace orvo::benchseed;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATADIR [COUNT]\n", argv[0]);
    return 2;
  }
  int count = argc > 2 ? std::atoi(argv[2]) : 500;
  auto dbs = OpenSeededCatalogue(hundredThousand(), argv[1]);
  if (!dbs) {
    std::fprintf(stderr, "seed: %s\n", dbs.error().message().c_str());
    return 1;
  }
  store::Store st(dbs->catalogue, dbs->stats);
  base::Context ctx;

  // As GET /v1/libraries/1/items: the library, the count and one page of 50 by title.
  store::ItemFilter filter;
  filter.LibraryType = "movie";
  auto browse = percentiles(count, [&] {
    auto lib = st.LibraryByID(ctx, filmLibraryID);
    if (!lib || !*lib) return false;
    auto n = st.CountLibraryItems(ctx, filmLibraryID, std::nullopt, seedPrincipal, &filter);
    auto page = st.ListLibraryItems(ctx, seedPrincipal, filmLibraryID, std::nullopt, &filter, {"title", false, 0}, 0, 50);
    return n && page && page->size() == 50;
  });
  // As GET /v1/search?q=harb: the libraries (visibility), then the search.
  auto search = percentiles(count, [&] {
    auto libs = st.Libraries(ctx);
    auto found = st.SearchItems(ctx, seedPrincipal, "harb", std::nullopt, 30);
    return libs && found;
  });
  // As GET /v1/hubs/home: the libraries, continue watching, one recently-added hub per library.
  auto hubs = percentiles(count, [&] {
    auto libs = st.Libraries(ctx);
    if (!libs) return false;
    std::vector<int64_t> ids;
    for (const auto& l : *libs) ids.push_back(l.ID);
    if (!st.ContinueWatching(ctx, seedPrincipal, ids, nowMs() - 16 * WeekMs, 20)) return false;
    for (int64_t id : ids)
      if (!st.HubItems(ctx, seedPrincipal, "recently-added", std::vector<int64_t>{id}, 20)) return false;
    return true;
  });
  std::printf("browse %.0f %.0f\nsearch %.0f %.0f\nhubs %.0f %.0f\n", browse.first, browse.second, search.first,
              search.second, hubs.first, hubs.second);
  dbs->catalogue->close();
  dbs->stats->close();
  return browse.first < 0 || search.first < 0 || hubs.first < 0 ? 1 : 0;
}
