// The backup task's body on the seeded catalogue of about 100,000 items (seeding it first into the
// given folder), beside the same two VACUUM INTO statements run bare in this process, each on a
// connection kept open like the store's. The two sides run in turns, round by round, which goes
// first swapping every round, so both see the same load; each round's targets are removed first
// (outside the timing), so neither side replaces a file the other does not.
// Usage: bench_backup DIR [ROUNDS]; prints "runBackup <median ms>", "vacuum <median ms>" and
// "ratio <median> <best>" (the rounds' own ratios).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store_seed.h"
#include "tasks/bodies.h"

namespace {

// A connection of its own to one database, and the statement that copies it.
class BareVacuum {
 public:
  BareVacuum(const std::string& path, const std::string& target) : target_(target) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), sqlite3_errmsg(db_));
      std::exit(1);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~BareVacuum() { sqlite3_close(db_); }
  BareVacuum(const BareVacuum&) = delete;
  BareVacuum& operator=(const BareVacuum&) = delete;

  void run() {
    ::unlink(target_.c_str());
    char* err = nullptr;
    std::string sql = "VACUUM INTO '" + target_ + "'";  // a path of this program's own making
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), err);
      std::exit(1);
    }
  }

 private:
  sqlite3* db_ = nullptr;
  std::string target_;
};

template <class F>
double millis(F&& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvo;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_backup DIR [ROUNDS]\n");
    return 2;
  }
  std::string dir = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
  const std::string backups = dir + "/bk", bare = dir + "/bare";
  std::filesystem::create_directories(bare);
  std::filesystem::create_directories(backups);
  tasks::Env env{
      st,      noQueue,    log,   dir,     dir + "/orvo.db", dir + "/stats.db", dir + "/cache", dir + "/assets",
      backups, noAnalysis, clock, diskFree};
  BareVacuum catalogue(dir + "/orvo.db", bare + "/orvo.db"), stats(dir + "/stats.db", bare + "/stats.db");
  base::Context ctx;
  auto ours = [&] {
    for (const auto& e : std::filesystem::directory_iterator(backups)) std::filesystem::remove(e.path());
    return millis([&] {
      if (auto r = tasks::RunBackup(ctx, env); !r) {
        std::fprintf(stderr, "runBackup: %s\n", r.error().Message().c_str());
        std::exit(1);
      }
    });
  };
  auto reference = [&] {
    std::filesystem::remove(bare + "/orvo.db");
    std::filesystem::remove(bare + "/stats.db");
    return millis([&] {
      catalogue.run();
      stats.run();
    });
  };
  std::vector<double> a, b, ratios;
  for (int i = 0; i < rounds; ++i) {
    double ta = 0, tb = 0;
    if (i % 2 == 0) ta = ours(), tb = reference();
    else tb = reference(), ta = ours();
    a.push_back(ta), b.push_back(tb), ratios.push_back(ta / tb);
    std::fprintf(stderr, "round %d: runBackup %.1f ms, VACUUM INTO %.1f ms, %.2fx\n", i + 1, ta, tb, ratios.back());
  }
  std::filesystem::remove_all(backups);
  std::filesystem::remove_all(bare);
  std::printf("runBackup %.1f\nvacuum %.1f\nratio %.3f %.3f\n", median(a), median(b), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()));
  return 0;
}
