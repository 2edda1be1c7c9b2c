// The analysis service end to end on generated media: a season whose episodes open with the
// same tune and end in black, and a film that ends in black, scanned into a real catalogue and
// analysed with the real tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "analysis/kinds.h"
#include "analysis/service.h"
#include "analyze/part_assets.h"
#include "analyze/process.h"
#include "analyze/runner.h"
#include "base/files.h"
#include "capture_log.h"
#include "db/open.h"
#include "eventually.h"
#include "events/bus.h"
#include "media_fixtures.h"
#include "scanner/scanner.h"
#include "store/analysis_rows.h"
#include "store/library.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::analysis;
namespace fs = std::filesystem;

namespace {

constexpr int64_t episodeMs = 100000;

// The shared opening tune (22 s), a tune of each episode's own after it, and a picture that
// turns black for the last 20 s.
bool makeEpisode(const std::string& path, int n, bool sharedIntro, const std::string& chapters = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::string own = "aevalsrc=sin(2*PI*t*(600+" + std::to_string(n * 37) + "+250*sin(1.3*t+" + std::to_string(n) +
                    ")+90*sin(3.1*t))):s=22050:d=";
  std::string tune = sharedIntro ? "aevalsrc=sin(2*PI*t*(300+200*sin(0.7*t)+150*sin(1.9*t))):s=22050:d=22"
                                 : own + "22";
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y",
                                "-f", "lavfi", "-i", "testsrc=size=64x36:rate=5:duration=80",
                                "-f", "lavfi", "-i", "color=black:size=64x36:rate=5:duration=20",
                                "-f", "lavfi", "-i", tune,
                                "-f", "lavfi", "-i", own + "78"};
  if (!chapters.empty()) argv.insert(argv.end(), {"-i", chapters});
  argv.insert(argv.end(), {"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v];[2:a][3:a]concat=n=2:v=0:a=1[a]",
                           "-map", "[v]", "-map", "[a]"});
  if (!chapters.empty()) argv.insert(argv.end(), {"-map_chapters", "4"});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "45", "-g", "10", "-c:a", "aac",
                           "-b:a", "48k", "-metadata", "title=t" + std::to_string(n), path});
  return testmedia::RunCommand(argv) == 0;
}

// Three episodes of one season and a film with two chapters, made once per test binary.
struct Media {
  orvo::testing::TempDir dir;
  std::string shows, films, error;
  Media() {
    shows = dir.file("shows");
    films = dir.file("films");
    std::string meta = dir.file("chapters.txt");
    std::ofstream(meta) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=40000\ntitle=One\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=40000\nEND=100000\ntitle=Two\n";
    bool ok = true;
    for (int n = 1; n <= 3 && ok; ++n)
      ok = makeEpisode(shows + "/Show One/Season 01/Show One - S01E0" + std::to_string(n) + ".mkv", n, true);
    ok = ok && makeEpisode(films + "/Film (2000)/Film (2000).mkv", 9, false, meta);
    if (!ok) error = "ffmpeg could not make the season";
  }
  static Media& Shared() {
    static Media* m = new Media();
    return *m;
  }
};

// The answer of a test's preferences.
class Prefs : public PrefReader {
 public:
  std::map<std::string, std::string, std::less<>> values;
  std::string Str(const base::Context&, std::string_view key, std::string_view def) const override {
    auto it = values.find(key);
    return it == values.end() ? std::string(def) : it->second;
  }
};

struct SeasonTest : ::testing::Test {
  orvo::testing::TempDir tmp;
  // The data folder's name holds what paths must survive in tool arguments.
  std::string data = tmp.file("data 100% it's: here");
  std::optional<db::Databases> dbs;
  std::optional<store::Store> st;
  analyze::Spawner spawner;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> cap = orvo::testing::CaptureLogger();
  analyze::Runner tools{spawner, cap.second};
  events::Bus bus;
  events::Subscription events = bus.SubscribeFuncN(4096, nullptr);
  Prefs prefs;
  int64_t showLib = 0, filmLib = 0;

  void SetUp() override {
    Media& m = Media::Shared();
    ASSERT_EQ(m.error, "");
    fs::create_directories(data);
    auto opened = db::Open(data + "/orvo.db", data + "/stats.db");
    ASSERT_TRUE(opened) << opened.error().message();
    dbs = *opened;
    st.emplace(dbs->catalogue, dbs->stats);
    scanner::Scanner scan;
    scan.Store = &*st;
    scan.Tools = &tools;
    scan.ServerID = "server";
    scan.FfprobePath = "ffprobe";
    scan.AssetsDir = data + "/assets";
    scan.CacheDir = data + "/cache";
    for (auto [type, dir, id] : {std::tuple{"show", m.shows, &showLib}, std::tuple{"movie", m.films, &filmLib}}) {
      store::CreateLibraryParams p;
      p.Type = type;
      p.Title = type;
      p.Locations = {dir};
      auto lib = st->CreateLibrary(base::Context(), p);
      ASSERT_TRUE(lib) << lib.error().message();
      *id = lib->ID;
      auto out = scan.Scan(base::Context(), *lib, "");
      ASSERT_FALSE(out.err) << out.err->message();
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
    auto q = st->DB().query(base::Context(), "SELECT id FROM parts WHERE path LIKE ?", "%" + fileName);
    int64_t id = 0;
    if (q) (void)q->one([&](const db::Row& r) { id = r.int64(0); });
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
    while (auto ev = events.queue().tryPop()) out.push_back(ev->type);
    return out;
  }
};

// A worker for the test's service, stopped and joined at the end of the scope.
struct Worker {
  base::Context ctx = base::Context().withCancel();
  std::jthread thread;
  explicit Worker(Service& svc) : thread([&svc, c = ctx] { svc.Run(c); }) {}
  ~Worker() {
    ctx.cancel();
    thread.join();
  }
};

TEST_F(SeasonTest, BacklogBatchesGiveIntrosCreditsStillsAndSheetsWithFfmpegsChromaprint) {
  Service svc(deps("ffmpeg"));
  Worker w(svc);
  base::Context ctx;
  auto intro = svc.RunBacklog(ctx, KindIntro, 50);
  ASSERT_TRUE(intro) << intro.error().message();
  EXPECT_EQ(svc.Backend(), analyze::FPBackend::FfmpegChromaprint);
  EXPECT_EQ(intro->Done, 3);
  EXPECT_EQ(intro->Remaining, 0);
  for (auto kind : {KindCredits, KindChapters, KindPreviews}) {
    auto s = svc.RunBacklog(ctx, kind, 50);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Remaining, 0) << kind;
  }

  for (int n = 1; n <= 3; ++n) {
    int64_t part = partOf("S01E0" + std::to_string(n) + ".mkv");
    auto in = marker(part, "intro");
    ASSERT_TRUE(in) << "episode " << n;
    EXPECT_EQ(in->Source, "chromaprint");
    EXPECT_EQ(in->StartMs, 0);
    EXPECT_GT(in->EndMs, 15000);
    EXPECT_LT(in->EndMs, 25000);
    auto credits = marker(part, "credits");
    ASSERT_TRUE(credits) << "episode " << n;
    EXPECT_EQ(credits->Source, "blackframe");
    EXPECT_TRUE(credits->Final);
    EXPECT_NEAR(double(credits->StartMs), 80000, 1500);
    EXPECT_NEAR(double(credits->EndMs), episodeMs, 200);  // the part's duration
    auto ledger = st->PartAnalysis(ctx, part, KindIntro);
    ASSERT_TRUE(ledger && *ledger);
    EXPECT_EQ((*ledger)->Status, "ok");
    EXPECT_EQ((*ledger)->ParamsHash, "backend=ffmpeg-chromaprint");
    // Episodes have no chapters: recorded, not failed.
    auto chapters = st->PartAnalysis(ctx, part, KindChapters);
    ASSERT_TRUE(chapters && *chapters);
    EXPECT_EQ((*chapters)->Status, "skipped");
  }

  int64_t film = partOf("Film (2000).mkv");
  EXPECT_FALSE(marker(film, "intro"));
  auto credits = marker(film, "credits");
  ASSERT_TRUE(credits);
  EXPECT_EQ(credits->Source, "blackframe");
  EXPECT_FALSE(fs::exists(analyze::FingerprintPath(data + "/cache", film, "credits"))) << "a film never fingerprints";
  EXPECT_TRUE(fs::exists(analyze::ChaptersDir(data + "/assets", film) + "/0.jpg"));
  EXPECT_TRUE(fs::exists(analyze::ChaptersDir(data + "/assets", film) + "/1.jpg"));
  EXPECT_TRUE(fs::exists(analyze::PreviewsDir(data + "/assets", film) + "/tile-0.jpg"));
  auto previews = st->PreviewsForPart(ctx, film);
  ASSERT_TRUE(previews && *previews);
  EXPECT_EQ((*previews)->Count, 11);  // a little over 100 s at one every 10 s
  EXPECT_EQ((*previews)->Width, 320);
  EXPECT_EQ((*previews)->Height, 180);

  auto types = eventTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "item.analysis.changed"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "activity"), types.end());
  EXPECT_TRUE(orvo::testing::Eventually([&] { return !svc.Progress(); })) << "idle after the batches";
}

TEST_F(SeasonTest, NewMediaWithFpcalcWhenFfmpegHasNoChromaprint) {
  // An ffmpeg whose muxer list lacks chromaprint.
  std::string ffmpeg = tmp.file("ffmpeg-plain");
  std::ofstream(ffmpeg) << "#!/bin/sh\nif [ \"$2\" = -muxers ]; then ffmpeg \"$@\" | grep -v chromaprint; exit 0; fi\n"
                           "exec ffmpeg \"$@\"\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  prefs.values = {{"generateIntroMarkers", "scheduledAndOnAdd"}, {"generateCreditsMarkers", "scheduled"}};
  Service svc(deps(ffmpeg));
  Worker w(svc);
  // Every part, as a scan of both libraries reports them.
  auto all = st->PartsNeedingAnalysis(base::Context(), KindCredits, Version, "x", false, 0, 5, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // Intro runs on new media, one job for the season; credits only on schedule.
  EXPECT_EQ(svc.OnMediaAdded(base::Context(), *all), 1);
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    auto [running, waiting] = svc.Snapshot();
    return !running && waiting.empty() && marker(partOf("S01E03.mkv"), "intro");
  }));
  EXPECT_EQ(svc.Backend(), analyze::FPBackend::Fpcalc);
  for (int n = 1; n <= 3; ++n) {
    int64_t part = partOf("S01E0" + std::to_string(n) + ".mkv");
    auto in = marker(part, "intro");
    ASSERT_TRUE(in) << n;
    EXPECT_EQ(in->StartMs, 0);
    EXPECT_GT(in->EndMs, 15000);
    auto cached = base::ReadFile(analyze::FingerprintPath(data + "/cache", part, "intro"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->substr(0, 5), std::string("OFP1\x02", 5));
  }
  EXPECT_FALSE(marker(partOf("S01E01.mkv"), "credits"));
  EXPECT_TRUE(cap.first->contains("Analysis: ready — fingerprints via fpcalc"));
}

}  // namespace
