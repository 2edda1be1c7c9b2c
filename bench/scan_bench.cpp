// Library walk and file identification over a generated tree of 20,000 empty files named like
// a real library (films with sidecars and posters, shows with season folders).
//
// ORVO_SCAN_TREE names an existing tree to use; otherwise one is made in a temporary folder and
// removed at the end. "bench_scan --make-tree DIR" only makes the tree (for bench/scan_vs_find.sh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "scanner/core.h"
#include "store/prefs.h"
#include "store/store.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

namespace fs = std::filesystem;
using namespace orvo;

namespace {

constexpr const char* kWords[] = {"Alien", "Blade",   "Runner", "The",   "Dark", "Knight", "Amélie", "Lost",  "City",
                                  "of",    "Gold",    "Night",  "Train", "Żółw", "Star",   "River",  "Ghost", "Iron",
                                  "Heart", "Château", "Winter", "Sun",   "2049", "Red",    "Moon",   "Last",  "Storm"};
constexpr std::size_t kWordCount = std::size(kWords);

std::string Title(unsigned seed, int words) {
  std::string t;
  for (int i = 0; i < words; ++i) {
    if (i) t += ' ';
    t += kWords[(seed * 7919u + static_cast<unsigned>(i) * 104729u) % kWordCount];
  }
  return t + " " + std::to_string(seed);
}

std::string Dotted(std::string s) {
  for (char& c : s) {
    if (c == ' ') c = '.';
  }
  return s;
}

void Touch(const fs::path& p) { std::ofstream{p}; }

// 4,000 films (video, English subtitle and poster: 12,000 files) and 100 shows of 4 seasons of
// 20 episodes (8,000 files).
void MakeTree(const fs::path& root) {
  for (unsigned i = 0; i < 4000; ++i) {
    std::string title = Title(i, 1 + static_cast<int>(i % 4));
    int year = 1950 + static_cast<int>(i % 75);
    fs::path dir = root / "Films" / fmt::format("{} ({})", title, year);
    fs::create_directories(dir);
    std::string stem;
    switch (i % 4) {
      case 0: stem = fmt::format("{} ({})", title, year); break;
      case 1: stem = fmt::format("{}.{}.1080p.BluRay.x264-GRP", Dotted(title), year); break;
      case 2: stem = fmt::format("{} ({}) [2160p HDR] {{tmdb-{}}}", title, year, 1000 + i); break;
      default: stem = "movie"; break;
    }
    Touch(dir / (stem + ".mkv"));
    Touch(dir / (stem + ".en.srt"));
    Touch(dir / "poster.jpg");
  }
  for (unsigned s = 0; s < 100; ++s) {
    std::string show = Title(10000 + s, 1 + static_cast<int>(s % 3));
    fs::path showDir = root / "Shows" / fmt::format("{} ({})", show, 1990 + static_cast<int>(s % 30));
    for (int season = 1; season <= 4; ++season) {
      fs::path dir = showDir / (s % 2 ? fmt::format("Season {:02d}", season) : fmt::format("S{}", season));
      fs::create_directories(dir);
      for (int e = 1; e <= 20; ++e) {
        std::string name = s % 2
                               ? fmt::format("{}.S{:02d}E{:02d}.Episode.Title.720p.WEB-DL.mkv", Dotted(show), season, e)
                               : fmt::format("{} - {}x{:02d} - Episode Title.mkv", show, season, e);
        Touch(dir / name);
      }
    }
  }
}

// The tree every benchmark walks, made once.
const fs::path& Tree() {
  static const fs::path tree = [] {
    if (const char* given = std::getenv("ORVO_SCAN_TREE")) return fs::path(given);
    fs::path made = fs::temp_directory_path() / fmt::format("orvo-scan-bench-{}", ::getpid());
    fs::remove_all(made);
    MakeTree(made);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / fmt::format("orvo-scan-bench-{}", ::getpid())); });
    return made;
  }();
  return tree;
}

// What the scanner is built over: a catalogue in a folder of its own (the walk and identify
// stages never touch it), the tool runner and the stored preferences.
struct ScannerParts {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvo-scan-bench-db-{}", ::getpid());
  db::Databases dbs = [this] {
    fs::create_directories(dir);
    return db::Open(dir / "orvo.db", dir / "stats.db").value();
  }();
  store::Store st{dbs.catalogue, dbs.stats};
  store::StorePrefs prefs{st};
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};

  ~ScannerParts() { fs::remove_all(dir); }
};

store::Library Lib(int64_t id, std::string type, fs::path location) {
  store::Library lib;
  lib.ID = id;
  lib.Type = std::move(type);
  lib.Locations = {location.string()};
  return lib;
}

// Walks both libraries; with identify, also parses every video's name into its catalogue facts
// (and with hash, reads each file's content hash, as a scan of new files does).
void Scan(benchmark::State& state, bool identify, bool hash) {
  const std::vector<store::Library> libs = {Lib(1, "movie", Tree() / "Films"), Lib(2, "show", Tree() / "Shows")};
  ScannerParts parts;
  scanner::Scanner sc(scanner::Deps{.Store = parts.st,
                                    .Tools = parts.tools,
                                    .Prefs = parts.prefs,
                                    .ServerID = "bench",
                                    .Log = base::Logger(base::NewTextHandler([](std::string_view) {}, {}))});
  scanner::Core& s = sc.Core();
  int64_t videos = 0;
  for (auto _ : state) {
    videos = 0;
    for (const auto& lib : libs) {
      scanner::Stats stats;
      auto walked = s.Walk(base::Context(), lib.ID, lib.Locations, "", stats);
      if (!walked) state.SkipWithError(walked.error().Message().c_str());
      videos += stats.FilesSeen;
      if (!identify) continue;
      for (const auto& f : walked->found) {
        if (hash) {
          benchmark::DoNotOptimize(s.IdentifyOne(lib, f));
        } else {
          benchmark::DoNotOptimize(s.IdentifyName(lib, f));
        }
      }
    }
  }
  state.counters["videos"] = static_cast<double>(videos);
}

void BM_Walk(benchmark::State& state) { Scan(state, false, false); }
void BM_WalkAndParse(benchmark::State& state) { Scan(state, true, false); }
void BM_WalkParseAndHash(benchmark::State& state) { Scan(state, true, true); }

BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkParseAndHash)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--make-tree") {
    MakeTree(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
