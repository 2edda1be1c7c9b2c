/*
 * Checks how a configured transcode folder is accepted, from the path rules up to the manager's
 * fallback. ValidateTempDir judges the path against the data directory and the libraries, and
 * ProbeTempDir then proves the folder usable by creating it and writing a short-lived file.
 * Manager::SessionRoot and Manager::TempDirStatus report the outcome of both for the current
 * preference and use the default folder on failure, but only SessionRoot logs a warning. The tests
 * work on real folders and links, with /sys as a place that refuses writes.
 */
#include "transcode/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture_log.h"
#include "pref_map.h"
#include "temp_dir.h"
#include "transcode/manager.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLogger;
using testing::PrefMap;
using testing::TempDir;

// Must match the start of the logged message, because warnings() finds records by it. After a
// mismatch the checks for zero warnings would still pass, while those for one or more would fail.
constexpr std::string_view kUnusable = "transcode temp dir pref unusable — using the default";

// Success becomes an empty string, so a table can list accepted and refused inputs in the same
// column.
std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().Message(); }

// The directory must exist, since the iterator throws otherwise. Only the prefix is compared
// because the rest of the probe's name is not fixed.
bool holdsProbeFile(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".orvo-write-probe-")) return true;
  return false;
}

// Overlap is refused in both directions and judged by whole path components after links are
// resolved: /var/lib/application shares only leading text with /var/lib/app and passes, while
// /var/lib contains it and fails. An empty proposal passes, and an empty data directory or library
// entry is skipped rather than matched against everything. Messages quote the protected folder as
// it was configured, not its resolved form.
TEST(ValidateTempDir, RefusesRelativeRootDataDirAndLibraries) {
  TempDir t;
  fs::create_directories(t / "media/films");
  fs::create_directories(t / "data");
  // The links give the same folders a second name, so a plain text comparison would miss these
  // overlaps.
  fs::create_directory_symlink(t / "media/films", t / "to-films");
  fs::create_directory_symlink(t / "data", t / "to-data");
  std::string films = t.file("media/films");
  const std::string dataMsg =
      "cannot be inside, equal to, or contain the server data directory (/var/lib/app) — leave empty for the default";
  const std::string filmsMsg =
      "cannot be inside, equal to, or contain the library folder " + films + " — never a media folder";
  struct Case {
    std::string path, dataDir;
    std::vector<std::string> libraries;
    std::string want;
  } cases[] = {
      {"", "/var/lib/app", {films}, ""},
      {"relative/dir", "", {}, "must be an absolute path"},
      {"/", "", {}, "cannot be the filesystem root"},
      {"//", "", {}, "cannot be the filesystem root"},
      {"/srv/..", "", {}, "cannot be the filesystem root"},
      {"/var/lib/app", "/var/lib/app", {}, dataMsg},
      {"/var/lib/app/tmp", "/var/lib/app", {}, dataMsg},
      {"/var/lib", "/var/lib/app", {}, dataMsg},
      {"/var/lib/application", "/var/lib/app", {}, ""},
      {"/var/lib/app/tmp", "", {}, ""},
      // Through a link into the library folder, also below a folder not made yet.
      {t.file("to-films"), "", {"", films}, filmsMsg},
      {t.file("to-films/transcode/new"), "", {films}, filmsMsg},
      {t.file("media"), "", {films}, filmsMsg},
      {t.file("media/films-tmp"), "", {films}, ""},
      // The data directory named through a link, the proposal through the real folder.
      {t.file("data/tx"),
       t.file("to-data"),
       {},
       "cannot be inside, equal to, or contain the server data directory (" + t.file("to-data") +
           ") — leave empty for the default"},
      // The data directory is checked before the libraries.
      {t.file("media"),
       t.file("media"),
       {films},
       "cannot be inside, equal to, or contain the server data directory (" + t.file("media") +
           ") — leave empty for the default"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(ValidateTempDir(c.path, c.dataDir, c.libraries)), c.want) << c.path;
}

// Missing parents are created too, and trailing slashes do no harm. The second probe takes the
// path where nothing has to be made.
TEST(ProbeTempDir, CreatesFolderAndLeavesNoProbeFile) {
  TempDir t;
  fs::path dir = t / "a/b/transcode";
  ASSERT_EQ(errorOf(ProbeTempDir(dir.string() + "//")), "");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(holdsProbeFile(dir));
  ASSERT_EQ(errorOf(ProbeTempDir(dir.string())), "");  // existing and writable
  EXPECT_FALSE(holdsProbeFile(dir));
}

// The step named depends on what exists: /sys is already a folder, so creation succeeds and the
// open fails, whereas a regular file on the path stops the probe at mkdir. Comparing only the
// start leaves room for the reason that varies.
TEST(ProbeTempDir, FailuresNameTheStepAndTheSystemError) {
  TempDir t;
  std::ofstream(t / "file") << "x";
  struct Case {
    std::string path, want;
  } cases[] = {
      {t.file("file/sub"), "cannot be created: mkdir " + t.file("file/sub") + ": Not a directory"},
      {t.file("file"), "cannot be created: mkdir " + t.file("file") + ": Not a directory"},
      // sysfs refuses new files and folders even to root.
      {"/sys", "is not writable: open /sys/.orvo-write-probe-*: Permission denied"},
      {"/sys/orvo-transcode", "cannot be created: mkdir /sys/orvo-transcode: "},  // reason varies by user
  };
  for (const auto& c : cases)
    EXPECT_TRUE(errorOf(ProbeTempDir(c.path)).starts_with(c.want)) << errorOf(ProbeTempDir(c.path));
}

TEST(ProbeTempDir, ReadOnlyFolderRefusedToUnprivilegedUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into folders without write permission";
  TempDir t;
  fs::create_directories(t / "ro");
  // Execute permission stays so that names inside can still be looked up; only the missing write
  // permission causes the refusals.
  fs::permissions(t / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(errorOf(ProbeTempDir(t.file("ro"))),
            "is not writable: open " + t.file("ro") + "/.orvo-write-probe-*: Permission denied");
  EXPECT_EQ(errorOf(ProbeTempDir(t.file("ro/new"))),
            "cannot be created: mkdir " + t.file("ro/new") + ": Permission denied");
  // The checks above are EXPECT, not ASSERT, so this restore runs even when one of them fails.
  fs::permissions(t / "ro", fs::perms::owner_all);
}

// Members are initialised in declaration order, so t, prefs, log and tools must stay above m,
// which is built from them. The fixture must not be copied or moved, because LibraryRoots captures
// this.
struct ManagerFixture {
  TempDir t;
  PrefMap prefs;
  std::pair<std::shared_ptr<testing::CaptureLog>, base::Logger> log = CaptureLogger();
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  Manager m{{.Ffmpeg = "ffmpeg",
             .TempDir = t.file("data/cache/transcode"),
             .Prefs = prefs,
             .Log = log.second,
             .Tools = tools}};
  base::Context ctx;

  // The default folder lies inside the data directory, where a preference would be refused:
  // data/cache/transcode serves as the fallback, yet data/tx is rejected.
  ManagerFixture() {
    fs::create_directories(t / "data/cache/transcode");
    fs::create_directories(t / "media/shows");
    m.DataDir = t.file("data");
    m.LibraryRoots = [this](const base::Context&) { return std::vector<std::string>{t.file("media/shows")}; };
  }
  // Counts over the whole life of the fixture, so expected values in a test add up instead of
  // starting again after each step.
  std::size_t warnings() const { return log.first->starting(kUnusable).size(); }
};

TEST(SessionRoot, UsesValidPreferenceElseDefaultWithOneWarningPerFailure) {
  ManagerFixture f;
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.m.TempDir());

  // The trailing slash is gone from the returned root, and the same cleaned form appears in the
  // later warning.
  f.prefs.set("transcodeTempDir", f.t.file("ram") + "/tx/");
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.t.file("ram/tx"));
  EXPECT_TRUE(fs::is_directory(f.t / "ram/tx"));
  EXPECT_EQ(f.warnings(), 0u);

  // The folder turns into a file: the next sessions fall back, warned once.
  fs::remove_all(f.t / "ram");
  std::ofstream(f.t / "ram") << "x";
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.m.TempDir());
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.m.TempDir());
  ASSERT_EQ(f.warnings(), 1u);
  auto rec = f.log.first->starting(kUnusable)[0];
  EXPECT_EQ(rec.level, base::level::Warn);
  ASSERT_EQ(rec.attrs.size(), 3u);
  // Attribute order is the refused folder, the folder used instead, then the error text.
  EXPECT_EQ(rec.attrs[0].value.Text(), f.t.file("ram/tx"));
  EXPECT_EQ(rec.attrs[1].value.Text(), f.m.TempDir());
  EXPECT_EQ(rec.attrs[2].value.Text(), "cannot be created: mkdir " + f.t.file("ram/tx") + ": Not a directory");

  // A value over a library folder is refused by validation, warned under its raw value.
  f.prefs.set("transcodeTempDir", f.t.file("media/shows/tx"));
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.m.TempDir());
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.m.TempDir());
  EXPECT_EQ(f.warnings(), 2u);

  // A fix and a second failure of the same kind warns again.
  f.prefs.set("transcodeTempDir", f.t.file("fine"));
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.t.file("fine"));
  // This path is refused for lying in the data directory. The third warning shows that the success
  // just before did not silence later failures.
  f.prefs.set("transcodeTempDir", f.t.file("data/tx"));
  EXPECT_EQ(f.m.SessionRoot(f.ctx), f.m.TempDir());
  EXPECT_EQ(f.warnings(), 3u);
}

TEST(TempDirStatus, ReportsPreferenceErrorsWithoutLogging) {
  ManagerFixture f;
  auto s = f.m.TempDirStatus(f.ctx);
  EXPECT_EQ(s.Default, f.m.TempDir());
  EXPECT_EQ(s.Effective, s.Default);
  EXPECT_EQ(s.Pref, "");
  EXPECT_EQ(s.Error, "");
  EXPECT_GT(s.TotalBytes, 0);
  EXPECT_GE(s.TotalBytes, s.FreeBytes);

  // Pref keeps the text as stored while Effective holds the normalised path. Asking for the status
  // also creates the folder, as the probe is part of it.
  f.prefs.set("transcodeTempDir", f.t.file("fast/./tx"));
  s = f.m.TempDirStatus(f.ctx);
  EXPECT_EQ(s.Pref, f.t.file("fast/./tx"));
  EXPECT_EQ(s.Effective, f.t.file("fast/tx"));
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(fs::is_directory(f.t / "fast/tx"));

  f.prefs.set("transcodeTempDir", "tx");
  s = f.m.TempDirStatus(f.ctx);
  EXPECT_EQ(s.Effective, s.Default);
  EXPECT_EQ(s.Error, "must be an absolute path");

  f.prefs.set("transcodeTempDir", "/sys/orvo-transcode");
  s = f.m.TempDirStatus(f.ctx);
  EXPECT_EQ(s.Effective, s.Default);
  EXPECT_TRUE(s.Error.starts_with("cannot be created: mkdir /sys/orvo-transcode: ")) << s.Error;
  // Two failing preferences were reported through Error alone, so the status can be polled without
  // filling the log.
  EXPECT_EQ(f.warnings(), 0u);
}

// The walk up from not/yet/made ends at the temporary folder, so both calls measure the same
// filesystem. Only the totals are compared for equality, as free space can change between the
// calls.
TEST(DiskFree, MissingFolderReportsNearestExistingAncestor) {
  TempDir t;
  DiskUsage here = DiskFree(t.path().string());
  DiskUsage missing = DiskFree(t.file("not/yet/made"));
  EXPECT_GT(here.totalBytes, 0);
  EXPECT_EQ(missing.totalBytes, here.totalBytes);
  EXPECT_GT(missing.freeBytes, 0);
}

}  // namespace
}  // namespace orvo::transcode
