// Runs the real program as a child process and checks its output and exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "base/files.h"
#include "main/build_stamp.h"
#include "sanitizer_env.h"
#include "standin_cloud.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs orvo-server with the arguments and only PATH, the sanitizer settings and the given
// environment.
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string program = std::string(ORVO_BINARY_DIR) + "/orvo-server";
  std::vector<std::string> envStore = env;
  envStore.push_back("PATH=/usr/bin:/bin");
  std::ranges::copy(orvo::testing::SanitizerEnv(), std::back_inserter(envStore));
  std::vector<char*> argv{program.data()}, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome res;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, std::size_t(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  EXPECT_FALSE(orvo::testing::HoldsSanitizerReport(res.err)) << res.err;
  return res;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("program-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The environment of a server on the test's data directory that cannot reach any cloud.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.push_back("ORVO_DATA_DIR=" + dir.string());
    extra.push_back("ORVO_CLOUD_URL=http://127.0.0.1:9");
    return extra;
  }
  fs::path dir;
};

TEST_F(Program, VersionPrintsTheStampedLine) {
  auto r = runProgram({"version"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, orvo::cmd::VersionLine(orvo::cmd::Stamp()) + "\n");
  EXPECT_TRUE(r.out.starts_with("orvo-server 0.1.0"));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Program, UnknownCommandWordIsQuotedAndEndsWithStatus2) {
  for (auto [word, quoted] : {std::pair{"Run", "\"Run\""}, std::pair{"scan\tnow", "\"scan\\tnow\""}}) {
    auto r = runProgram({word}, env());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("unknown command ") + quoted + " \xE2\x80\x94 want run, claim, or version\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Program, HelpFlagPrintsUsageWithStatus0) {
  for (const char* cmd : {"claim", "dev-scan"}) {
    for (const char* help : {"-h", "--help"}) {
      auto r = runProgram({cmd, help}, env());
      EXPECT_EQ(r.status, 0) << cmd << help;
      EXPECT_TRUE(r.err.starts_with(std::string("Usage of ") + cmd + ":\n")) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  auto r = runProgram({"dev-scan", "-h"}, env());
  for (const char* want : {"-path string", "-providers string", "(default \"tmdb,tvdb\")", "(default \"Dev Library\")",
                           "(default \"movie\")", "-refresh\n", "fetches metadata + art"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want;
  r = runProgram({"claim", "--help"}, env());
  EXPECT_NE(r.err.find("claim token from https://app.orvo.app/claim (oc-\xE2\x80\xA6)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("server name (default: the configured/host name)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Program, MalformedFlagsPrintErrorAndUsageWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  for (const Case& c : std::vector<Case>{
           {{"claim", "-bogus"}, "flag provided but not defined: -bogus\nUsage of claim:\n"},
           {{"claim", "--token"}, "flag needs an argument: -token\nUsage of claim:\n"},
           {{"dev-scan", "--refresh=maybe"},
            "invalid boolean value \"maybe\" for -refresh: parse error\nUsage of dev-scan:\n"},
           {{"dev-scan", "---path", "x"}, "bad flag syntax: ---path\nUsage of dev-scan:\n"},
       }) {
    auto r = runProgram(c.args, env());
    EXPECT_EQ(r.status, 2) << c.first;
    EXPECT_TRUE(r.err.starts_with(c.first)) << r.err;
    EXPECT_EQ(r.err.find("fatal"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Program, FailingChecksLogFatalWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"claim"}, "err=\"claim: --token is required (get one at app.orvo.app/claim)\""},
           {{"dev-scan"}, "err=\"dev-scan: --path is required\""},
           {{"dev-scan", "--path", "/m", "--type", "Show"},
            "err=\"dev-scan: --type must be \\\"movie\\\" or \\\"show\\\"\""},
           {{"dev-scan", "--path=/m", "--providers=tmdb,omdb"},
            "err=\"dev-scan: unknown provider \\\"omdb\\\" (known: tmdb, tvdb)\""},
       }) {
    auto r = runProgram(c.args, env());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_NE(r.err.find("level=ERROR msg=fatal " + c.err + "\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Program, BadPortVariableFailsTheLoadOfEveryCommandWord) {
  // No word, an empty word and a dash all choose the run command, which loads first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {""}, {"-x"}, {"run"}, {"claim", "--token", "oc-1"}}) {
    auto r = runProgram(args, env({"ORVO_PORT=65536"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("level=ERROR msg=fatal err=\"ORVO_PORT: \\\"65536\\\" is not a port\"\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("unknown command"), std::string::npos);
  }
}

// The port check applies to the port in use: ORVO_PORT stands in for a bad one in the file.
TEST_F(Program, BadFilePortFailsOnlyWithoutThePortVariable) {
  fs::create_directories(dir);
  ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "config.toml", "[server]\nport = 0\n", 0600));
  const std::string fatal = "level=ERROR msg=fatal err=\"config.toml: server.port 0 is not a port\"\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"claim", "--token", "oc-1"}}) {
    auto r = runProgram(args, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
  }
  // claim gets past the load and fails only on the cloud, which is not there.
  auto r = runProgram({"claim", "--token", "oc-1"}, env({"ORVO_PORT=8081"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("is not a port"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msg=\"data dir\""), std::string::npos) << r.err;
}

// A start whose port is taken ends with that error alone: the ffmpeg probes it had begun (here
// an ffmpeg that never answers) are dropped without a word of their own.
TEST_F(Program, ATakenPortEndsTheStartWithItsOwnErrorAlone) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  fs::create_directories(dir);
  fs::path ffmpeg = dir / "slow-ffmpeg";
  ASSERT_TRUE(orvo::base::WriteFileAtomic(ffmpeg, "#!/bin/sh\nexec sleep 30\n", 0755));
  auto r =
      runProgram({"run"}, env({"ORVO_PORT=" + std::to_string(ntohs(a.sin_port)), "ORVO_FFMPEG=" + ffmpeg.string()}));
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=ERROR msg=fatal err="), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("level=WARN"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ffmpeg inventory failed"), std::string::npos) << r.err;
}

TEST_F(Program, FirstStartCreatesConfigurationAndIdentity) {
  auto r = runProgram({"claim", "--token", "oc-first"}, env({"ORVO_NAME=Den", "ORVO_PORT=8081"}));
  EXPECT_EQ(r.status, 1);  // no cloud reachable
  std::string config = *orvo::base::ReadFile(dir / "config.toml");
  EXPECT_TRUE(config.starts_with("# orvo-server configuration. The [credential] block is written by claim;\n"));
  EXPECT_NE(config.find("port = 41400\n"), std::string::npos);  // the first save holds the defaults only
  EXPECT_EQ(config.find("Den"), std::string::npos);
  EXPECT_EQ(modeOf(dir / "config.toml"), 0600u);
  EXPECT_EQ(modeOf(dir / "identity"), 0700u);
  EXPECT_EQ(modeOf(dir / "identity" / "server.key"), 0600u);
  EXPECT_EQ(modeOf(dir / "identity" / "asset.secret"), 0600u);
  EXPECT_EQ(modeOf(dir / "identity" / "server-id"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  for (const char* d : {"cache", "assets", "logs"}) EXPECT_EQ(modeOf(dir / d), 0700u) << d;
  std::string id = *orvo::base::ReadFile(dir / "identity" / "server-id");
  ASSERT_EQ(id.size(), 37u);
  EXPECT_NE(r.err.find("level=INFO msg=\"data dir\" path=" + dir.string() + " serverId=" + id.substr(0, 36) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  // A second start keeps the identity.
  runProgram({"claim", "--token", "oc-again"}, env());
  EXPECT_EQ(*orvo::base::ReadFile(dir / "identity" / "server-id"), id);
}

TEST_F(Program, CorruptServerKeyEndsStartWithStatus1) {
  fs::create_directories(dir / "identity");
  ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "identity" / "server.key", "AAECAwQF\n", 0600));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"claim", "--token", "oc-1"}}) {
    auto r = runProgram(args, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("level=ERROR msg=fatal err=\"identity/server.key is corrupt (expected base64 Ed25519 seed)\"\n"),
        std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "identity" / "server-id"));
    EXPECT_EQ(*orvo::base::ReadFile(dir / "identity" / "server.key"), "AAECAwQF\n");
  }
}

TEST_F(Program, ClaimOnClaimedServerFailsBeforeAnyNetworkContact) {
  fs::create_directories(dir);
  ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "config.toml",
                                          "[credential]\nserver_id = \"sid\"\nserver_hash = \"h26\"\n", 0600));
  auto r = runProgram({"claim", "--token", "oc-1"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("err=\"already claimed as h26 \xE2\x80\x94 delete the [credential] block in " + dir.string() +
                       "/config.toml to unclaim first\"\n"),
            std::string::npos)
      << r.err;
}

}  // namespace

TEST_F(Program, ClaimRedeemsACodeAtTheCloudOnce) {
  orvo::testing::StandinCloud cloud;
  const std::vector<std::string> claimEnv{"ORVO_DATA_DIR=" + dir.string(), "ORVO_CLOUD_URL=" + cloud.url()};

  auto refused = runProgram({"claim", "--token", "oc-unknown"}, claimEnv);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("msg=fatal err=\"claim: cloud 400 invalid_claim_token"), std::string::npos) << refused.err;
  EXPECT_EQ(orvo::base::ReadFile(dir / "config.toml")->find("server_hash"), std::string::npos);

  auto r = runProgram({"claim", "--token", cloud.claimCode("owner-1"), "--name", "Den"}, claimEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "claimed \xE2\x80\x94 start the server with: orvo-server\n");
  std::string config = *orvo::base::ReadFile(dir / "config.toml");
  EXPECT_NE(config.find("owner_user_id = \"owner-1\""), std::string::npos) << config;
  EXPECT_NE(config.find("name = \"Den\""), std::string::npos) << config;
  auto hashAt = config.find("server_hash = \"");
  ASSERT_NE(hashAt, std::string::npos);
  std::string hash = config.substr(hashAt + 15, 26);
  EXPECT_NE(
      r.err.find("msg=\"Claimed by user owner-1 as 'Den' \xE2\x80\x94 serverHash " + hash + ", zone standin.test\""),
      std::string::npos)
      << r.err;

  auto again = runProgram({"claim", "--token", cloud.claimCode("owner-1")}, claimEnv);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("err=\"already claimed as " + hash + " \xE2\x80\x94 delete the [credential] block"),
            std::string::npos)
      << again.err;
}
