// The dev-scan command of the real program on a folder of generated clips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/open.h"
#include "media_fixtures.h"
#include "scanner/walk.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs orvo-server with the data folder and the arguments (under the given umask when set);
// standard error joins the output.
Outcome runDevScan(const std::string& dataDir, const std::string& args, const std::string& umask = "") {
  std::string cmd = (umask.empty() ? "" : "umask " + umask + "; ") + "ORVO_DATA_DIR='" + dataDir + "' '" +
                    std::string(ORVO_BINARY_DIR) + "/orvo-server' dev-scan " + args + " 2>&1";
  Outcome out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
  int status = ::pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Nests count folders named "d" below dir. Each is made relative to its parent, since the
// chain's full path is far longer than any path the system accepts.
bool makeChain(const std::string& dir, int count) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < count && fd >= 0; ++i) {
    int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Removes the chain made by makeChain, deepest folder first, climbing back through "..".
void removeChain(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  for (; fd >= 0 && depth > 0; --depth) {
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up >= 0) ::unlinkat(up, "d", AT_REMOVEDIR);
    fd = up;
  }
  if (fd >= 0) ::close(fd);
}

TEST(DevScan, ScansAFolderIntoTheCatalogueAndFindsItsLibraryAgain) {
  orvo::testmedia::MediaSet media;
  ASSERT_TRUE(media.error().empty()) << media.error();
  orvo::testing::TempDir dir;
  std::string shows = dir.file("Shows");
  std::filesystem::create_directories(shows + "/Alpha/Season 1");
  std::filesystem::copy_file(media.mp4, shows + "/Alpha/Season 1/Alpha S01E01.mp4");

  Outcome first = runDevScan(dir.file("data"), "--path '" + shows + "/' --type show --title Series");
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("msg=\"library created\" id=1 path=" + shows + " type=show"), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("msg=\"scan finished\""), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("seen=1 probed=1 added=2 updated=0 removed=0 matched=0"), std::string::npos)
      << first.output;

  Outcome again = runDevScan(dir.file("data"), "--path '" + shows + "'");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("library created"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("seen=1 probed=0 added=0 updated=0 removed=0"), std::string::npos) << again.output;

  auto dbs = orvo::db::Open(dir.file("data/orvo.db"), dir.file("data/stats.db"));
  ASSERT_TRUE(dbs) << dbs.error().message();
  orvo::base::Context ctx;
  auto count = [&](orvo::db::Pool& pool, const char* sql) {
    int64_t n = -1;
    auto st = pool.query(ctx, sql);
    EXPECT_TRUE(st && st->one([&](const orvo::db::Row& r) { n = r.int64(0); }));
    return n;
  };
  EXPECT_EQ(count(*dbs->catalogue, "SELECT COUNT(*) FROM items"), 3);  // show, season, episode
  EXPECT_EQ(count(*dbs->catalogue, "SELECT COUNT(*) FROM streams WHERE is_external = 0"), 3);
  EXPECT_EQ(count(*dbs->stats, "SELECT COUNT(*) FROM scan_runs WHERE status = 'done'"), 2);

  Outcome missing = runDevScan(dir.file("data"), "--path '" + dir.file("nowhere") + "'");
  EXPECT_EQ(missing.status, 0) << missing.output;  // an unreachable folder is logged, not fatal
  EXPECT_NE(missing.output.find("is unreachable"), std::string::npos) << missing.output;
}

// Anyone who can write into a library can nest folders without end: the scan walks a bounded
// depth, warns once about the folder it leaves out, and finishes.
TEST(DevScan, ThirtyThousandNestedFoldersEndWithAWarning) {
  orvo::testmedia::MediaSet media;
  ASSERT_TRUE(media.error().empty()) << media.error();
  // In memory where the machine has a tmpfs: on a disk, removing the chain takes minutes.
  bool shm = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
  orvo::testing::TempDir dir(shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
  std::string films = dir.file("Films");
  std::filesystem::create_directories(films + "/Alpha (1999)");
  std::filesystem::copy_file(media.mp4, films + "/Alpha (1999)/Alpha.mp4");
  struct Cleanup {
    std::string chain;
    ~Cleanup() { removeChain(chain); }
  } cleanup{films};
  ASSERT_TRUE(makeChain(films, 30000));

  Outcome out = runDevScan(dir.file("data"), "--path '" + films + "'");
  ASSERT_EQ(out.status, 0) << out.output.substr(0, 4000);
  std::string cut = films;
  for (int level = 0; level <= orvo::scanner::maxWalkDepth; ++level) cut += "/d";
  std::string warn = "level=WARN msg=\"Scanner: not walking into '" + cut + "': folders nest deeper than";
  auto at = out.output.find(warn);
  EXPECT_NE(at, std::string::npos) << out.output.substr(0, 4000);
  EXPECT_EQ(out.output.find("level=WARN", at + 1), std::string::npos) << "one WARN";
  EXPECT_NE(out.output.find("seen=1 probed=1 added=1"), std::string::npos) << out.output.substr(0, 4000);
}

// Containers often run with umask 000: the assets a scan makes still get folders 0755 and
// files 0644, also the poster that ffmpeg writes.
TEST(DevScan, AssetModesHoldUnderAnOpenUmask) {
  orvo::testmedia::MediaSet media;
  ASSERT_TRUE(media.error().empty()) << media.error();
  orvo::testing::TempDir dir;
  std::string movies = dir.file("Movies");
  std::filesystem::create_directories(movies + "/Clip (2020)");
  std::filesystem::copy_file(media.mp4, movies + "/Clip (2020)/Clip (2020).mp4");

  Outcome scan = runDevScan(dir.file("data"), "--path '" + movies + "'", "000");
  ASSERT_EQ(scan.status, 0) << scan.output;
  std::string assets = dir.file("data/assets");
  int folders = 0, files = 0, posters = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(assets)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    if (S_ISDIR(st.st_mode)) {
      ++folders;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << e.path();
    } else {
      ++files;
      posters += e.path().filename() == "poster.jpg";
      EXPECT_EQ(st.st_mode & 07777, 0644u) << e.path();
    }
  }
  EXPECT_GE(folders, 2) << scan.output;  // items/<id>
  EXPECT_GE(posters, 1) << scan.output;
  EXPECT_EQ(files, posters) << scan.output;
}

}  // namespace
