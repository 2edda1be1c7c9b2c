/*
 * Checks the parts of the manager that need no running session: the events Publish builds, the
 * segment grid CopyGridFor reads from a film's keyframe index, and the folder SessionRoot chooses.
 * The films are either encoded by the real ffmpeg or put together element by element, which allows
 * a missing or useless index. Fixture::logged returns just the messages added since its last call,
 * so a step can be held to the exact lines it wrote. The last test calls the same methods from
 * several threads at once.
 */
#include "transcode/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_log.h"
#include "ebml_builder.h"
#include "events/bus.h"
#include "media_fixtures.h"
#include "pref_map.h"
#include "temp_dir.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::PrefMap;
using testing::TempDir;

struct Fixture {
  TempDir t;
  PrefMap prefs;
  events::Bus bus;
  std::pair<std::shared_ptr<CaptureLog>, base::Logger> log = testing::CaptureLogger();
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  // Declared after all that it is given, so those members outlive it. Bus is a pointer and may be
  // left out, as the Publish test does.
  Manager m{{.Ffmpeg = "ffmpeg",
             .TempDir = t.file("transcode"),
             .Bus = &bus,
             .Prefs = prefs,
             .Log = log.second,
             .Tools = tools}};
  base::Context ctx;

  // The messages logged since the last call, with their level.
  std::vector<std::pair<int, std::string>> logged() {
    std::vector<std::pair<int, std::string>> out;
    auto all = log.first->records();
    for (std::size_t i = seen_; i < all.size(); ++i) out.emplace_back(all[i].level, all[i].message);
    // Set to the size of the copy just read and not to the log's present size, so a line written
    // in between is returned next time.
    seen_ = all.size();
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

TEST(Publish, SessionStateWithExtraKeysReplacingBaseOnes) {
  Fixture f;
  auto sub = f.bus.Subscribe();
  StoredDecision d;
  d.UserID = "user-7";
  d.ItemID = 42;
  // The base event has four keys: sessionId, state, itemId and userId. Extra keys are added to
  // them, giving six here; the numeric item ID goes out as a string.
  f.m.Publish("s1", d, "started", {{"video", "copy"}, {"hw", ""}});
  f.m.Publish("s1", d, "stopped", {{"state", "replaced"}});
  auto first = sub.Queue().TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "session.state");
  EXPECT_EQ(*first->data, boost::json::parse(R"({"sessionId":"s1","state":"started","itemId":"42","userId":"user-7",
                                                 "video":"copy","hw":""})"));
  auto second = sub.Queue().TryPop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data->at("state"), "replaced");
  // Still four, since an extra key with a base key's name replaces its value and adds nothing.
  EXPECT_EQ(second->data->as_object().size(), 4u);

  // Without a bus nothing goes out and nothing fails.
  Manager quiet{
      {.Ffmpeg = "ffmpeg", .TempDir = f.t.file("transcode"), .Prefs = f.prefs, .Log = f.log.second, .Tools = f.tools}};
  quiet.Publish("s2", d, "started");
  EXPECT_FALSE(sub.Queue().TryPop());
}

// Sets access and modification time to a whole second. The assertion returns from this helper
// only, so a failure is recorded but the calling test goes on.
void setMtime(const std::string& path, int64_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CopyGridFor, GridFromTheKeyframeIndexReadOncePerFileVersion) {
  Fixture f;
  std::string mkv = f.t.file("film.mkv");
  // The long GOP and the disabled scene cut detection leave the forced expression to place the
  // keyframes, one each time t reaches n_forced * 2. Ten seconds thus give 0, 2, 4, 6 and 8 s, the
  // five bounds expected below; the end at 10000 is not a bound.
  ASSERT_EQ(testmedia::RunCommand({"ffmpeg",
                                   "-nostdin",
                                   "-hide_banner",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=s=64x36:r=25:d=10",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-g",
                                   "1000",
                                   "-sc_threshold",
                                   "0",
                                   "-force_key_frames",
                                   "expr:gte(t,n_forced*2)",
                                   mkv}),
            0);
  setMtime(mkv, 1'000'000);
  auto [grid, key] = f.m.CopyGridFor(mkv, 0, 10000);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->BoundsMs, (std::vector<int64_t>{0, 2000, 4000, 6000, 8000}));
  EXPECT_EQ(grid->DurationMs, 10000);
  EXPECT_EQ(key.path, mkv);
  // The key holds nanoseconds: 1'000'000 s times 10^9.
  EXPECT_EQ(key.mtime, 1'000'000'000'000'000);
  EXPECT_EQ(key.size, int64_t(fs::file_size(mkv)));
  EXPECT_EQ(f.logged(), (std::vector<std::pair<int, std::string>>{{base::level::Debug, "copy-mode segment grid"}}));

  // Same path, time and size: the cached index answers, the bytes are not read again.
  std::string size(std::size_t(key.size), 'x');
  // The film is overwritten with as many bytes of 'x', which hold no index at all, so a grid
  // returned now can only come from the cache.
  std::ofstream(mkv, std::ios::binary) << size;
  // Writing changed the modification time; without putting it back the key would differ and the
  // cache would not be asked for this version.
  setMtime(mkv, 1'000'000);
  EXPECT_TRUE(f.m.CopyGridFor(mkv, 0, 10000).first);

  // A new modification time is a new version, read afresh.
  setMtime(mkv, 2'000'000);
  auto [none, newKey] = f.m.CopyGridFor(mkv, 0, 10000);
  // No grid is the proof of a fresh read, because the file now holds nothing but 'x'. The key is
  // still returned, with the new time.
  EXPECT_FALSE(none);
  EXPECT_EQ(newKey.mtime, 2'000'000'000'000'000);
  f.logged();
}

TEST(CopyGridFor, NoGridWithOneLogLineEach) {
  Fixture f;
  using namespace testing::ebml;
  auto mkv = [](const std::string& segment) { return header() + element(Segment, segment); };
  const std::string tracks = element(Tracks, track(1, 1));
  writeFile(f.t.file("nocues.mkv"), mkv(tracks));
  // The index has entries at 0 and 40000 ms only, so one segment would last 40 s; such a grid is
  // turned down in favour of the predicted one.
  writeFile(f.t.file("gap.mkv"), mkv(tracks + element(Cues, cuePoint(0, {1}) + cuePoint(40000, {1}))));
  writeFile(f.t.file("text.mkv"), "not a film");
  struct Case {
    std::string file;
    int level;
    std::string message;
    bool keyed;
  } cases[] = {
      {"missing.mkv", base::level::Warn, "copy-mode grid: stat failed — predicted 6s grid, A/V drift possible", false},
      {"text.mkv", base::level::Debug, "copy-mode grid: non-matroska source — predicted 6s grid", true},
      {"nocues.mkv", base::level::Warn,
       "copy-mode session without keyframe index — predicted 6s grid, A/V drift possible", true},
      {"gap.mkv", base::level::Warn, "copy-mode keyframe index unusable — predicted 6s grid, A/V drift possible", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (int round = 0; round < 2; ++round) {  // the cached answer logs the same
      auto [grid, key] = f.m.CopyGridFor(f.t.file(c.file), 0, 50000);
      EXPECT_FALSE(grid);
      // A file that cannot be examined has no time or size to form a key from, so the path stays
      // empty; the other failures are keyed and can be cached.
      EXPECT_EQ(key.path, c.keyed ? f.t.file(c.file) : "");
      EXPECT_EQ(f.logged(), (std::vector<std::pair<int, std::string>>{{c.level, c.message}}));
    }
  }
}

TEST(Manager, SessionsStartingAtOnceShareTheCacheAndWarnOnce) {
  Fixture f;
  using namespace testing::ebml;
  std::vector<std::string> films;
  for (int i = 0; i < 3; ++i) {
    films.push_back(f.t.file("film" + std::to_string(i) + ".mkv"));
    // Each film gets its second keyframe at a slightly different time, 2000, 2001 or 2002 ms.
    writeFile(films.back(), header() + element(Segment, element(Tracks, track(1, 1)) +
                                                            element(Cues, cuePoint(0, {1}) + cuePoint(2000 + i, {1}))));
  }
  // A plain file where the preference needs a folder: "blocked/tx" cannot be created beneath it,
  // so SessionRoot falls back to TempDir.
  std::ofstream(f.t.file("blocked")) << "x";
  f.prefs.set("transcodeTempDir", f.t.file("blocked/tx"));
  std::atomic<int> grids{0};
  {
    // The threads are joined when the vector goes out of scope, so the checks after the block see
    // finished counts.
    std::vector<std::jthread> sessions;
    for (int n = 0; n < 8; ++n)
      sessions.emplace_back([&, n] {
        for (int round = 0; round < 20; ++round) {
          // Thread n starts at film n % 3 and moves on by one each round, so the eight threads
          // keep meeting on the same three cache entries.
          if (f.m.CopyGridFor(films[std::size_t(n + round) % films.size()], 0, 4000).first) ++grids;
          EXPECT_EQ(f.m.SessionRoot(f.ctx), f.m.TempDir());
        }
      });
  }
  EXPECT_EQ(grids, 8 * 20);
  // The preference was found unusable on 160 calls, yet the warning is logged once.
  EXPECT_EQ(f.log.first->starting("transcode temp dir pref unusable").size(), 1u);
}

}  // namespace
}  // namespace orvo::transcode
