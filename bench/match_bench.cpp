// The movie match stage over a library of 1,000 films against the stand-in metadata service,
// beside a bare libcurl client sending the same 1,000 match requests from 4 threads (the stage's
// worker count) in the same run. Both pay the stand-in's own cost alike; the gap is the stage's:
// its queues, the applier's store writes, events and log lines.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "httplog/transport.h"
#include "provider/gen_client.h"
#include "provider/matcher.h"
#include "scanner/metadata.h"
#include "scanner/scanner.h"
#include "standin_server.h"
#include "store/library.h"
#include "store/prefs.h"
#include "store/probed_file.h"
#include "store/store.h"
#include "temp_dir.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

using namespace orvo;

namespace {

constexpr int kFilms = 1000;
constexpr int kParallel = 4;

std::string Title(int i) { return fmt::format("Bench Film {:04}", i); }
// Years run from 1950 to 2019 and then repeat: films 0 and 70 are both 1950. The zero-padded
// number in the title is what keeps films apart.
int Year(int i) { return 1950 + i % 70; }

// The stand-in's catalogue: one film per title, each found exactly by its title and year.
std::string WriteCatalogue(const std::filesystem::path& dir) {
  std::string path = (dir / "catalogue.json").string();
  std::ofstream out(path);
  out << "[";
  for (int i = 0; i < kFilms; ++i) {
    // A comma goes before every entry but the first, which keeps the array valid JSON. The doubled
    // braces in the format string come out as single ones, and the ids run from 10000 to 10999.
    out << (i ? "," : "")
        << fmt::format(R"({{"metadata":{{"guid":"orvo://movie/tmdb-{}","type":"movie","title":"{}","year":{}}}}})",
                       10000 + i, Title(i), Year(i));
  }
  out << "]";
  return path;
}

struct World {
  testing::TempDir dir;
  std::unique_ptr<testing::StandinMetadata> standin;
  db::Databases dbs;
  std::unique_ptr<store::Store> st;
  store::Library library;
  httplog::CallIDs ids;
  std::unique_ptr<provider::Matcher> matcher;
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  std::unique_ptr<store::StorePrefs> prefs;
  std::unique_ptr<scanner::Scanner> sc;
  std::unique_ptr<scanner::Metadata> metadata;
  std::vector<std::string> urls;  // the match requests the stage sends, for the bare client

  World() {
    standin = std::make_unique<testing::StandinMetadata>(WriteCatalogue(dir.path()));
    dbs = *db::Open(dir.file("orvo.db"), dir.file("stats.db"));
    st = std::make_unique<store::Store>(dbs.catalogue, dbs.stats);
    base::Context ctx;
    store::CreateLibraryParams p{"movie", "Bench", "", {"/bench"}, {}, {}};
    library = *st->CreateLibrary(ctx, p);
    // One transaction holds all the rows, so the setup commits once instead of a thousand times.
    auto tx = st->BeginWrite(ctx);
    for (int i = 0; i < kFilms; ++i) {
      store::ProbedFile f;
      // Film 7 becomes "/bench/Bench Film 0007 (1957)/Bench Film 0007 (1957).mkv". Only the row is
      // written; no file is created at that path.
      f.Path = fmt::format("/bench/{0} ({1})/{0} ({1}).mkv", Title(i), Year(i));
      f.SizeBytes = 1000 + i;
      // The number is padded to 22 digits, giving each film a distinct hash, as the path and size
      // are distinct too.
      f.ContentHash = fmt::format("hash{:022}", i);
      f.Title = Title(i);
      f.SortTitle = Title(i);
      f.Year = Year(i);
      (void)st->UpsertProbedFile(ctx, *tx, library.ID, "bench-server", f);
    }
    (void)tx->Commit();
    // Warnings only, as a server logs by default; nothing is written anywhere.
    base::TextHandlerOptions quiet;
    quiet.minLevel = base::level::Warn;
    base::Logger log(base::NewTextHandler([](std::string_view) {}, quiet));
    matcher = std::make_unique<provider::Matcher>("bench", log, ids);
    prefs = std::make_unique<store::StorePrefs>(*st);
    sc = std::make_unique<scanner::Scanner>(scanner::Deps{.Store = *st,
                                                          .Tools = tools,
                                                          .Prefs = *prefs,
                                                          .ServerID = "bench-server",
                                                          .AssetsDir = dir.file("assets"),
                                                          .CacheDir = dir.file("cache"),
                                                          .Log = log});
    metadata = std::make_unique<scanner::Metadata>(
        scanner::MetadataDeps{.Scanner = *sc, .Matcher = matcher.get(), .DefaultChain = {standin->url("/tmdb")}});
    // Empty hooks: the stage still has something to call, but its item events and progress go no
    // further.
    sc->Hooks().OnItemEvent = [](const scanner::ItemEvent&) {};
    sc->Hooks().OnProgress = [](const scanner::Progress&) {};
    // Built here once, so the bare client's timed loop spends nothing on making URLs.
    for (int i = 0; i < kFilms; ++i) {
      provider::gen::MatchCandidatesParams q;
      q.Type = "movie";
      q.Title = Title(i);
      q.Year = Year(i);
      q.Language = library.Language;
      urls.push_back(provider::gen::NewMatchCandidatesRequest(standin->url("/tmdb"), &q)->url);
    }
  }
};

// Built on the first call and shared by both benchmarks. They call it before their timed loops, so
// the setup is not measured.
World& world() {
  static World* w = new World();
  return *w;
}

void BM_MatchStage(benchmark::State& state) {
  World& w = world();
  base::Context ctx;
  for (auto _ : state) {
    // Clearing the match state from the run before is kept out of the measured time.
    state.PauseTiming();
    (void)w.dbs.catalogue->Exec(ctx, "DELETE FROM item_metadata_state");
    state.ResumeTiming();
    // Fresh for each iteration, so the check below compares this run's matches alone with kFilms.
    scanner::Stats stats;
    w.metadata->MatchLibrary(ctx, w.library, stats);
    if (stats.ItemsMatched != kFilms) state.SkipWithError("not every film was matched");
  }
  state.SetItemsProcessed(state.iterations() * kFilms);
}

// Returning the full size tells libcurl the body was consumed; a smaller number would make it
// abort the transfer. Without a callback libcurl would write the bodies to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// kParallel threads, each with one reused curl handle, take the next URL until none is left.
void BM_BareClient(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kParallel; ++t) {
      threads.emplace_back([&] {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        // The atomic increment hands each index to one thread. With four threads, 0 to 999 are
        // fetched and 1000 to 1003 end the loops.
        for (int i; (i = next++) < kFilms;) {
          curl_easy_setopt(h, CURLOPT_URL, w.urls[i].c_str());
          long status = 0;
          // A 404 still counts as CURLE_OK, so the status is read as well, through the comma
          // operator and only once the transfer has succeeded.
          if (curl_easy_perform(h) != CURLE_OK ||
              (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            ++failed;
          }
        }
        curl_easy_cleanup(h);
      });
    }
    // Destroying the jthreads joins them, so the time covers all the requests and failed is final
    // when it is read.
    threads.clear();
    if (failed) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kFilms);
}

// Wall-clock time, because the requests run on other threads, whose work the main thread's CPU
// time would leave out.
BENCHMARK(BM_MatchStage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
