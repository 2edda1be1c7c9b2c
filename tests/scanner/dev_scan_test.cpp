// The dev-scan command of the real program on a folder of generated clips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "db/open.h"
#include "media_fixtures.h"
#include "scanner/walk.h"
#include "standin_server.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs orvo-server with the data folder and the arguments (under the given umask when set);
// standard error joins the output. Without a metadata URL a new data folder gets a
// configuration without one, so matching stays off and nothing leaves the machine.
Outcome runDevScan(const std::string& dataDir, const std::string& args, const std::string& umask = "",
                   const std::string& metadataURL = "") {
  if (metadataURL.empty() && !std::filesystem::exists(dataDir + "/config.toml")) {
    std::filesystem::create_directories(dataDir);
    std::ofstream(dataDir + "/config.toml") << "[metadata]\nurl = \"\"\n";
  }
  std::string cmd = (umask.empty() ? "" : "umask " + umask + "; ") +
                    (metadataURL.empty() ? "" : "ORVO_METADATA_URL='" + metadataURL + "' ") + "ORVO_DATA_DIR='" +
                    dataDir + "' '" + std::string(ORVO_BINARY_DIR) + "/orvo-server' dev-scan " + args + " 2>&1";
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
  ASSERT_TRUE(dbs) << dbs.error().Message();
  orvo::base::Context ctx;
  auto count = [&](orvo::db::Pool& pool, const char* sql) {
    int64_t n = -1;
    auto st = pool.Query(ctx, sql);
    EXPECT_TRUE(st && st->One([&](const orvo::db::Row& r) { n = r.Int64(0); }));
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

// Containers often run with umask 000: the assets a scan makes are still the owner's alone,
// folders 0700 and files 0600, also the poster that ffmpeg writes.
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
      EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    } else {
      ++files;
      posters += e.path().filename() == "poster.jpg";
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
  }
  EXPECT_GE(folders, 2) << scan.output;  // items/<id>
  EXPECT_GE(posters, 1) << scan.output;
  EXPECT_EQ(files, posters) << scan.output;
}

// Copies the clip to path with content of its own (a different title tag).
void distinctClip(const std::string& clip, const std::string& path, int seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(orvo::testmedia::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-map", "0:v:0", "-map",
                                         "0:a", "-c", "copy", "-metadata", "title=clip " + std::to_string(seed), path}),
            0);
}

bool isJPEG(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[3] = {};
  in.read(head, 3);
  return in && head[0] == '\xFF' && head[1] == '\xD8' && head[2] == '\xFF';
}

// With the stand-in metadata service, --refresh gives films and shows their canonical GUIDs,
// the provider's fields and JPEG artwork; a film it does not know keeps what the scan gave.
TEST(DevScan, RefreshFetchesMetadataAndArtwork) {
  orvo::testmedia::MediaSet media;
  ASSERT_TRUE(media.error().empty()) << media.error();
  orvo::testing::StandinMetadata standin;
  orvo::testing::TempDir dir;
  std::string films = dir.file("Films"), shows = dir.file("Shows");
  distinctClip(media.mp4, films + "/The Matrix (1999)/The Matrix (1999).mkv", 1);
  distinctClip(media.mp4, films + "/Unknown Film (2003)/Unknown Film (2003).mkv", 2);
  distinctClip(media.mp4, shows + "/Breaking Bad (2008)/Season 1/Breaking Bad S01E01.mkv", 3);
  distinctClip(media.mp4, shows + "/Breaking Bad (2008)/Season 1/Breaking Bad S01E02.mkv", 4);

  Outcome movies = runDevScan(dir.file("data"), "--path '" + films + "' --refresh", "", standin.url());
  ASSERT_EQ(movies.status, 0) << movies.output;
  EXPECT_NE(movies.output.find("matched=1"), std::string::npos) << movies.output;
  EXPECT_NE(movies.output.find("msg=\"refresh finished\" took="), std::string::npos) << movies.output;
  Outcome series = runDevScan(dir.file("data"), "--path '" + shows + "' --type show --refresh", "", standin.url());
  ASSERT_EQ(series.status, 0) << series.output;
  EXPECT_NE(series.output.find("msg=\"refresh finished\""), std::string::npos) << series.output;

  auto dbs = orvo::db::Open(dir.file("data/orvo.db"), dir.file("data/stats.db"));
  ASSERT_TRUE(dbs) << dbs.error().Message();
  orvo::base::Context ctx;
  std::map<std::string, std::pair<int64_t, std::string>> byGUID;  // guid -> id, title
  std::vector<std::string> local;
  auto st = dbs->catalogue->Query(ctx, "SELECT id, guid, title, COALESCE(studio, '') FROM items");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Each([&](const orvo::db::Row& r) {
    std::string guid = r.Text(1);
    if (guid.starts_with("local://")) local.push_back(r.Text(2));
    byGUID[guid] = {r.Int64(0), r.Text(2)};
  }));
  EXPECT_EQ(local, (std::vector<std::string>{"Unknown Film"}));
  auto assets = dir.file("data/assets/items/");
  auto matrix = byGUID.at("orvo://movie/tmdb-603");
  EXPECT_EQ(matrix.second, "The Matrix");
  EXPECT_TRUE(isJPEG(assets + std::to_string(matrix.first) + "/poster.jpg"));
  EXPECT_TRUE(isJPEG(assets + std::to_string(matrix.first) + "/backdrop.jpg"));
  auto show = byGUID.at("orvo://show/tmdb-1396");
  EXPECT_TRUE(isJPEG(assets + std::to_string(show.first) + "/poster.jpg"));
  EXPECT_TRUE(isJPEG(assets + std::to_string(byGUID.at("orvo://season/tmdb-139601").first) + "/poster.jpg"));
  for (const char* ep : {"orvo://episode/tmdb-1396011", "orvo://episode/tmdb-1396012"}) {
    EXPECT_TRUE(isJPEG(assets + std::to_string(byGUID.at(ep).first) + "/thumb.jpg")) << ep;
  }
  EXPECT_EQ(byGUID.at("orvo://episode/tmdb-1396012").second, "Episode 2");
}

}  // namespace
