// The cleanup, refresh and analysis bodies over real files and database rows: each sweep over a
// folder of orphaned, live and foreign names, the race the re-check closes, and the summaries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tasks/bodies.h"
#include "tasks_fixture.h"

namespace orvo::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pairs files of chosen size and age with a few fixed rows, so that each name in a swept folder is
// known to be live, orphaned or foreign.
class CleanupTest : public TasksTest {
 public:
  void SetUp() override {
    // The base set-up comes first because the inserts need its open database. The rows go in from
    // parent to child, as each refers to the one before: library 1, item 7, media 3, part 5.
    TasksTest::SetUp();
    // Item 7 with part 5, and item 8 soft-deleted (its files are still its own).
    ASSERT_TRUE(dbs_.catalogue->Conn(ctx_)->ExecScript(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'Films', 1, 1);
      INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at, deleted_at)
        VALUES (7, 1, 'movie', 'g7', 'Seven', 'seven', 1, 1, NULL), (8, 1, 'movie', 'g8', 'Eight', 'eight', 1, 1, 5);
      INSERT INTO media(id, item_id) VALUES (3, 7);
      INSERT INTO parts(id, media_id, path, size_bytes, mtime_ns, content_hash) VALUES (5, 3, '/m/seven.mkv', 1, 1, 'h');
    )"));
  }
  // A file of size bytes, last written ago before the test clock's now.
  std::string file(const std::string& rel, int size = 10, std::chrono::milliseconds ago = 0ms) {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
    // The age counts back from the test's clock, not the real one, since the sweeps are given the
    // same clock. An age of 31 days puts the time 2,678,400 seconds before nowMs_.
    int64_t ms = nowMs_ - ago.count();
    timespec times[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p.string();
  }
  bool exists(const std::string& rel) const {
    // fs::exists follows links and is false for one whose target is gone, so the second check
    // still finds such a link.
    return fs::exists(dir_.path() / rel) || fs::is_symlink(dir_.path() / rel);
  }
  // Answers that no row exists, whatever the id, so the set of live ids passed to the sweep alone
  // decides what stays.
  StillExists never() const {
    return [](int64_t) -> base::Result<bool> { return false; };
  }
};

TEST_F(CleanupTest, OldRenditionsAgeOut) {
  auto r = runCleanImageCache(ctx_, env());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Detail, "Nothing to clean") << "no cache folder yet";

  // The two old renditions hold 1000 and 536 bytes, 1536 together, which gives 1.5 KB; the ".tmp"
  // counts as an image like the finished file. The other three stay: one is an hour old, and
  // notes.txt and 12-cover-w300.jpg are a year old but do not have a rendition's name.
  file("cache/images/12-poster-w300.jpg", 1000, 31 * 24h);
  file("cache/images/12-poster-w300.jpg.tmp", 536, 40 * 24h);
  file("cache/images/13-thumb-w200.jpg", 10, 1h);
  file("cache/images/notes.txt", 10, 365 * 24h);
  file("cache/images/12-cover-w300.jpg", 10, 365 * 24h);
  r = runCleanImageCache(ctx_, env());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Detail, "2 cached images removed · 1.5 KB reclaimed");
  EXPECT_FALSE(exists("cache/images/12-poster-w300.jpg"));
  EXPECT_FALSE(exists("cache/images/12-poster-w300.jpg.tmp"));
  EXPECT_TRUE(exists("cache/images/13-thumb-w200.jpg"));
  EXPECT_TRUE(exists("cache/images/notes.txt"));
  EXPECT_TRUE(exists("cache/images/12-cover-w300.jpg"));

  r = runCleanImageCache(ctx_, env());
  EXPECT_EQ(r->Detail, "Nothing to clean");
}

TEST_F(CleanupTest, IDSweepsTakeOnlyOrphans) {
  // The folder counts once however many files it holds, while its bytes include the subfolder: 100
  // + 50 = 150.
  file("assets/items/42/poster.jpg", 100);
  file("assets/items/42/sub/thumb.jpg", 50);
  file("assets/items/7/poster.jpg");
  // Neither abc, 0 nor -3 is a positive whole number, so none can be an id and the folders stay
  // although no row matches them.
  file("assets/items/abc/poster.jpg");
  file("assets/items/0/poster.jpg");
  file("assets/items/-3/poster.jpg");
  file("cache/x/42");  // a file named like an id is no item folder
  fs::rename(dir_.path() / "cache/x/42", dir_.path() / "assets/items/43");
  int64_t bytes = 0;
  // Only 7 is given as live. That leaves 42 as the one orphan, because 43 is a plain file and this
  // sweep takes folders.
  auto n = sweepIDDirs(ctx_, dir_.file("assets/items"), {7}, never(), bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(bytes, 150);
  EXPECT_FALSE(exists("assets/items/42"));
  for (auto kept : {"7", "abc", "0", "-3", "43"}) EXPECT_TRUE(exists(std::string("assets/items/") + kept)) << kept;

  // Here the id is the number before the dash. 77 is unknown and goes with its 20 bytes, 5 is
  // live, and the next three names do not start with a positive number.
  file("cache/fingerprints/77-intro.fp", 20);
  file("cache/fingerprints/5-intro.fp");
  file("cache/fingerprints/readme");
  file("cache/fingerprints/abc-1");
  file("cache/fingerprints/0-x");
  // The reverse of the plain file 43 above: 78 is an unknown id, but this sweep takes files and
  // leaves folders.
  fs::create_directories(dir_.path() / "cache/fingerprints/78-dir");
  bytes = 0;
  n = sweepIDFiles(ctx_, dir_.file("cache/fingerprints"), {5}, never(), bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(bytes, 20);
  EXPECT_FALSE(exists("cache/fingerprints/77-intro.fp"));
  for (auto kept : {"5-intro.fp", "readme", "abc-1", "0-x", "78-dir"})
    EXPECT_TRUE(exists(std::string("cache/fingerprints/") + kept)) << kept;

  // This sweep asks for no ids, only for age: with a limit of 15 minutes the file of 10 minutes
  // stays and the one of 16 goes.
  file("cache/provider-dl/fresh.jpg", 10, 10min);
  file("cache/provider-dl/old.jpg", 30, 16min);
  bytes = 0;
  n = sweepOldFiles(ctx_, dir_.file("cache/provider-dl"), 15min, nowMs_, bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(bytes, 30);
  EXPECT_TRUE(exists("cache/provider-dl/fresh.jpg"));

  bytes = 0;
  EXPECT_EQ(*sweepIDDirs(ctx_, dir_.file("assets/missing"), {}, never(), bytes), 0) << "a missing folder is no error";
  // With no live ids 5-intro.fp would now be an orphan, so there is work left to do; a cancelled
  // sweep must answer with an error and not with a count.
  base::Context stopped = ctx_.WithCancel();
  stopped.Cancel();
  EXPECT_FALSE(sweepIDFiles(stopped, dir_.file("cache/fingerprints"), {}, never(), bytes));
}

// An item created after the run read its id sets is asked for again before its folder goes.
TEST_F(CleanupTest, FilesOfRowsCreatedMidRunSurvive) {
  file("assets/items/7/poster.jpg");
  file("assets/previews/5/index.bif");
  // The set is empty, so 7 and 5 both look like orphans and only the question put to the database
  // just before removal keeps them.
  store::IDSet readEarlier;  // read before item 7 and part 5 existed
  int64_t bytes = 0;
  StillExists item = [&](int64_t id) { return store_->ItemRowExists(ctx_, id); };
  StillExists part = [&](int64_t id) { return store_->PartExists(ctx_, id); };
  EXPECT_EQ(*sweepIDDirs(ctx_, dir_.file("assets/items"), readEarlier, item, bytes), 0);
  EXPECT_EQ(*sweepIDDirs(ctx_, dir_.file("assets/previews"), readEarlier, part, bytes), 0);
  EXPECT_TRUE(exists("assets/items/7/poster.jpg"));
  EXPECT_TRUE(exists("assets/previews/5/index.bif"));
  // The error does not become the sweep's own: the result still holds a value, 0, and the folder
  // is passed over.
  StillExists failing = [](int64_t) -> base::Result<bool> { return base::Fail("database is locked"); };
  EXPECT_EQ(*sweepIDDirs(ctx_, dir_.file("assets/items"), readEarlier, failing, bytes), 0) << "doubt keeps the file";
}

TEST_F(CleanupTest, CleanBundlesSummary) {
  auto r = runCleanBundles(ctx_, env());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Detail, "Nothing to clean");

  // Item 42 and part 99 have no rows. Their files hold 1000 + 300 + 236 = 1536 bytes, or 1.5 KB,
  // and the stored subtitle and the cached one are added up as 2 subtitle files.
  file("assets/items/42/poster.jpg", 1000);
  file("assets/items/7/poster.jpg");
  file("assets/items/8/poster.jpg");  // a soft-deleted item keeps its bundle
  file("assets/subtitles/99/en.srt", 300);
  // Subtitle folders and files go by part id and not by item id: 5 is a live part, while no item 5
  // exists.
  file("assets/subtitles/5/en.srt");
  file("cache/subtitles/99-3.vtt", 236);
  file("cache/subtitles/5-3.vtt");
  file("cache/images/7-poster-w300.jpg");
  r = runCleanBundles(ctx_, env());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Detail, "1 item bundle, 2 subtitle files removed · 1.5 KB reclaimed");
  for (auto kept : {"assets/items/7", "assets/items/8", "assets/subtitles/5", "cache/subtitles/5-3.vtt",
                    "cache/images/7-poster-w300.jpg"})
    EXPECT_TRUE(exists(kept)) << kept;

  // Each file has the default 10 bytes, and six of them make the 60 B. The images go although they
  // are new, because items 40 and 41 do not exist; the preview and the chapter folder are counted
  // together as analysis folders.
  file("cache/images/40-poster-w300.jpg");
  file("cache/images/41-thumb-w300.jpg");
  file("cache/provider-dl/a.jpg", 10, 1h);
  file("assets/previews/99/index.bif");
  file("assets/chapters/98/1.jpg");
  file("cache/fingerprints/97-intro.fp");
  r = runCleanBundles(ctx_, env());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Detail,
            "2 cached images, 1 scratch download, 2 analysis folders, 1 fingerprint removed · 60 B reclaimed");
}

TEST_F(CleanupTest, PeriodicRefreshMarksStaleItems) {
  int kicks = 0;
  scans_.KickRefresher = [&] { ++kicks; };
  // Item 7 has no metadata state row yet, so it does not count as stale and the refresher is not
  // woken.
  auto r = runPeriodicRefresh(ctx_, env());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Detail, "Metadata is fresh — nothing to refresh");
  EXPECT_EQ(kicks, 0);

  // All four state rows are 31 days old. Items 7, 9 and 10 are marked, which gives the 3, and a
  // single kick serves them all.
  int64_t old = nowMs_ - std::chrono::milliseconds(31 * 24h).count();
  ASSERT_TRUE(dbs_.catalogue->Conn(ctx_)->ExecScript(
      "INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at)"
      " VALUES (9, 1, 'movie', 'g9', 'Nine', 'nine', 1, 1), (10, 1, 'movie', 'g10', 'Ten', 'ten', 1, 1);"
      "INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at) VALUES"
      " (7, 'b', 'p7', 1, " +
      std::to_string(old) + "), (9, 'b', 'p9', 1, " + std::to_string(old) +
      "),"
      " (10, 'b', 'p10', 1, " +
      std::to_string(old) + "), (8, 'b', 'p8', 1, " + std::to_string(old) + ");"));
  r = runPeriodicRefresh(ctx_, env());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Detail, "re-fetching 3 items across 1 library") << "the deleted item is left alone";
  EXPECT_EQ(kicks, 1);
}

TEST_F(CleanupTest, RefreshLibrariesQueuesScans) {
  std::string reason;
  int libraries = 0;
  // The stub holds libraries by reference, so each case below changes its answer without a new
  // stub.
  scans_.EnqueueAll = [&](const base::Context&, std::string_view why) -> base::Result<int> {
    reason = why;
    return libraries;
  };
  struct Case {
    int libraries;
    std::string want;
  } cases[] = {{0, "No libraries to scan"}, {1, "queued scans for 1 library"}, {3, "queued scans for 3 libraries"}};
  for (const auto& c : cases) {
    libraries = c.libraries;
    auto r = runRefreshLibraries(ctx_, env());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Detail, c.want);
    EXPECT_EQ(reason, "maintenance");
  }
  scans_.EnqueueAll = [](const base::Context&, std::string_view) -> base::Result<int> {
    return base::Fail("database is locked");
  };
  // The error reaches the caller with its text unchanged, without a prefix from the task.
  EXPECT_EQ(runRefreshLibraries(ctx_, env()).error().Message(), "database is locked");
}

TEST_F(CleanupTest, AnalysisBatchSummaries) {
  // One body serves the whole test. It looks at the analysis hooks when it is called and not when
  // it is built, so hooks set later take effect; with none set it reports that analysis is not
  // available.
  Body intro = runAnalysis("intro", 300);
  auto r = intro(ctx_, env());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Detail, "media analysis is not available on this server");

  bool on = false;
  base::Result<AnalysisSummary> answer = AnalysisSummary{};
  std::string askedKind;
  int askedLimit = 0;
  // Both hooks capture by reference, so setting on and answer below steers the later calls.
  analysis_.KindEnabled = [&](const base::Context&, std::string_view) { return on; };
  analysis_.RunBacklog = [&](const base::Context&, std::string_view kind, int limit) {
    askedKind = kind;
    askedLimit = limit;
    return answer;
  };
  EXPECT_EQ(intro(ctx_, env())->Detail, "Turned off under Library › Media analysis — nothing run");
  EXPECT_EQ(askedLimit, 0) << "no batch while off";

  on = true;
  struct Case {
    AnalysisSummary s;
    std::string want;
  } cases[] = {
      {{12, 2, 0, 40}, "12 done, 2 failed · 40 remaining"},
      {{0, 0, 0, 40}, "Nothing to do"},
      {{3, 0, 1, 0}, "3 done, 1 skipped"},
      {{1, 1, 1, 1}, "1 done, 1 failed, 1 skipped · 1 remaining"},
  };
  // The counts are done, failed, skipped and remaining, and zero counts are left out. When the
  // first three are all zero the text is "Nothing to do", even with 40 remaining.
  for (const auto& c : cases) {
    answer = c.s;
    EXPECT_EQ(intro(ctx_, env())->Detail, c.want);
  }
  EXPECT_EQ(askedKind, "intro");
  EXPECT_EQ(askedLimit, 300);
  // Cancellation must stay recognisable as ErrCanceled and not be turned into a summary or a plain
  // text error.
  answer = base::Fail(base::Error::Of(base::ErrCanceled));
  EXPECT_TRUE(intro(ctx_, env()).error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace orvo::tasks
