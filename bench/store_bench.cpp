// Catalogue write throughput: 50,000 playable items (films and episodes) with media, parts and
// streams in batched immediate transactions, reported as rows per second.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "store_seed.h"

namespace orvo::benchseed {
namespace {

void BM_SeedCatalogue(benchmark::State& state) {
  SeedOptions opts;
  opts.batch = static_cast<int>(state.range(0));
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    std::filesystem::path dir = mkdtemp(tmpl.data());
    auto dbs = db::Open(dir / "orvo.db", dir / "stats.db");
    if (!dbs) {
      state.SkipWithError(dbs.error().Message().c_str());
      return;
    }
    store::Store st(dbs->catalogue, dbs->stats);
    state.ResumeTiming();
    auto r = SeedCatalogue(base::Context(), st, opts);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    rows += r->rows;
    state.counters["items"] = static_cast<double>(r->items);
    dbs->catalogue->Close();
    dbs->stats->Close();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SeedCatalogue)
    ->ArgName("batch")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Leaves the shared seeded catalogue in place for the read benchmarks (reused when present).
void BM_OpenSeededCatalogue(benchmark::State& state) {
  for (auto _ : state) {
    auto dbs = OpenSeededCatalogue();
    if (!dbs) {
      state.SkipWithError(dbs.error().Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_OpenSeededCatalogue)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::benchseed
