// A real catalogue scanned from generated media for the analysis service's tests: a season
// whose episodes open with the same tune and end in black, and a film with two chapters that
// ends in black; the data folder's name holds "%", "'", ":" and a space.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "analysis/kinds.h"
#include "analysis/service.h"
#include "capture_log.h"
#include "db/open.h"
#include "events/bus.h"
#include "media_fixtures.h"
#include "plain_nice.h"
#include "pref_map.h"
#include "scanner/scanner.h"
#include "store/analysis_rows.h"
#include "store/library.h"
#include "store/store.h"
#include "temp_dir.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

namespace orvo::analysis::testing {

namespace fs = std::filesystem;

inline constexpr int64_t episodeMs = testmedia::EpisodeMs;

// Three episodes of one season and a film with two chapters, made once per test binary.
struct Media {
  orvo::testing::TempDir dir;
  std::string shows, films, error;
  Media() {
    shows = dir.file("shows");
    films = dir.file("films");
    bool ok = true;
    for (int n = 1; n <= 3 && ok; ++n)
      ok = testmedia::MakeEpisode(shows + "/Show One/Season 01/Show One - S01E0" + std::to_string(n) + ".mkv", n, true,
                                  false);
    ok = ok && testmedia::MakeEpisode(films + "/Film (2000)/Film (2000).mkv", 9, false, true);
    if (!ok) error = "ffmpeg could not make the season";
  }
  static Media& Shared() {
    static Media* m = new Media();
    return *m;
  }
};

struct SeasonTest : ::testing::Test {
  // The analysis tools ask for the lowest priority and get the test's own.
  orvo::testing::PlainNice nice{true};
  orvo::testing::TempDir tmp;
  // The data folder's name holds what paths must survive in tool arguments.
  std::string data = tmp.file("data 100% it's: here");
  std::optional<db::Databases> dbs;
  std::optional<store::Store> st;
  toolrun::Spawner spawner;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> cap = orvo::testing::CaptureLogger();
  toolrun::Runner tools{spawner, cap.second};
  events::Bus bus;
  events::Subscription events = bus.SubscribeFuncN(4096, nullptr);
  orvo::testing::PrefMap prefs;
  int64_t showLib = 0, filmLib = 0;

  void SetUp() override {
    Media& m = Media::Shared();
    ASSERT_EQ(m.error, "");
    fs::create_directories(data);
    auto opened = db::Open(data + "/orvo.db", data + "/stats.db");
    ASSERT_TRUE(opened) << opened.error().Message();
    dbs = *opened;
    st.emplace(dbs->catalogue, dbs->stats);
    scanner::Scanner scan(scanner::Deps{.Store = *st,
                                        .Tools = tools,
                                        .Prefs = prefs,
                                        .ServerID = "server",
                                        .FfprobePath = "ffprobe",
                                        .AssetsDir = data + "/assets",
                                        .CacheDir = data + "/cache"});
    for (auto [type, dir, id] : {std::tuple{"show", m.shows, &showLib}, std::tuple{"movie", m.films, &filmLib}}) {
      store::CreateLibraryParams p;
      p.Type = type;
      p.Title = type;
      p.Locations = {dir};
      auto lib = st->CreateLibrary(base::Context(), p);
      ASSERT_TRUE(lib) << lib.error().Message();
      *id = lib->ID;
      auto out = scan.Scan(base::Context(), *lib, "");
      ASSERT_FALSE(out.err) << out.err->Message();
    }
  }

  Deps deps(const std::string& ffmpeg) {
    Deps d;
    d.Store = &*st;
    d.Tools = &tools;
    d.Log = cap.second;
    d.Bus = &bus;
    d.FfmpegPath = ffmpeg;
    d.FfprobePath = "ffprobe";
    d.AssetsDir = data + "/assets";
    d.CacheDir = data + "/cache";
    d.Prefs = &prefs;
    return d;
  }

  int64_t partOf(const std::string& fileName) {
    auto q = dbs->catalogue->Query(base::Context(), "SELECT id FROM parts WHERE path LIKE ?", "%" + fileName);
    int64_t id = 0;
    if (q) (void)q->One([&](const db::Row& r) { id = r.Int64(0); });
    return id;
  }
  std::vector<store::MarkerRow> markers(int64_t part) {
    auto m = st->MarkersForPart(base::Context(), part);
    return m ? *m : std::vector<store::MarkerRow>{};
  }
  std::optional<store::MarkerRow> marker(int64_t part, std::string_view type) {
    for (auto& m : markers(part))
      if (m.Type == type) return m;
    return std::nullopt;
  }
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    while (auto ev = events.Queue().TryPop()) out.push_back(ev->type);
    return out;
  }
};

// A worker for the test's service, stopped and joined at the end of the scope.
struct Worker {
  base::Context ctx = base::Context().WithCancel();
  std::jthread thread;
  explicit Worker(Service& svc) : thread([&svc, c = ctx] { svc.Run(c); }) {}
  ~Worker() {
    ctx.Cancel();
    thread.join();
  }
};

}  // namespace orvo::analysis::testing
