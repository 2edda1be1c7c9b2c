// A scanner over fresh databases in a temporary folder, with a media folder that the tests fill
// with short generated clips of distinct content.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "db/open.h"
#include "media_fixtures.h"
#include "pref_map.h"
#include "scanner/core.h"
#include "store/library.h"
#include "store/store.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

namespace orvo::scanner {

// Each test gets its own folder, databases and scanner, while the source clips are shared. Members
// are destroyed in reverse order of declaration, so the scanner goes before the store, tools and
// preferences it was built from, and the folder outlasts the databases in it.
class PipelineTest : public ::testing::Test {
 protected:
  // The check keeps a set that already exists; it is then kept until the process ends.
  static void SetUpTestSuite() {
    if (!media_) media_ = new testmedia::MediaSet();
  }

  void SetUp() override {
    // An error from making the shared clips is reported here, and a fatal failure in SetUp keeps
    // the test body from running.
    ASSERT_TRUE(media_->error().empty()) << media_->error();
    root_ = dir_.file("media");
    std::filesystem::create_directories(root_);
    auto dbs = db::Open(dir_.file("orvo.db"), dir_.file("stats.db"));
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    store_ = std::make_unique<store::Store>(dbs_.catalogue, dbs_.stats);
    // Needs store_ in place, and must come before the hook is set, because it is what points s_ at
    // a scanner.
    rebuild(deps());
    s_->hooks.OnItemEvent = [this](const ItemEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    };
  }

  // The scanner's dependencies over the fixture's catalogue, logging at debug level.
  Deps deps() {
    base::TextHandlerOptions opts;
    opts.minLevel = base::level::Debug;
    return Deps{.Store = *store_,
                .Tools = tools_,
                .Prefs = prefs_,
                .ServerID = "srv",
                .FfprobePath = "ffprobe",
                .FfmpegPath = "ffmpeg",
                .AssetsDir = dir_.file("data/assets"),
                .CacheDir = dir_.file("data/cache"),
                .Log = base::Logger(base::NewTextHandler(
                    [this](std::string_view l) {
                      // Log lines can come from several threads at once, as when a test calls
                      // AnalyzePart from two.
                      std::lock_guard lock(mu_);
                      logs_ += l;
                    },
                    opts))};
  }
  // Rebuilds the scanner from d, keeping its hooks.
  void rebuild(Deps d) {
    // The hooks are copied out first because emplace destroys the old scanner, and s_ points into
    // it. On the first call s_ is null and the hooks start empty.
    Hooks hooks = s_ ? s_->hooks : Hooks{};
    scanner_.emplace(std::move(d));
    s_ = &scanner_->Core();
    s_->hooks = std::move(hooks);
  }

  // Sets the modification time of root/rel to exactly sec (Unix seconds), leaving its access time.
  void setModTime(const std::string& rel, int64_t sec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(sec), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), times, 0), 0) << rel;
  }
  // Writes a clip of its own content (seed) at root/rel; ".mp4" keeps the cover picture.
  void clip(const std::string& rel, int seed) {
    std::string out = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    // The -y flag lets a second clip at the same path replace the first, which is how tests
    // simulate a re-encode.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", media_->mp4};
    if (rel.ends_with(".mp4")) {
      argv.insert(argv.end(), {"-map", "0"});
    } else {
      argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a"});
    }
    // The streams are copied unchanged, so the title tag is what makes clips of different seeds
    // differ. One test looks for this tag's text in the file to overwrite it.
    argv.insert(argv.end(), {"-c", "copy", "-metadata", "title=clip " + std::to_string(seed), out});
    ASSERT_EQ(testmedia::RunCommand(argv), 0) << out;
  }

  store::Library library(const std::string& type, std::vector<std::string> locations = {}) {
    store::CreateLibraryParams p;
    p.Type = type;
    p.Title = "Test";
    p.Locations = locations.empty() ? std::vector<std::string>{root_} : std::move(locations);
    auto lib = store_->CreateLibrary(ctx_, p);
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib ? *lib : store::Library{};
  }

  Stats scan(const store::Library& lib, const std::string& subtree = "") {
    // Events cover the latest scan only, whereas the log keeps growing over the whole test.
    clearEvents();
    ScanOutcome out = s_->Scan(ctx_, lib, subtree);
    EXPECT_FALSE(out.err) << out.err->Message() << "\n" << logs();
    return out.stats.value_or(Stats{});
  }

  int64_t count(const std::string& sql, db::Pool* pool = nullptr) {
    // Stays at -1 when the query fails, a value no count can have.
    int64_t n = -1;
    auto st = (pool ? *pool : *dbs_.catalogue).Query(ctx_, sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      EXPECT_TRUE(st->One([&](const db::Row& r) { n = r.Int64(0); }));
    }
    return n;
  }

  // Every row of a query as text, one line per row.
  std::string dump(const std::string& sql, db::Pool* pool = nullptr) {
    std::string out;
    auto st = (pool ? *pool : *dbs_.catalogue).Query(ctx_, sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      EXPECT_TRUE(st->Each([&](const db::Row& r) {
        // Each column ends with a bar, so a film row reads Alpha|1999| and a missing value reads
        // NULL|.
        for (int i = 0; i < r.ColumnCount(); ++i) out += (r.IsNull(i) ? "NULL" : r.Text(i)) + "|";
        out += "\n";
      }));
    }
    return out;
  }

  int64_t partAt(const std::string& rel) {
    // MAX yields a row even when nothing matches, so an unknown path gives 0. The path goes into
    // the SQL as it is and must hold no single quote.
    return count("SELECT COALESCE(MAX(id), 0) FROM parts WHERE path = '" + root_ + "/" + rel + "'");
  }
  int64_t itemOfPart(int64_t partID) {
    return count("SELECT m.item_id FROM parts p JOIN media m ON m.id = p.media_id WHERE p.id = " +
                 std::to_string(partID));
  }

  bool inTrash(int64_t itemID) {
    // False for a live item and also for one whose row is gone.
    return count("SELECT COUNT(*) FROM items WHERE deleted_at IS NOT NULL AND id = " + std::to_string(itemID)) == 1;
  }

  // Returns the titles of the events of this kind, in the order they were reported.
  std::vector<std::string> eventKinds(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.Kind == kind) out.push_back(e.Title);
    }
    return out;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::string logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  static inline testmedia::MediaSet* media_ = nullptr;
  orvo::testing::TempDir dir_;
  std::string root_;
  base::Context ctx_;
  db::Databases dbs_;
  std::unique_ptr<store::Store> store_;
  toolrun::Spawner spawner_;
  // Built from spawner_, which therefore has to be declared before it.
  toolrun::Runner tools_{spawner_, std::nullopt};
  orvo::testing::PrefMap prefs_;
  std::optional<Scanner> scanner_;
  // Points into scanner_; rebuild renews it, so a copy taken earlier dangles afterwards.
  Core* s_ = nullptr;
  // Guards logs_ and events_.
  std::mutex mu_;
  std::string logs_;
  std::vector<ItemEvent> events_;
};

}  // namespace orvo::scanner
