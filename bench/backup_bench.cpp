// The backup task's body timed on the seeded catalogue of about 100,000 items (seeding it first
// into the given folder); bench/backup.sh times sqlite3's own VACUUM INTO of the same files.
// Usage: bench_backup DIR [COUNT]; prints "runBackup <median ms>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "store_seed.h"
#include "tasks/bodies.h"

int main(int argc, char** argv) {
  using namespace orvo;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_backup DIR [COUNT]\n");
    return 2;
  }
  std::string dir = argv[1];
  int count = argc > 2 ? std::atoi(argv[2]) : 5;
  benchseed::SeedOptions opts;  // 47,000 films and 500 shows of 5 x 20 episodes: 100,000 items
  opts.films = 47000;
  opts.shows = 500;
  auto dbs = benchseed::OpenSeededCatalogue(opts, dir);
  if (!dbs) {
    std::fprintf(stderr, "seed: %s\n", dbs.error().Message().c_str());
    return 1;
  }
  store::Store st(dbs->catalogue, dbs->stats);
  tasks::ScanQueue noQueue;
  tasks::Analysis noAnalysis;
  tasks::Clock clock = tasks::Clock::System();
  tasks::DiskUsageFn diskFree = base::DiskFree;
  base::TextHandlerOptions quiet;
  quiet.minLevel = base::level::Warn;
  base::Logger log(base::NewStderrHandler(quiet));
  tasks::Env env{
      st,          noQueue,    log,   dir,     dir + "/orvo.db", dir + "/stats.db", dir + "/cache", dir + "/assets",
      dir + "/bk", noAnalysis, clock, diskFree};
  std::vector<double> ms;
  base::Context ctx;
  for (int i = 0; i < count; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto r = tasks::RunBackup(ctx, env);
    if (!r) {
      std::fprintf(stderr, "runBackup: %s\n", r.error().Message().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("runBackup %.1f\n", ms[ms.size() / 2]);
  return 0;
}
