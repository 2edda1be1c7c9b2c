// The real server as a child process for one test: a temporary data directory, a free port on
// 127.0.0.1, its standard error and log files, a claim by the stand-in cloud, and plain HTTP
// calls to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/files.h"
#include "config/config.h"
#include "db/open.h"
#include "identity/identity.h"
#include "media_fixtures.h"
#include "run_net.h"
#include "sanitizer_env.h"
#include "standin_cloud.h"
#include "store/grants.h"
#include "store/store.h"

namespace orvo::cmd::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be loaded.
constexpr auto StartLimit = 60s;
constexpr auto ExitLimit = 60s;

inline std::string readFile(const fs::path& p) {
  auto r = orvo::base::ReadFile(p);
  return r ? *r : std::string();
}

inline std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Seeds preference rows into a fresh data directory, creating and migrating the databases.
inline void seedPrefs(const fs::path& dir, const std::map<std::string, std::string>& prefs) {
  fs::create_directories(dir);
  auto dbs = orvo::db::OpenWithLogger(dir / "orvo.db", dir / "stats.db", nullptr);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  {
    orvo::store::Store st(dbs->catalogue, dbs->stats);
    for (const auto& [k, v] : prefs) ASSERT_TRUE(st.SetCloudState(orvo::base::Context(), "pref:" + k, v));
  }
  dbs->catalogue->Close();
  dbs->stats->Close();
}

class RunProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) /
          ("run-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    port = freePort();
  }
  void TearDown() override {
    if (sendSignal(SIGKILL)) {
      ::waitpid(pid, nullptr, 0);
    }
    expectNoSanitizerReport();
    fs::remove_all(dir);
  }

  // Starts the server; local discovery is off unless the test seeded otherwise, so that nothing
  // leaves this machine.
  void start(std::map<std::string, std::string> prefs = {}) {
    prefs.emplace("localDiscoveryEnabled", "0");
    seedPrefs(dir, prefs);
    // The free port may be taken by another test between the probe and the bind: try anew.
    // A retry keeps the standard error of the attempt before: that run already did the start-up
    // work that happens before the bind (a migration, say) and logged it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      launch(attempt > 0);
      if (waitFor("msg=\"Listening on 0.0.0.0:" + std::to_string(port) + "\"")) return;
      if (pid > 0 || stderrText().find("in use") == std::string::npos) break;
      port = freePort();
    }
    FAIL() << "the server did not start:\n" << stderrText();
  }

  // keepEarlierOutput: the new run's standard error follows the last run's instead of replacing it.
  void launch(bool keepEarlierOutput = false) {
    std::string program = std::string(ORVO_BINARY_DIR) + "/orvo-server";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ORVO_DATA_DIR=" + dir.string(),
                                    "ORVO_PORT=" + std::to_string(port)};
    std::ranges::copy(orvo::testing::SanitizerEnv(), std::back_inserter(env));
    // A variable the test sets replaces the default of the same name.
    for (const std::string& extra : extraEnv) {
      std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    // The cloud's key set is fetched at start: keep it on this machine (a closed port) unless
    // the test names a cloud of its own.
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ORVO_CLOUD_URL="); }))
      env.push_back("ORVO_CLOUD_URL=http://127.0.0.1:1");
    expectNoSanitizerReport();  // of a run before, whose standard error is about to go
    errPath = dir / "stderr.txt";
    // Emptied before the fork: a wait for a line of the new run must never find the last run's.
    int errFd =
        ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (keepEarlierOutput ? 0 : O_TRUNC), 0600);
    pid = ::fork();
    if (pid == 0) {
      // Both limits: the server raises its soft limit to the hard one.
      rlimit files{openFileLimit, openFileLimit};
      if (openFileLimit > 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
      int nullFd = ::open("/dev/null", O_RDWR);
      ::dup2(nullFd, 0);
      ::dup2(nullFd, 1);
      ::dup2(errFd, 2);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {program.data(), const_cast<char*>("run"), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(errFd);
  }

  // Signals the server; false once it has ended (never a signal to any other process).
  bool sendSignal(int sig) const { return pid > 0 && ::kill(pid, sig) == 0; }

  std::string stderrText() const { return readFile(errPath); }
  // A server built with sanitizers reports on its standard error, which goes with the folder or
  // the next start.
  void expectNoSanitizerReport() const {
    std::string err = stderrText();
    EXPECT_FALSE(orvo::testing::HoldsSanitizerReport(err)) << err;
  }
  std::string serverLog() const { return readFile(dir / "logs" / "orvo-server.log"); }

  // Waits until standard error holds needle at least n times.
  bool waitFor(const std::string& needle, std::size_t n = 1, std::chrono::seconds limit = StartLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(stderrText(), needle) >= n) return true;
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return count(stderrText(), needle) >= n;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the server's log file holds needle.
  bool waitForServerLog(const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + StartLimit;
    while (serverLog().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Waits for the process to end; its exit status, or -1 when it was killed or did not end.
  int waitExit() {
    if (pid <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + ExitLimit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // Neither database keeps write-ahead log content after the process ended.
  void expectWALFolded() {
    for (const char* db : {"orvo.db-wal", "stats.db-wal"}) {
      std::error_code ec;
      auto size = fs::file_size(dir / db, ec);
      EXPECT_TRUE(ec || size == 0) << db << " holds " << size << " bytes";
    }
  }

  // Makes the data directory a server of cloud claimed by owner, as a claim leaves it, with
  // change applied to its configuration; answers the cloud's record of the server.
  boost::json::object claimWith(orvo::testing::StandinCloud& cloud, const std::string& owner,
                                const std::function<void(orvo::config::Config&)>& change = {}) {
    fs::create_directories(dir / "identity");
    auto id = orvo::identity::Load((dir / "identity").string());
    if (!id) throw std::runtime_error(id.error().Message());
    boost::json::object jwk;
    for (const auto& [k, v] : id->PublicJWK()) jwk[k] = v;
    auto server = cloud.registerServer(id->serverID, jwk, owner);
    auto cfg = orvo::config::Load(dir.string());
    if (!cfg) throw std::runtime_error(cfg.error().Message());
    if (change) change(**cfg);
    auto claimed = (*cfg)->ApplyClaim("", {.serverID = id->serverID,
                                           .ownerUserID = owner,
                                           .serverHash = std::string(server.at("serverHash").as_string()),
                                           .directZone = std::string(server.at("directZone").as_string())});
    if (!claimed) throw std::runtime_error(claimed.error().Message());
    return server;
  }

  // Scans folder into a library "Films" with the dev-scan command, grants the household user
  // "u1" every library and seeds the preferences; answers the id of the item titled title (0,
  // with a failure reported, when any of it failed).
  int64_t devScanFilms(const fs::path& folder, const std::string& title) {
    auto scanned = orvo::testmedia::CaptureCommand({"env", "ORVO_DATA_DIR=" + dir.string(), "PATH=/usr/bin:/bin",
                                                    std::string(ORVO_BINARY_DIR) + "/orvo-server", "dev-scan", "--path",
                                                    folder.string(), "--title", "Films"});
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    seedPrefs(dir, {});
    auto dbs = orvo::db::OpenWithLogger(dir / "orvo.db", dir / "stats.db", nullptr);
    EXPECT_TRUE(dbs);
    if (!dbs) return 0;
    orvo::store::Store st(dbs->catalogue, dbs->stats);
    orvo::store::SyncedGrant g;
    g.GrantID = "g-u1";
    g.PrincipalID = "u1";
    g.UserType = "household";
    g.Version = 1;
    EXPECT_TRUE(st.UpsertGrants(orvo::base::Context(), {g}));
    int64_t item = 0;
    auto q = dbs->catalogue->Query(orvo::base::Context(), "SELECT id FROM items WHERE title = ?", title);
    if (q && q->Step().value_or(false)) item = q->Int64(0);
    EXPECT_GT(item, 0) << title;
    dbs->catalogue->Close();
    dbs->stats->Close();
    return item;
  }

  fs::path dir, errPath;
  std::vector<std::string> extraEnv;
  rlim_t openFileLimit = 0;  // the server's open-file limit when set
  int port = 0;
  pid_t pid = -1;
};

// Positions of each needle in text, in the given order; fails when one is missing or out of order.
inline void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const std::string& n : needles) {
    auto found = text.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n << "\n" << text;
    at = found + n.size();
  }
}

// The body of a plain answer; "" when it has none.
inline std::string bodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// One HTTP answer: its status, head and (de-chunked) body.
struct Answer {
  int status = 0;
  std::string head, body;
};

inline Answer call(int port, const std::string& method, const std::string& path, const std::string& headers = "",
                   const std::string& body = "") {
  Answer a;
  int fd = dial(port);
  if (fd < 0) return a;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string raw = readAll(fd);
  ::close(fd);
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, split);
  std::string rest = raw.substr(split + 4);
  if (a.head.find("Transfer-Encoding: chunked") == std::string::npos) {
    a.body = rest;
    return a;
  }
  for (std::size_t at = 0; at < rest.size();) {
    auto eol = rest.find("\r\n", at);
    std::size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    a.body += rest.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return a;
}

// The items of a library by title (ids as text), as the holder of auth lists them.
inline std::map<std::string, std::string> itemsByTitle(int port, const std::string& auth,
                                                       const std::string& libraryId) {
  auto page = call(port, "GET", "/v1/libraries/" + libraryId + "/items", auth);
  EXPECT_EQ(page.status, 200) << page.body;
  std::map<std::string, std::string> out;
  if (page.status != 200) return out;
  const boost::json::value reply = boost::json::parse(page.body);
  for (const auto& it : reply.at("items").as_array())
    out[std::string(it.at("title").as_string())] = std::string(it.at("id").as_string());
  return out;
}

}  // namespace orvo::cmd::testing
