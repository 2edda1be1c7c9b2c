// Backups and optimisation over real database files: copies that open as complete databases,
// private files and folders, names by local date, pruning, stale ".tmp" files, the free-space
// refusal, failures that leave nothing behind, and the backup folder preference.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/text.h"
#include "store/activity.h"
#include "store/tasks.h"
#include "tasks/bodies.h"
#include "tasks/runner.h"
#include "tasks_fixture.h"

namespace orvo::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the results from outside the task bodies: by file names, by modes, and by opening each
// copy through a pool of its own.
class BackupTest : public TasksTest {
 public:
  // Only builds the path and creates nothing. The preference test relies on it being the runner's
  // default folder as well.
  std::string backups() const { return dir_.file("backups"); }

  // Returns the permission, set-id and sticky bits. If stat fails, the zeroed struct yields 0, so
  // a caller's comparison with 0600 or 0700 fails too.
  static int mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return int(st.st_mode & 07777);
  }
  // Writes one byte and sets both times to mtimeMs cut to whole seconds. The stream is a temporary
  // that closes at the end of its statement, so the write is over before utimensat sets the time.
  static void touch(const std::string& path, int64_t mtimeMs) {
    std::ofstream(path) << "x";
    timespec times[2] = {{mtimeMs / 1000, 0}, {mtimeMs / 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Lists folders as well as files, and sorts because directory_iterator promises no order. A
  // missing folder makes the iterator throw.
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Opens a copy as a database of its own: complete, and holding the value written before.
  static void expectRestorable(const std::string& path, const std::string& query, int64_t want) {
    auto pool = db::Pool::Open(path);
    ASSERT_TRUE(pool) << pool.error().Message();
    base::Context ctx;
    {
      auto check = (*pool)->Query(ctx, "PRAGMA integrity_check");
      ASSERT_TRUE(check);
      std::string verdict;
      ASSERT_TRUE(*check->One([&](const db::Row& r) { verdict = r.Text(0); }));
      EXPECT_EQ(verdict, "ok") << path;
    }
    auto st = (*pool)->Query(ctx, query);
    ASSERT_TRUE(st) << st.error().Message();
    // No count can be -1, so a value that was never read cannot pass for a real result.
    int64_t got = -1;
    ASSERT_TRUE(*st->One([&](const db::Row& r) { got = r.Int64(0); }));
    EXPECT_EQ(got, want) << path;
  }
};

TEST_F(BackupTest, CopiesOpenAsCompletePrivateDatabases) {
  // Each database gets a fresh row: the preference goes to cloud_state in orvo.db and the activity
  // to activity_log in stats.db. The counts at the end then tell real copies from empty schemas.
  setPref("marker", "one");
  store::ActivityRow row;
  row.Kind = "scan.finished";
  row.Level = "info";
  row.Title = "Films";
  ASSERT_TRUE(store_->AppendActivity(ctx_, row));

  auto r = RunBackup(ctx_, env(backups()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(names(backups()), (std::vector<std::string>{"orvo-2026-03-05.db", "stats-2026-03-05.db"}));
  EXPECT_EQ(mode(backups()), 0700) << "a folder the server creates is private";
  for (const auto& n : names(backups())) EXPECT_EQ(mode(backups() + "/" + n), 0600) << n;
  EXPECT_TRUE(std::regex_match(
      r->Detail, std::regex("orvo-2026-03-05\\.db, stats-2026-03-05\\.db \\([0-9.]+ KB\\) in " + backups())))
      << r->Detail;
  expectRestorable(backups() + "/orvo-2026-03-05.db", "SELECT count(*) FROM cloud_state WHERE value = 'one'", 1);
  expectRestorable(backups() + "/stats-2026-03-05.db", "SELECT count(*) FROM activity_log", 1);
}

TEST_F(BackupTest, SameDayReplacesAndThreeAreKept) {
  fs::create_directories(backups());
  // With the run's own copy for day 5 each database has five dated files. The newest three stay,
  // so days 1 and 2 go, two files for each database, which makes the 4 in the summary. All files
  // share one modification time, so only the date in the name can decide.
  for (int day = 1; day <= 4; ++day) {
    touch(backups() + "/orvo-2026-03-0" + std::to_string(day) + ".db", nowMs_);
    touch(backups() + "/stats-2026-03-0" + std::to_string(day) + ".db", nowMs_);
  }
  // The month and day lack their leading zeros, so this is not a backup name: it is neither
  // counted among the three nor removed.
  touch(backups() + "/orvo-2026-3-5.db", nowMs_);
  touch(backups() + "/notes.txt", nowMs_);
  fs::create_directories(backups() + "/orvo-2026-01-01.db");  // a folder is never touched

  setPref("marker", "first");
  auto r = RunBackup(ctx_, env(backups()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Detail.ends_with(" · 4 old removed")) << r->Detail;
  EXPECT_EQ(names(backups()),
            (std::vector<std::string>{"notes.txt", "orvo-2026-01-01.db", "orvo-2026-03-03.db", "orvo-2026-03-04.db",
                                      "orvo-2026-03-05.db", "orvo-2026-3-5.db", "stats-2026-03-03.db",
                                      "stats-2026-03-04.db", "stats-2026-03-05.db"}));

  // A second run on the same local day replaces that day's copies and removes nothing.
  setPref("marker", "second");
  nowMs_ = at(2026, 3, 5, 23, 59);
  r = RunBackup(ctx_, env(backups()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Detail.contains("old removed")) << r->Detail;
  // Three copies for each database, the text file, the folder and the unpadded name make nine, as
  // before the second run.
  EXPECT_EQ(names(backups()).size(), 9u);
  expectRestorable(backups() + "/orvo-2026-03-05.db", "SELECT count(*) FROM cloud_state WHERE value = 'second'", 1);
}

TEST_F(BackupTest, StaleTemporaryFilesGoAfterADay) {
  fs::create_directories(backups());
  int64_t now = nowMs_;
  // Both age and name must fit before a file goes. The first is 48 hours old and goes, the second
  // is only one hour old and could still be in use, and x.db.tmp is 20 days old but does not carry
  // a backup's name.
  touch(backups() + "/orvo-2026-03-01.db.tmp", now - std::chrono::milliseconds(48h).count());
  touch(backups() + "/stats-2026-03-04.db.tmp", now - std::chrono::milliseconds(1h).count());
  touch(backups() + "/x.db.tmp", now - std::chrono::milliseconds(480h).count());
  ASSERT_TRUE(RunBackup(ctx_, env(backups())));
  auto left = names(backups());
  EXPECT_FALSE(std::count(left.begin(), left.end(), "orvo-2026-03-01.db.tmp"));
  EXPECT_TRUE(std::count(left.begin(), left.end(), "stats-2026-03-04.db.tmp"));
  EXPECT_TRUE(std::count(left.begin(), left.end(), "x.db.tmp"));
}

TEST_F(BackupTest, FreeSpaceRefusalAndUnknownFreeSpace) {
  // The first number is the free space, as "have 1000 B" in the message shows.
  diskFree_ = [](std::string_view) { return base::DiskUsage{1000, 5000}; };
  auto r = RunBackup(ctx_, env(backups()));
  ASSERT_FALSE(r);
  // The need is the 256 MB headroom and both databases with their logs, which grow with the schema.
  EXPECT_TRUE(std::regex_match(
      r.error().Message(),
      std::regex("not enough free space in " + backups() + " \\(need about 2[5-9][0-9]\\.[0-9] MB, have 1000 B\\)")))
      << r.error().Message();
  // The folder must exist for names to list it, so the refusal comes after the folder is made but
  // before a copy is begun.
  EXPECT_TRUE(names(backups()).empty()) << "nothing written";

  diskFree_ = [](std::string_view) { return base::DiskUsage{}; };
  EXPECT_TRUE(RunBackup(ctx_, env(backups()))) << "unknown free space does not block";
}

TEST_F(BackupTest, FailuresLeaveNoBackupBehind) {
  fs::create_directories(backups());
  touch(backups() + "/orvo-2026-03-02.db", nowMs_);
  // A derived context is cancelled, so ctx_ itself stays usable for the run further down.
  base::Context stopped = ctx_.WithCancel();
  stopped.Cancel();
  auto r = RunBackup(stopped, env(backups()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("backing up orvo.db: ")) << r.error().Message();
  EXPECT_EQ(names(backups()), std::vector<std::string>{"orvo-2026-03-02.db"}) << "no copy, no .tmp, nothing pruned";

  std::ofstream(dir_.file("a-file")) << "x";
  r = RunBackup(ctx_, env(dir_.file("a-file")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("backup directory " + dir_.file("a-file") + " cannot be created: "))
      << r.error().Message();
}

TEST_F(BackupTest, UnusablePreferenceFallsBackToTheDefault) {
  Runner runner({*store_, scans_, &bus_, base::Logger(log_), paths_, &base::SteadyTimer(), clock(), diskFree_});
  setPref("maintenanceBackupDir", "bk/daily");
  auto status = runner.BackupDirStatus(ctx_);
  EXPECT_EQ(status.Default, backups());
  EXPECT_EQ(status.Effective, backups());
  EXPECT_EQ(status.Pref, "bk/daily");
  EXPECT_EQ(status.Error, "must be an absolute path");
  EXPECT_GT(status.TotalBytes, 0);

  // The log line, the state row and the copy are effects of the run itself, so they are checked
  // only after DrainManual.
  ASSERT_TRUE(runner.RunNow(ctx_, "backup-database"));
  runner.DrainManual(ctx_);
  EXPECT_TRUE(log_->contains("backup dir pref unusable — using the default"));
  auto states = store_->TaskStates(ctx_);
  ASSERT_TRUE(states);
  const auto& row = states->at("backup-database");
  EXPECT_EQ(row.LastStatus, "ok");
  EXPECT_TRUE(row.LastDetail.ends_with(" in " + backups())) << row.LastDetail;
  EXPECT_TRUE(fs::exists(backups() + "/orvo-2026-03-05.db"));

  // A usable one is taken cleaned.
  setPref("maintenanceBackupDir", dir_.file("elsewhere/./daily/"));
  // The same runner sees the new value, so the preference is read on each call and not kept from
  // construction.
  status = runner.BackupDirStatus(ctx_);
  EXPECT_EQ(status.Effective, dir_.file("elsewhere/daily"));
  EXPECT_EQ(status.Error, "");
}

TEST_F(BackupTest, OptimizeCompactsBothDatabases) {
  // About 400,000 bytes of values are written and then deleted, which leaves free pages in the
  // file for the compaction to give back.
  for (int i = 0; i < 200; ++i) setPref("filler" + std::to_string(i), std::string(2000, 'x'));
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "DELETE FROM cloud_state"));
  auto r = runOptimize(ctx_, env());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(std::regex_match(r->Detail, std::regex("orvo\\.db [0-9.]+ [KM]?B → [0-9.]+ [KM]?B · "
                                                     "stats\\.db [0-9.]+ [KM]?B → [0-9.]+ [KM]?B")))
      << r->Detail;
}

TEST_F(BackupTest, OptimizeNotesADeferredCheckpoint) {
  // A reader holds a snapshot older than the log's last frames, so the log cannot be truncated.
  auto reader = dbs_.catalogue->begin(ctx_);
  ASSERT_TRUE(reader);
  auto snap = reader->Query("SELECT count(*) FROM cloud_state");
  // A deferred SQLite transaction takes its snapshot at the first read, not at its beginning, so
  // the row must be read before setPref writes. In the other order the snapshot would include that
  // write and hold nothing back.
  ASSERT_TRUE(snap && *snap->One([](const db::Row&) {}));
  setPref("after", "the reader began");
  auto r = runOptimize(ctx_, env());
  ASSERT_TRUE(r) << r.error().Message();
  // The summary is cut at the first separator so that the suffix is looked for on orvo.db alone,
  // the only database with an open reader.
  auto catalogue = r->Detail.substr(0, r->Detail.find(" · "));
  EXPECT_TRUE(catalogue.ends_with(" (checkpoint deferred)")) << r->Detail;
}

}  // namespace
}  // namespace orvo::tasks
