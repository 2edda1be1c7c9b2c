// Library walk and file identification over a generated tree of 20,000 empty files named like
// a real library (films with sidecars and posters, shows with season folders).
//
// ORVO_SCAN_TREE names an existing tree to use; otherwise one is made in a temporary folder and
// removed at the end. "bench_scan --make-tree DIR" only makes the tree (for bench/scan_vs_find.sh).
//
// BM_UnchangedRescan: a whole scan of a film library that did not change since its first scan,
// each film in a folder of its own with a subtitle and a poster: every film in place (linked:0)
// beside the same library whose films are each a link to the film on another disk (linked:1),
// as people link their films in; events:1 reports each unchanged film as the server does (a
// "scan.item" event, paced), events:0 measures the scan's own work alone. Goal: linked within
// 1.1x of plain as the server scans. ORVO_RESCAN_FILMS sets the number of films (1,000 by
// default; the first scan probes each with ffprobe).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/kept_files.h"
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
  explicit ScannerParts(std::string_view name = "db")
      : dir(fs::temp_directory_path() / fmt::format("orvo-scan-bench-{}-{}", name, ::getpid())) {}

  fs::path dir;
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

int RescanFilms() {
  const char* given = std::getenv("ORVO_RESCAN_FILMS");
  return given ? std::max(1, std::atoi(given)) : 1000;
}

// A film library scanned once into a catalogue of its own, with a data directory whose kept
// files every open is checked against, as in the server.
class ScannedLibrary {
 public:
  explicit ScannedLibrary(bool linked)
      : dir_(fs::temp_directory_path() /
             fmt::format("orvo-rescan-bench-{}-{}", ::getpid(), linked ? "linked" : "plain")),
        parts_(linked ? "linked-db" : "plain-db") {
    fs::remove_all(dir_);
    makeFilms(linked);
    kept_ = std::make_unique<base::KeptFiles>((dir_ / "data").string());
    scanner_ = std::make_unique<scanner::Scanner>(
        scanner::Deps{.Store = parts_.st,
                      .Tools = parts_.tools,
                      .Prefs = parts_.prefs,
                      .ServerID = "bench",
                      .FfprobePath = "ffprobe",
                      .AssetsDir = (dir_ / "data" / "assets").string(),
                      .CacheDir = (dir_ / "data" / "cache").string(),
                      .Kept = kept_.get(),
                      .Log = base::Logger(base::NewTextHandler([](std::string_view) {}, {}))});
    store::CreateLibraryParams p;
    p.Type = "movie";
    p.Title = "Films";
    p.Locations = {(dir_ / "Films").string()};
    library_ = parts_.st.CreateLibrary(base::Context(), p).value();
    if (auto first = Scan(); !first.empty()) std::cerr << "first scan: " << first << "\n";
  }
  ~ScannedLibrary() { fs::remove_all(dir_); }

  // One whole scan, reporting each unchanged film as an event or not; the error's text, or empty.
  std::string Scan(bool events = false) {
    scanner_->Hooks().OnItemEvent = events ? scanner::ItemEventFunc([](const scanner::ItemEvent&) {}) : nullptr;
    scanner::ScanOutcome out = scanner_->Scan(base::Context(), library_, "");
    return out.err ? out.err->Message() : std::string();
  }

 private:
  // Films/Title (Year)/ with the film, its subtitle and its poster; linked, the film is a link to
  // the same file under disk/. Every film has content of its own (a short clip with a tag after
  // it).
  void makeFilms(bool linked) {
    const fs::path media = dir_ / "media";
    fs::create_directories(media);
    std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=d=1:s=64x48:r=5 -c:v mpeg4 '{0}/clip.mkv' && "
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=s=64x96 -frames:v 1 '{0}/poster.jpg'",
        media.string());
    if (std::system(cmd.c_str()) != 0) std::cerr << "ffmpeg failed: no media to scan\n";
    for (int i = 0; i < RescanFilms(); ++i) {
      const std::string name = fmt::format("{} ({})", Title(unsigned(i), 1 + i % 3), 1950 + i % 75);
      const fs::path folder = dir_ / "Films" / name, film = folder / (name + ".mkv");
      const fs::path stored = linked ? dir_ / "disk" / (name + ".mkv") : film;
      fs::create_directories(folder);
      fs::create_directories(stored.parent_path());
      fs::copy_file(media / "clip.mkv", stored);
      std::ofstream(stored, std::ios::app) << "film " << i;
      if (linked) fs::create_symlink(stored, film);
      std::ofstream(folder / (name + ".en.srt")) << "1\n00:00:00,000 --> 00:00:01,000\n" << name << "\n";
      fs::copy_file(media / "poster.jpg", folder / "poster.jpg");
    }
  }

  fs::path dir_;
  ScannerParts parts_;
  std::unique_ptr<base::KeptFiles> kept_;
  std::unique_ptr<scanner::Scanner> scanner_;
  store::Library library_;
};

void BM_UnchangedRescan(benchmark::State& state) {
  static ScannedLibrary plain(false), linked(true);
  ScannedLibrary& lib = state.range(0) ? linked : plain;
  for (auto _ : state) {
    if (std::string err = lib.Scan(state.range(1) != 0); !err.empty()) state.SkipWithError(err.c_str());
  }
  state.counters["films"] = RescanFilms();
}
BENCHMARK(BM_UnchangedRescan)
    ->ArgNames({"linked", "events"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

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
