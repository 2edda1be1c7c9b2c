// The dev-scan command of the real program on a folder of generated clips.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/open.h"
#include "media_fixtures.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs orvo-server with the data folder and the arguments; standard error joins the output.
Outcome runDevScan(const std::string& dataDir, const std::string& args) {
  std::string cmd = "ORVO_DATA_DIR='" + dataDir + "' '" + std::string(ORVO_BINARY_DIR) + "/orvo-server' dev-scan " +
                    args + " 2>&1";
  Outcome out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
  int status = ::pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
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

}  // namespace
