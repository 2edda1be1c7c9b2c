// Diagnostics over the real server: the token's lifetime and scope, the owner check from the
// grants mirror, both archives read back with libzip (entry order and names, masked URLs, the
// emptied password, complete databases), nothing left under cache/diag, and the report's bound
// with a disk query that never returns.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/diagnostics.h"
#include "api_fixture.h"
#include "base/paths.h"
#include "config/config.h"
#include "db/db.h"
#include "eventually.h"
#include "temp_dir.h"
#include "zip_entries.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

using orvo::testing::Unzip;
using orvo::testing::ZipNames;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    f.withVerifier();
    f.verifier().SetClock([this] { return std::chrono::system_clock::now() + skew.load(); });
    // The query threads may outlive a report: they share the hang's state, not the fixture.
    f.services().disk = [hang = hang](const std::string& path) -> base::DiskUsage {
      if (path == hang->path) hang->until.wait();
      return {int64_t(3) << 30, int64_t(4) << 30};
    };
    f.serve();
    f.grant("u-owner", "owner");
    f.grant("u-house", "household");
    owner = auth("u-owner", "owner");
    logs = f.cfg().LogsDir();
    fs::create_directories(logs);
  }
  void TearDown() override { release.set_value(); }
  // The disk path whose query never returns (until the test ends).
  struct Hang {
    std::string path = "-";
    std::shared_future<void> until;
  };
  std::string auth(const std::string& user, const std::string& role) {
    return "Authorization: Bearer " + f.token({.userId = user, .role = role}) + "\r\n";
  }
  std::string diagToken() {
    auto r = f.send({"POST", "/v1/diagnostics/token", owner, ""});
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }
  void write(const std::string& name, const std::string& text = "line\n") { std::ofstream(logs + "/" + name) << text; }
  // The request's folder goes when its handler returns, which may be just after the client
  // has read the whole answer.
  bool diagFolderEmpty() {
    std::string dir = f.cfg().CacheDir() + "/diag";
    return orvo::testing::Eventually([&] { return !fs::exists(dir) || fs::is_empty(dir); });
  }

  APIFixture f;
  std::string owner, logs;
  std::atomic<std::chrono::seconds> skew{0s};
  std::promise<void> release;
  std::shared_ptr<Hang> hang = std::make_shared<Hang>(Hang{"-", release.get_future().share()});
};

TEST_F(Diagnostics, TokenScopesAndOwnerCheck) {
  write("orvo-server.log");
  std::string token = diagToken();
  auto assets = f.verifier().MintAssetToken("u-owner", "assets");
  ASSERT_TRUE(assets);
  auto houseDiag = f.verifier().MintAssetToken("u-house", "diag");
  ASSERT_TRUE(houseDiag);

  struct Case {
    std::string name, query;
    int status;
    std::string title;
  } cases[] = {
      {"the owner's token", "?token=" + token, 200, ""},
      {"no token", "", 401, "Invalid token"},
      {"garbage", "?token=abc", 401, "Invalid token"},
      {"another scope", "?token=" + assets->token, 403, "Access revoked"},
      {"a household user's diag token", "?token=" + houseDiag->token, 403, "Owner only"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/v1/diagnostics/logs", "/v1/diagnostics/database"}) {
      auto r = f.get(route + c.query);
      EXPECT_EQ(r.status, c.status) << c.name << " " << route;
      EXPECT_EQ(ProblemTitle(r), c.title) << c.name << " " << route;
    }
  }
  // The token route is the owner's alone.
  EXPECT_EQ(f.send({"POST", "/v1/diagnostics/token", auth("u-house", "household"), ""}).status, 403);

  // Revoked since the token was minted: the mirror decides, not the token.
  f.grant("u-owner", "owner", true);
  EXPECT_EQ(ProblemTitle(f.get("/v1/diagnostics/logs?token=" + token)), "Owner only");
  f.grant("u-owner", "owner");
  EXPECT_EQ(f.get("/v1/diagnostics/logs?token=" + token).status, 200);

  // Five minutes later the token has expired.
  skew = 301s;
  EXPECT_EQ(ProblemTitle(f.get("/v1/diagnostics/logs?token=" + token)), "Token expired");
  skew = 0s;
  // An unclaimed server refuses every token.
  f.claimed() = false;
  EXPECT_EQ(ProblemTitle(f.get("/v1/diagnostics/logs?token=" + token)), "Invalid token");
  f.claimed() = true;
  EXPECT_TRUE(diagFolderEmpty());
}

TEST_F(Diagnostics, LogArchive) {
  // Without a component log file, stack dumps alone do not make an archive.
  write("stackdump-20260314T092653Z.txt");
  std::string token = diagToken();
  auto none = f.get("/v1/diagnostics/logs?token=" + token);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(ProblemTitle(none), "No log files on disk");

  write("orvo-server.log", "current\n");
  write("orvo-server.log.1", "older\n");
  write("orvo-server.log.3", "oldest\n");
  write("orvo-transcoder.log");
  write("stackdump-20260101T000000Z.txt");
  fs::create_directories(logs + "/orvo-scanner.log");  // a folder named like a log file
  fs::create_symlink(logs + "/orvo-server.log", logs + "/orvo-matcher.log");
  write("notes.txt");
  ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:webhookUrls",
                                   "https://user:pw@hooks.example/a,https://hooks.example/b?token=secret"));

  auto r = f.get("/v1/diagnostics/logs?token=" + token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_TRUE(r.header("Content-Disposition").starts_with("attachment; filename=\"orvo-server-logs_"))
      << r.header("Content-Disposition");
  auto entries = Unzip(r.body);
  EXPECT_EQ(ZipNames(entries),
            (std::vector<std::string>{"server-info.txt", "orvo-server.log.3", "orvo-server.log.1", "orvo-server.log",
                                      "orvo-matcher.log", "orvo-transcoder.log", "stackdump-20260101T000000Z.txt",
                                      "stackdump-20260314T092653Z.txt"}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[2].data, "older\n");
  const std::string& info = entries[0].data;
  EXPECT_TRUE(info.starts_with("orvo-server ")) << info;
  EXPECT_NE(info.find("webhookUrls = https://xxxx:xx@hooks.example/a, https://hooks.example/b?token=xxxxxx\n"),
            std::string::npos)
      << info;
  EXPECT_EQ(info.find("secret"), std::string::npos);
  EXPECT_NE(info.find("\nclaimed: no\n"), std::string::npos);
  EXPECT_NE(info.find("\n== Libraries ==\n\n== Disk ==\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\n" + f.dataDir() + ": 3.0 GiB free of 4.0 GiB (25% used)\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nfiles: n/a\n"), std::string::npos);
  EXPECT_TRUE(diagFolderEmpty());
}

TEST_F(Diagnostics, DatabaseArchiveHoldsNoPassword) {
  ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:openSubtitlesPassword", "sealed:c2VjcmV0LXBhc3N3b3Jk"));
  ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:openSubtitlesUsername", "someone"));
  auto r = f.get("/v1/diagnostics/database?token=" + diagToken());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.header("Content-Disposition").starts_with("attachment; filename=\"orvo-server-databases_"));
  auto entries = Unzip(r.body);
  ASSERT_EQ(ZipNames(entries), (std::vector<std::string>{"orvo.db", "stats.db"}));
  EXPECT_EQ(entries[0].data.find("c2VjcmV0LXBhc3N3b3Jk"), std::string::npos);

  orvo::testing::TempDir out;
  for (const auto& e : entries) {
    std::string path = out.path().string() + "/" + e.name;
    std::ofstream(path, std::ios::binary) << e.data;
    auto pool = db::Pool::Open(path);
    ASSERT_TRUE(pool) << e.name;
    auto st = (*pool)->Query(base::Context(), "PRAGMA integrity_check");
    std::string verdict;
    ASSERT_TRUE(st && st->One([&](const db::Row& row) { verdict = row.Text(0); }));
    EXPECT_EQ(verdict, "ok") << e.name;
    if (e.name != "orvo.db") continue;
    auto q = (*pool)->Query(base::Context(),
                            "SELECT key, value FROM cloud_state WHERE key LIKE 'pref:openSubtitles%' ORDER BY key");
    std::vector<std::string> rows;
    ASSERT_TRUE(q && q->Each([&](const db::Row& row) { rows.push_back(row.Text(0) + "=" + row.Text(1)); }));
    EXPECT_EQ(rows, (std::vector<std::string>{"pref:openSubtitlesPassword=", "pref:openSubtitlesUsername=someone"}));
  }
  // The live database keeps its value.
  EXPECT_EQ(*f.st().CloudState(base::Context(), "pref:openSubtitlesPassword"), "sealed:c2VjcmV0LXBhc3N3b3Jk");
  EXPECT_TRUE(diagFolderEmpty());
}

TEST_F(Diagnostics, HungDiskLeavesItsLineUnknown) {
  hang->path = f.cfg().CacheDir();
  auto report = std::async(std::launch::async, [&] { return f.server().ServerInfoText(base::Context()); });
  // The report's own bound is 3 s; the outer wait only keeps a broken bound from hanging the test.
  ASSERT_EQ(report.wait_for(60s), std::future_status::ready);
  std::string info = report.get();
  EXPECT_NE(info.find("\n" + f.cfg().CacheDir() + ": n/a\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\n" + f.dataDir() + ": 3.0 GiB free of 4.0 GiB (25% used)\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\n== ffmpeg ==\nn/a\n"), std::string::npos);
}

TEST(DiagnosticsText, MaskURLList) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a, b\nc  d,,", "a, b, c, d"},
      {"https://u:p@h/x,http://h/y?token=abc", "https://x:x@h/x, http://h/y?token=xxx"},
      {"  plain text ", "plain, text"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskURLList(c.in), c.out) << c.in;
}

TEST(DiagnosticsText, Uptime) {
  struct Case {
    std::chrono::milliseconds d;
    std::string text;
  } cases[] = {{7s, "7s"}, {187s, "3m7s"}, {3600s, "1h0m0s"}, {93787s, "26h3m7s"}, {1499ms, "1s"}, {1500ms, "2s"}};
  for (const auto& c : cases) EXPECT_EQ(uptimeText(c.d), c.text);
}

TEST(DiagnosticsText, ZipKeepsOrderAndNames) {
  orvo::testing::TempDir tmp;
  std::string file = tmp.path().string() + "/in.txt";
  std::ofstream(file) << "from disk";
  std::string archive = tmp.path().string() + "/a.zip";
  ASSERT_TRUE(writeZip(archive, {{"first.txt", "", "in memory"}, {"second.txt", file, ""}}));
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto entries = Unzip(bytes);
  ASSERT_EQ(ZipNames(entries), (std::vector<std::string>{"first.txt", "second.txt"}));
  EXPECT_EQ(entries[0].data, "in memory");
  EXPECT_EQ(entries[1].data, "from disk");
  // A missing file fails the archive instead of truncating it.
  EXPECT_FALSE(writeZip(tmp.path().string() + "/b.zip", {{"x", tmp.path().string() + "/nope", ""}}));
}

}  // namespace
