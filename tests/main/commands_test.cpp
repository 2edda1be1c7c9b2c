#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "main/build_stamp.h"
#include "main/commands.h"
#include "main/flags.h"

namespace fs = std::filesystem;
using namespace orvo::cmd;

namespace {

TEST(ChooseCommand, MissingEmptyOrDashWordMeansRun) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::size_t rest;
  };
  for (const Case& c : std::vector<Case>{{{}, "run", 0},
                                         {{""}, "run", 0},
                                         {{"-v", "x"}, "run", 0},
                                         {{"--help"}, "run", 0},
                                         {{"run", "x"}, "run", 1},
                                         {{"Run"}, "Run", 0},
                                         {{"claim", "--token", "t"}, "claim", 2},
                                         {{"version"}, "version", 0}}) {
    auto choice = ChooseCommand(c.args);
    EXPECT_EQ(choice.command, c.command);
    EXPECT_EQ(choice.args.size(), c.rest);
  }
}

TEST(VersionLine, StampForms) {
  EXPECT_EQ(VersionLine({"0.1.0", "", ""}), "orvo-server 0.1.0");
  EXPECT_EQ(VersionLine({"0.1.0", "", "2026-01-02T03:04:05Z"}), "orvo-server 0.1.0");
  EXPECT_EQ(VersionLine({"0.1.0", "abc1234", ""}), "orvo-server 0.1.0 (abc1234)");
  EXPECT_EQ(VersionLine({"0.1.0", "abc1234", "2026-01-02T03:04:05Z"}),
            "orvo-server 0.1.0 (abc1234, 2026-01-02T03:04:05Z)");
  EXPECT_EQ(Stamp().version, "0.1.0");
}

struct FlagCase {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string token{}, name{}, error{};
  bool refresh = false;
  std::size_t rest = 0;
};

TEST(FlagSet, CommonForms) {
  using O = FlagSet::Outcome;
  for (const FlagCase& c : std::vector<FlagCase>{
           {{"-token", "t1"}, O::Ok, "t1"},
           {{"--token=t2", "--name", "Den"}, O::Ok, "t2", "Den"},
           {{"-token="}, O::Ok, ""},
           {{"-token", "-name"}, O::Ok, "-name"},  // a text flag takes the next argument as it is
           {{"-refresh"}, O::Ok, "", "", "", true},
           {{"--refresh=false", "-token", "x"}, O::Ok, "x", "", "", false},
           {{"-refresh=T"}, O::Ok, "", "", "", true},
           {{"pos", "-token", "x"}, O::Ok, "", "", "", false, 3},
           {{"-token", "x", "--", "-name", "y"}, O::Ok, "x", "", "", false, 2},
           {{"-", "-token", "x"}, O::Ok, "", "", "", false, 3},
           {{"-h"}, O::Help},
           {{"--help"}, O::Help},
           {{"-help=1"}, O::Help},
           {{"-bogus"}, O::Invalid, "", "", "flag provided but not defined: -bogus"},
           {{"-token"}, O::Invalid, "", "", "flag needs an argument: -token"},
           {{"-refresh=maybe"}, O::Invalid, "", "", "invalid boolean value \"maybe\" for -refresh: parse error"},
           {{"---token"}, O::Invalid, "", "", "bad flag syntax: ---token"},
           {{"-=x"}, O::Invalid, "", "", "bad flag syntax: -=x"},
       }) {
    FlagSet flags("test");
    std::string token, name;
    bool refresh = false;
    flags.String("token", &token, "", "the token");
    flags.String("name", &name, "", "the name");
    flags.Bool("refresh", &refresh, false, "refresh after");
    std::string shown = testing::PrintToString(c.args);
    ASSERT_EQ(flags.Parse(c.args), c.outcome) << shown;
    if (c.outcome == O::Invalid) {
      EXPECT_EQ(flags.Error(), c.error) << shown;
      continue;
    }
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(token, c.token) << shown;
    EXPECT_EQ(name, c.name) << shown;
    EXPECT_EQ(refresh, c.refresh) << shown;
    EXPECT_EQ(flags.Rest().size(), c.rest) << shown;
  }
}

TEST(FlagSet, UsageListsFlagsWithHelpAndDefaults) {
  FlagSet flags("dev-scan");
  std::string title, path;
  bool refresh = true;
  flags.String("title", &title, "Dev Library", "library title");
  flags.String("path", &path, "", "library location to scan");
  flags.Bool("refresh", &refresh, false, "run the refresh");
  EXPECT_EQ(title, "Dev Library");
  EXPECT_FALSE(refresh);
  EXPECT_EQ(flags.Usage(),
            "Usage of dev-scan:\n"
            "  -path string\n    \tlibrary location to scan\n"
            "  -refresh\n    \trun the refresh\n"
            "  -title string\n    \tlibrary title (default \"Dev Library\")\n");
}

class ToolDir : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("fftool-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "plain");
    const char* p = std::getenv("PATH");
    oldPath = p ? p : "";
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(dir);
  }
  fs::path dir;
  std::string oldPath;
};

TEST_F(ToolDir, FfToolPrefersConfiguredPathThenExecutableOnPath) {
  ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "plain" / "fftest", "", 0644));  // not executable
  ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "bin" / "fftest", "#!/bin/sh\n", 0755));
  std::string path = ".:" + (dir / "plain").string() + "::" + (dir / "bin").string();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(ffTool("/opt/ff/ffmpeg", "fftest"), "/opt/ff/ffmpeg");
  EXPECT_EQ(ffTool("", "fftest"), (dir / "bin" / "fftest").string());
  EXPECT_EQ(ffTool("", "no-such-tool-here"), "no-such-tool-here");
}

// Captures the lines a logger writes.
struct Captured {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  orvo::base::Logger logger{orvo::base::NewTextHandler([t = text](std::string_view s) { *t += s; }, {})};
};

class DataDir : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ORVO_PORT", "ORVO_ADVERTISE_ADDRESSES", "ORVO_NAME"}) ::unsetenv(v);
    dir = fs::path(testing::TempDir()) /
          ("cmd-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    ::setenv("ORVO_DATA_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"ORVO_DATA_DIR", "ORVO_ADVERTISE_ADDRESSES"}) ::unsetenv(v);
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(DataDir, LoadLogsDataDirAndWarnsAboutNonPrivateAdvertiseAddresses) {
  ::setenv("ORVO_ADVERTISE_ADDRESSES",
           "10.0.0.1,172.31.255.1,192.168.1.20,::ffff:192.168.1.7,8.8.8.8,172.32.0.1,fe80::1,nas.local,010.0.0.1", 1);
  Captured out;
  auto loaded = load(out.logger);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  std::string want = "msg=\"data dir\" path=" + dir.string() + " serverId=" + loaded->id.serverID + "\n";
  EXPECT_NE(out.text->find(want), std::string::npos) << *out.text;
  std::vector<std::string> warned;
  for (std::size_t at = 0; (at = out.text->find("addr=", at)) != std::string::npos;) {
    std::size_t end = out.text->find('\n', at);
    warned.push_back(out.text->substr(at + 5, end - at - 5));
    at = end;
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"8.8.8.8", "172.32.0.1", "fe80::1", "nas.local", "010.0.0.1"}));
  EXPECT_NE(out.text->find("level=WARN msg=\"advertise address ignored: not a private IPv4\" addr=8.8.8.8"),
            std::string::npos);
}

TEST_F(DataDir, AdvertiseAddressWarningNamesTheAddressAsConfigured) {
  fs::create_directories(dir);
  ASSERT_TRUE(orvo::base::WriteFileAtomic(
      dir / "config.toml", "[server]\nadvertise_addresses = [\" 192.168.0.2 \", \" 1.2.3.4 \"]\n", 0600));
  Captured out;
  ASSERT_TRUE(load(out.logger));
  EXPECT_NE(out.text->find("addr=\" 1.2.3.4 \"\n"), std::string::npos) << *out.text;
  EXPECT_EQ(out.text->find("192.168.0.2"), std::string::npos) << *out.text;
}

TEST_F(DataDir, DevScanChecksFailBeforeLoading) {
  Captured out;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "dev-scan: --path is required"},
           {{"--path", "/m", "--type", "Movie"}, "dev-scan: --type must be \"movie\" or \"show\""},
           {{"--path", "/m", "--type", "shows"}, "dev-scan: --type must be \"movie\" or \"show\""},
           {{"--path", "/m", "--providers", "tmdb,imdb"}, "dev-scan: unknown provider \"imdb\" (known: tmdb, tvdb)"},
           {{"--path", "/m", "--providers", "tmdb, TVDB"}, "dev-scan: unknown provider \"TVDB\" (known: tmdb, tvdb)"},
       }) {
    auto r = devScanCmd(out.logger, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir));
  // Spaces and empty pieces are accepted; the command goes on to load the data directory and
  // scans the (unreachable) folder into a new library.
  auto r = devScanCmd(out.logger, std::vector<std::string>{"--path", "/m", "--providers", " tvdb , ,tmdb,tvdb"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(fs::exists(dir / "config.toml"));
  EXPECT_NE(out.text->find("providers=\"[tvdb tmdb tvdb]\""), std::string::npos) << *out.text;
}

TEST_F(DataDir, ClaimNeedsATokenAndAnUnclaimedServer) {
  Captured out;
  auto r = claimCmd(out.logger, std::vector<std::string>{"--name", "Den"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "claim: --token is required (get one at app.orvo.app/claim)");
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directories(dir);
  ASSERT_TRUE(orvo::base::WriteFileAtomic(
      dir / "config.toml", "[credential]\nserver_id = \"s\"\nserver_hash = \"abcdefghijklmnopqrstuvwxyz\"\n", 0600));
  r = claimCmd(out.logger, std::vector<std::string>{"--token", "oc-123"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "already claimed as abcdefghijklmnopqrstuvwxyz \xE2\x80\x94 delete the [credential] block in " +
                dir.string() + "/config.toml to unclaim first");
}

}  // namespace
