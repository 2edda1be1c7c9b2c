// Runs the real server on a free port with a temporary data directory and talks to it over
// 127.0.0.1: start-up order, the placeholder handler, TLS while unclaimed, idle connections,
// signals, stack dumps and the orderly shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/files.h"
#include "box_walk.h"
#include "clips.h"
#include "config/config.h"
#include "db/migrate.h"
#include "db/open.h"
#include "eventually.h"
#include "hw_fakes.h"
#include "identity/identity.h"
#include "media_fixtures.h"
#include "plain_nice.h"
#include "run_net.h"
#include "run_program.h"
#include "standin_cloud.h"
#include "standin_webhook.h"
#include "store/activity.h"
#include "store/grants.h"
#include "store/store.h"
#include "store/user_state.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvo::cmd::testing;

namespace {

// The catalogue's current schema version: its last embedded migration.
std::string catalogueVersion() { return std::to_string(orvo::db::EmbeddedMigrations("orvo").value().back().version); }

TEST_F(RunProgram, StartsInOrderServesHealthzRefusesTLSAndShutsDownOnSIGTERM) {
  start();

  std::string health = request(port, "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;
  std::string missing = request(port, "/nowhere");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
  EXPECT_NE(missing.find("Content-Type: text/plain"), std::string::npos) << missing;
  std::string identity = request(port, "/v1/server");
  EXPECT_TRUE(identity.starts_with("HTTP/1.1 200")) << identity;
  EXPECT_NE(identity.find("\"claimed\":false"), std::string::npos) << identity;
  std::string head = request(port, "/v1/server", "HEAD");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 405")) << head;
  EXPECT_NE(head.find("\r\nAllow: GET\r\n"), std::string::npos) << head;
  std::string preflight = request(port, "/v1/prefs", "OPTIONS", "Origin: http://localhost:5173\r\n");
  EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204")) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Origin: http://localhost:5173"), std::string::npos) << preflight;

  // TLS is refused while the server is unclaimed, and the log says why.
  {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_NE(SSL_connect(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  auto until = std::chrono::steady_clock::now() + StartLimit;
  while (serverLog().find("tlsmgr: server unclaimed — no certificate") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(serverLog().find("tlsmgr: server unclaimed — no certificate"), std::string::npos) << serverLog();

  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();

  std::string err = stderrText();
  expectInOrder(err, {"msg=\"data dir\"", "msg=\"Database 'orvo.db' at schema version " + catalogueVersion() + "\"",
                      "msg=\"Database 'stats.db' at schema version 2\"",
                      "msg=\"server is UNCLAIMED — open the setup wizard to claim it\" url=http://<this-machine>:" +
                          std::to_string(port) + "/setup",
                      "msg=\"Listening on 0.0.0.0:" + std::to_string(port) + "\"",
                      "msg=\"Shutdown requested — draining HTTP for up to 10 s\"", "msg=\"Shutdown complete\""});
  EXPECT_NE(err.find("msg=\"Watcher: on — 0 folders in 0 libraries, 0 missing\" component=scanner"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("level=DEBUG"), std::string::npos) << "standard error gets INFO and up only";
  // The files start with the banner and, at the default DEBUG level, carry the drain line.
  std::string log = serverLog();
  EXPECT_TRUE(log.find("orvo-server 0.1.0") < log.find("Database 'orvo.db' at schema version " + catalogueVersion()))
      << log;
  expectInOrder(log, {"Shutdown requested", "DEBUG - HTTP server drained", "INFO - Shutdown complete"});
  expectWALFolded();
}

TEST_F(RunProgram, TranscoderProbesFFmpegAndHardwareBeforeServing) {
  start();
  std::string err = stderrText();
  // A host too busy to list ffmpeg's features within the start's limits goes on with software
  // only, and the check beside the running server reads them again with more time.
  std::size_t listening = err.find("msg=\"Listening on");
  std::size_t failed = err.find("msg=\"ffmpeg inventory failed — assuming no zscale/subtitles, software only\"");
  if (failed < listening) {
    expectInOrder(err, {"msg=\"ffmpeg inventory failed",
                        "msg=\"no hardware acceleration candidates — software transcoding\"", "msg=\"Listening on"});
    const std::string swapped = "msg=\"ffmpeg inventory read on a second try — its features swapped in\"";
    ASSERT_TRUE(waitFor(swapped, 1, 150s)) << stderrText();
    err = stderrText();
    std::size_t line = err.find(swapped);
    EXPECT_NE(err.substr(line, err.find('\n', line) - line).find("zscale=true tonemapx=false libass=true"),
              std::string::npos)
        << err;
    return;
  }
  expectInOrder(err, {"msg=\"ffmpeg ", " at '/usr/bin/ffmpeg' — zscale true, tonemapx false, libass true\"",
                      "msg=\"no hardware acceleration candidates — software transcoding\"", "msg=\"Listening on"});
}

TEST_F(RunProgram, TranscoderVerifiesAFakeNvidiaGPU) {
  if (fs::exists("/dev/dri") || fs::exists("/dev/nvidiactl") || fs::exists("/proc/driver/nvidia"))
    GTEST_SKIP() << "this host has video devices of its own";
  orvo::testing::TempDir bin;
  orvo::testing::FakeTools fake(bin.path());
  fake.inventory({"cuda"}, {"libx264", "h264_nvenc"}, {"zscale", "subtitles", "scale_cuda"});
  fake.nvidiaSmi("GPU 0: NVIDIA A2 (UUID: GPU-a)\n");
  extraEnv = {"PATH=" + bin.path().string() + ":/usr/bin:/bin"};
  start();
  std::string err = stderrText();
  expectInOrder(err,
                {"msg=\"ffmpeg 6.1.1-fake at '" + fake.ffmpeg() + "' — zscale true, tonemapx false, libass true\"",
                 "msg=\"hardware device verified\" component=transcoder device=nvenc:0 label=\"NVIDIA A2\" "
                 "h264=true hevc=false decode=true decodeHevc=false scale=true tonemap=false",
                 "msg=\"hardware transcoding available\" component=transcoder auto=nvenc:0", "msg=\"Listening on"});
}

TEST_F(RunProgram, SecondSignalDuringTheDrainIsAbsorbed) {
  start();
  ASSERT_TRUE(sendSignal(SIGINT));
  ASSERT_TRUE(sendSignal(SIGINT));
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
  EXPECT_EQ(count(stderrText(), "msg=\"Shutdown requested"), 1u);
  EXPECT_NE(stderrText().find("msg=\"Shutdown complete\""), std::string::npos);
  expectWALFolded();
}

TEST_F(RunProgram, StackDumpsOnSIGUSR1KeepTheNewestThree) {
  start();
  // Dumps of earlier runs: their names carry the UTC second they were written in.
  const fs::path logs = dir / "logs";
  for (const char* old :
       {"stackdump-20200101-000000.txt", "stackdump-20200102-000000.txt", "stackdump-20200103-000000.txt"})
    ASSERT_TRUE(orvo::base::WriteFileAtomic(logs / old, "old", 0600));
  ASSERT_TRUE(sendSignal(SIGUSR1));
  ASSERT_TRUE(waitFor("msg=\"stack dump requested by SIGUSR1\"", std::size_t(1))) << stderrText();
  EXPECT_FALSE(fs::exists(logs / "stackdump-20200101-000000.txt"));  // the oldest made room
  std::vector<std::string> dumps;
  for (const auto& e : fs::directory_iterator(logs))
    if (e.path().filename().string().starts_with("stackdump-")) dumps.push_back(e.path().string());
  ASSERT_EQ(dumps.size(), 3u);
  std::sort(dumps.begin(), dumps.end());
  std::string newest = readFile(dumps.back());
  EXPECT_NE(newest.find("task \"HTTP server\": running"), std::string::npos) << newest;
  EXPECT_NE(newest.find("task \"stack dump\": dumping"), std::string::npos) << newest;
  // The run command's own thread is shown where it waits for the server to end.
  auto trace = newest.find("backtrace of the run command's thread:");
  ASSERT_NE(trace, std::string::npos) << newest;
  EXPECT_NE(newest.find("RunServer::Serve", trace), std::string::npos) << newest;
  // The WARN line names the file written, and the dump is copied to standard error.
  EXPECT_NE(stderrText().find("file=" + dumps.back()), std::string::npos);
  EXPECT_NE(stderrText().find("backtrace of the run command's thread:"), std::string::npos);

  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
}

TEST_F(RunProgram, FiveHundredIdleConnectionsDoNotBlockANewRequest) {
  start();
  std::vector<int> idle;
  // Silent ones (no first byte), ones stuck in their request head, and kept-alive ones after an answer.
  for (int i = 0; i < 500; ++i) {
    int fd = dial(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    if (i % 3 == 1) (void)!::write(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n", 32);
    if (i % 3 == 2) (void)!::write(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 35);
  }
  std::string health = request(port, "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  for (int fd : idle) ::close(fd);

  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
  expectWALFolded();
}

TEST_F(RunProgram, UnbindableManualPortFallsBackToTheBasePort) {
  // Held by this test for the whole run.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);

  start({{"manualPortMappingMode", "1"}, {"manualPublicPort", std::to_string(taken)}});
  std::string err = stderrText();
  EXPECT_EQ(count(err, "msg=\"manual public port can't be bound — falling back to the base port\" port=" +
                           std::to_string(taken) + " base=" + std::to_string(port) + " err="),
            1u)
      << err;
  EXPECT_TRUE(request(port, "/healthz").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
  ::close(holder);
}

TEST_F(RunProgram, StartUpChoresAndRequiredTLSFromLoopback) {
  fs::create_directories(dir / "assets" / "subtitles" / "12");
  fs::create_directories(dir / "assets" / "subtitles" / "notes");
  ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "assets" / "subtitles" / "13", "x", 0600));
  fs::create_directories(dir / "cache" / "diag" / "old");
  start({{"friendlyName", "Attic"}, {"debugLogging", "0"}, {"secureConnections", "required"}});
  EXPECT_FALSE(fs::exists(dir / "cache" / "diag")) << "the temporary diagnostics folder goes at start";

  // Loopback peers keep plain HTTP while secure connections are required.
  EXPECT_TRUE(request(port, "/healthz").starts_with("HTTP/1.1 200"));

  ASSERT_TRUE(waitFor("msg=\"swept orphaned subtitle dir\" part=12")) << stderrText();
  EXPECT_FALSE(fs::exists(dir / "assets" / "subtitles" / "12"));
  EXPECT_TRUE(fs::exists(dir / "assets" / "subtitles" / "notes"));
  EXPECT_TRUE(fs::exists(dir / "assets" / "subtitles" / "13"));
  EXPECT_NE(stderrText().find("msg=\"migrated friendlyName pref into config.toml\" name=Attic"), std::string::npos);
  EXPECT_NE(readFile(dir / "config.toml").find("\"Attic\""), std::string::npos) << readFile(dir / "config.toml");

  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
  // With debug logging off the files take INFO and up from the seeding on.
  std::string log = serverLog();
  EXPECT_NE(log.find("INFO - Shutdown complete"), std::string::npos);
  EXPECT_EQ(log.find("HTTP server drained"), std::string::npos) << log;

  // The legacy row was cleared: a second start moves nothing.
  fs::remove(errPath);
  start();
  EXPECT_EQ(stderrText().find("migrated friendlyName"), std::string::npos);
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
}

TEST_F(RunProgram, FailedFirstBootClaimLeavesTheServerServingUnclaimed) {
  // Nothing listens there: the claim fails at once and nothing leaves this machine.
  extraEnv = {"ORVO_CLAIM_TOKEN=oc-first-boot", "ORVO_CLOUD_URL=http://127.0.0.1:1"};
  start();
  std::string err = stderrText();
  EXPECT_EQ(count(err, "level=ERROR msg=\"first-boot claim failed — running unclaimed\" err="), 1u) << err;
  expectInOrder(err, {"first-boot claim failed", "server is UNCLAIMED", "Listening on"});
  EXPECT_TRUE(request(port, "/healthz").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
}

TEST_F(RunProgram, KeySetOfTheCloudIsCachedAndACloudThatIsDownIsOnlyLogged) {
  orvo::testing::StandinCloud cloud;
  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
  start();
  ASSERT_TRUE(waitForServerLog("Auth: JWKS refreshed")) << serverLog();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cache" / "jwks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readFile(dir / "cache" / "jwks.json").find(cloud.mint({.serverId = "s", .userId = "u"}).kid),
            std::string::npos);
  ASSERT_EQ(cloud.requests("/v1/keys/jwks.json").size(), 1u);
  // The plain key-set client sends none of the cloud client's headers.
  EXPECT_FALSE(cloud.requests("/v1/keys/jwks.json")[0].headers.contains("Orvo-Client"));
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();

  cloud.fault({.path = "/v1/keys/", .status = 503});
  start();
  EXPECT_TRUE(waitFor("Auth: JWKS refresh failed: orvoauth: jwks fetch: status 503")) << stderrText();
  EXPECT_TRUE(request(port, "/healthz").starts_with("HTTP/1.1 200"));
}

TEST_F(RunProgram, DatabaseThatCannotBeOpenedEndsTheRunWithStatus1) {
  fs::create_directories(dir / "orvo.db");  // a folder where the file belongs
  launch();
  EXPECT_EQ(waitExit(), 1) << stderrText();
  std::string err = stderrText();
  EXPECT_NE(err.find("level=ERROR msg=fatal err="), std::string::npos) << err;
  EXPECT_EQ(err.find("Listening on"), std::string::npos) << err;
  // The log files were opened before the failure and carry the banner.
  EXPECT_NE(serverLog().find("orvo-server 0.1.0"), std::string::npos);
}

TEST_F(RunProgram, BrokenUserProfileEndsTheStartWithStatus1NamingTheFile) {
  fs::create_directories(dir / "profiles");
  ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "profiles" / "no-id.json", R"({"name": "skipped"})", 0644));
  ASSERT_TRUE(orvo::base::WriteFileAtomic(
      dir / "profiles" / "tv.json", R"({"id": "tv", "codecLimits": [{"codec": "h264", "maxLevel": 5.1}]})", 0644));
  launch();
  EXPECT_EQ(waitExit(), 1) << stderrText();
  std::string err = stderrText();
  EXPECT_NE(err.find("level=ERROR msg=fatal err=\"user profile " + (dir / "profiles" / "tv.json").string() + ": "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Listening on"), std::string::npos) << err;
}

TEST_F(RunProgram, BusyCheckpointIsDeferredAndTheShutdownStillCompletes) {
  // The server writes at start (it clears the legacy name row), so its WAL holds frames that a
  // reader of this test keeps in use.
  start({{"friendlyName", "Attic"}});
  auto pool = orvo::db::Pool::Open(dir / "orvo.db");
  ASSERT_TRUE(pool);
  auto tx = (*pool)->begin(orvo::base::Context());
  ASSERT_TRUE(tx);
  auto read = tx->Exec("SELECT count(*) FROM cloud_state");
  ASSERT_TRUE(read) << read.error().Message();

  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
  std::string log = serverLog();
  EXPECT_NE(log.find("DEBUG - WAL fold-in deferred db=orvo.db busy=true"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO - Shutdown complete"), std::string::npos) << log;
  (void)tx->Rollback();
}

}  // namespace

// Hostile and malformed requests: each gets its answer (or a close) on its own connection while
// the process lives on and keeps serving everyone else.
TEST_F(RunProgram, HostileRequestsAreAnsweredAndTheServerServesOn) {
  start();
  const std::string big(70000, 'a');  // past what one header field can hold
  struct Case {
    std::string name, request, wantPrefix;  // "" wants no particular answer
  };
  const std::vector<Case> cases = {
      {"huge field value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"huge field name", "GET /healthz HTTP/1.1\r\nHost: x\r\nX" + big + ": 1\r\n\r\n", "HTTP/1.1 431 "},
      {"huge trailer field",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " + big +
           "\r\n\r\n",
       ""},
      {"head past 1 MiB", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + std::string(1100000, 'h'), "HTTP/1.1 431 "},
      {"coding xchunked", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", "HTTP/1.1 400 "},
      {"coding gzip", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding identity", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 400 "},
      {"chunked not last",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 "},
      {"gzip then chunked", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 405 "},  // a body read whole: the route answers for the method
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
      {"malformed request line", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    (void)!::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd);
    ::close(fd);
    if (!c.wantPrefix.empty()) {
      EXPECT_TRUE(answer.starts_with(c.wantPrefix)) << answer.substr(0, 200);
    }
    std::string health = request(port, "/healthz");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << stderrText();
  }
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
}

// Clients that send a large body slowly hold no handler thread while it trickles in: more of them
// than there are handler threads leave the server answering, and each is answered once its body
// is in.
TEST_F(RunProgram, TricklingBodiesDoNotStopTheService) {
  start();
  std::vector<int> slow;
  const std::string first = "first bytes";
  const std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + first;
  for (int i = 0; i < 300; ++i) {
    int fd = dial(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    slow.push_back(fd);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  }
  std::string health = request(port, "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  // The bodies go on in rounds, a slice to each client a round, as trickling clients' do: a body
  // that stopped growing for seconds would rightly be cut off on a slow machine.
  const std::string rest(100000 - first.size(), 'x');
  constexpr std::size_t Slice = 16 * 1024;
  for (std::size_t at = 0; at < rest.size(); at += Slice) {
    const std::string_view slice = std::string_view(rest).substr(at, Slice);
    for (int fd : slow)
      for (std::size_t sent = 0; sent < slice.size();) {
        ssize_t n = ::send(fd, slice.data() + sent, slice.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += std::size_t(n);
      }
  }
  for (int fd : slow) {  // every one is answered once its body is in
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(buf, std::size_t(n)).starts_with("HTTP/1.1 405"))
        << std::string_view(buf, std::size_t(n));
  }
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
}

// One process per data directory: a second server or a dev-scan on it is refused with the
// directory named; a killed server's lock does not block the next start.
TEST_F(RunProgram, SecondProcessOnTheDataDirectoryIsRefused) {
  start();
  pid_t first = pid;
  launch();
  EXPECT_EQ(waitExit(), 1);
  const std::string refusal = "data directory " + dir.string() + " is in use by another orvo-server process";
  EXPECT_NE(stderrText().find(refusal), std::string::npos) << stderrText();
  pid = first;
  std::string health = request(port, "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;

  ASSERT_TRUE(sendSignal(SIGKILL));
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  start();
  health = request(port, "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
}

// A catalogue from a newer program: the start ends with status 1 naming the file and both
// versions, and the file is not written.
TEST_F(RunProgram, NewerCatalogueEndsTheStartUntouched) {
  seedPrefs(dir, {});
  {
    auto pool = orvo::db::Pool::Open(dir / "orvo.db");
    ASSERT_TRUE(pool);
    ASSERT_TRUE(
        (*pool)->Exec(orvo::base::Context(), "INSERT INTO schema_migrations(version, applied_at) VALUES (99, 1)"));
    ASSERT_TRUE(orvo::db::CheckpointTruncate(orvo::base::Context(), **pool));
    (*pool)->Close();
  }
  std::string before = readFile(dir / "orvo.db");
  launch();
  EXPECT_EQ(waitExit(), 1);
  EXPECT_NE(stderrText().find("migrate " + (dir / "orvo.db").string() +
                              ": schema version 99 is newer than this program knows (" + catalogueVersion() + ")"),
            std::string::npos)
      << stderrText();
  EXPECT_EQ(readFile(dir / "orvo.db"), before);
}

// A TLS handshake to the server at 127.0.0.1 for host, verified against the CA file for that
// host name; the verification error text, or "" when it verified.
std::string verifyTLS(int port, const std::string& host, const std::string& caFile) {
  int fd = dial(port);
  if (fd < 0) return "dial failed";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) != 1) out = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

TEST_F(RunProgram, AClaimedServerKeepsInStepWithTheCloud) {
  namespace json = boost::json;
  orvo::testing::StandinCloud cloud;
  auto server = claimWith(cloud, "owner");
  std::string serverId(server.at("serverId").as_string()), hash(server.at("serverHash").as_string());
  cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(true)});
  cloud.addWatchState(serverId, {json::object{{"userId", "owner"},
                                              {"guid", "orvo://movie/tmdb-2"},
                                              {"watched", true},
                                              {"stateAt", "2026-01-01T00:00:00Z"},
                                              {"watchedAt", "2026-01-01T00:00:00Z"},
                                              {"viewCount", 2}}});
  // Two matched films; the owner watched the first one here.
  seedPrefs(dir, {});
  {
    auto dbs = orvo::db::OpenWithLogger(dir / "orvo.db", dir / "stats.db", nullptr);
    ASSERT_TRUE(dbs);
    ASSERT_TRUE(dbs->catalogue->Conn(orvo::base::Context())->ExecScript(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'Films', 1, 1);
      INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, year, added_at, updated_at) VALUES
        (1, 1, 'movie', 'orvo://movie/tmdb-1', 'Seen', 'Seen', 2001, 1, 1),
        (2, 1, 'movie', 'orvo://movie/tmdb-2', 'Seen Elsewhere', 'Seen Elsewhere', 2002, 1, 1);
      INSERT INTO user_item_state(principal_id, item_id, watched, view_count, updated_at, state_at, watched_at)
        VALUES ('owner', 1, 1, 1, 1700000000000, 1700000000000, 1700000000000);
    )"));
    dbs->catalogue->Close();
    dbs->stats->Close();
  }

  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url(), "ORVO_ADVERTISE_ADDRESSES=192.168.1.20"};
  start();
  ASSERT_TRUE(waitFor("msg=\"Certificate installed — expires ")) << stderrText();
  // The first upload carries the owner's film watched here. When the pull of all users (after the
  // first heartbeat) lands before the grants switch sync on, the switch also offers the film the
  // pull marked watched: an echo the cloud takes as a duplicate-free scrobble.
  ASSERT_TRUE(waitFor("msg=\"watch events uploaded\" sent=")) << stderrText();
  // The pull of all users follows the first heartbeat; the owner's own pull follows the grants.
  ASSERT_TRUE(waitFor("msg=\"watch state pull done\" user=\"\" received=1")) << stderrText();
  expectInOrder(stderrText(), {"server is claimed", "Claimed runtime activating (zone standin.test)"});

  // The assertion was exchanged, and the heartbeat reports the advertised address.
  EXPECT_GE(cloud.requests("/v1/auth/server-token").size(), 1u);
  auto beats = cloud.requests("/v1/servers/" + serverId + "/status");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(json::parse(beats.back().body).at("localAddresses"), json::array{"192.168.1.20"});
  // The direct host name verifies with the stand-in's CA.
  std::string host = "192-168-1-20." + hash + ".standin.test";
  EXPECT_EQ(verifyTLS(port, host, cloud.caFile()), "");
  EXPECT_NE(verifyTLS(port, "other.example", cloud.caFile()), "");
  auto events = cloud.watchEvents(serverId);
  ASSERT_GE(events.size(), 1u);
  ASSERT_LE(events.size(), 2u) << json::serialize(events);
  EXPECT_EQ(events[0].at("event"), "scrobble");
  EXPECT_EQ(events[0].at("guid"), "orvo://movie/tmdb-1");
  if (events.size() == 2) {
    EXPECT_EQ(events[1].at("event"), "scrobble");
    EXPECT_EQ(events[1].at("guid"), "orvo://movie/tmdb-2");
  }

  ASSERT_TRUE(sendSignal(SIGTERM));
  ASSERT_EQ(waitExit(), 0) << stderrText();
  auto dbs = orvo::db::OpenWithLogger(dir / "orvo.db", dir / "stats.db", nullptr);
  ASSERT_TRUE(dbs);
  orvo::store::Store st(dbs->catalogue, dbs->stats);
  auto grant = st.GrantForPrincipal(orvo::base::Context(), "owner");
  ASSERT_TRUE(grant && *grant);
  EXPECT_TRUE((*grant)->WatchSync);
  auto state = st.UserState(orvo::base::Context(), "owner", 2);
  EXPECT_TRUE(state.Watched);
  EXPECT_EQ(state.ViewCount, 2);
}

// GET path over TLS to 127.0.0.1:port for serverName, verified with the CA in caFile; the whole
// answer, or "" when the handshake fails.
std::string TLSGet(int port, const std::string& serverName, const std::string& caFile, const std::string& path) {
  int fd = dial(port);
  if (fd < 0) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set1_host(ssl, serverName.c_str());
  std::string answer;
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + serverName + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), int(req.size()));
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return answer;
}

TEST_F(RunProgram, ClaimedServerIsReachableThroughTheRelayAndComesBackAfterARevokedToken) {
  orvo::testing::StandinCloud cloud({"--relay-port", "0", "--relay-public-port", "0"});
  auto server = claimWith(cloud, "owner-1");
  std::string id(server.at("serverId").as_string());
  std::string hash(server.at("serverHash").as_string()), zone(server.at("directZone").as_string());
  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url(), "SSL_CERT_FILE=" + cloud.caFile()};
  start();
  auto relay = cloud.call("GET", "/__admin/relay");
  std::string relayPort = std::to_string(relay.at("relayPort").as_int64());
  int publicPort = int(relay.at("publicPort").as_int64());
  ASSERT_TRUE(waitFor("msg=\"Relay tunnel up at localhost:" + relayPort + " (token expires ")) << stderrText();
  EXPECT_EQ(count(stderrText(), "msg=\"Relay tunnel enabled\""), 1u) << "one line per activation";
  // Relayed TLS is served with the certificate the claimed runtime fetches.
  ASSERT_TRUE(waitFor("msg=\"Certificate installed")) << stderrText();

  std::string host = "192-168-1-20." + hash + "." + zone;
  std::string health = TLSGet(publicPort, host, cloud.caFile(), "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_TRUE(waitForServerLog("(Relay)] GET /healthz")) << serverLog();

  cloud.call("POST", "/__admin/relay/revoke", boost::json::object{{"serverId", id}});
  ASSERT_TRUE(waitFor("relay auth failed: relay token is unknown, expired or revoked")) << stderrText();
  ASSERT_TRUE(waitFor("msg=\"Relay tunnel up at localhost:" + relayPort, 2)) << stderrText();
  EXPECT_TRUE(TLSGet(publicPort, host, cloud.caFile(), "/healthz").starts_with("HTTP/1.1 200"));
}

// The owner's feed and webhooks follow what happens: a library created over the API and its first
// scan become activity rows, and a player's timeline report reaches the owner's receiver.
TEST_F(RunProgram, LibraryActivityIsRecordedAndPlaybackReachesTheWebhookReceiver) {
  orvo::testing::StandinCloud cloud;
  orvo::testing::StandinWebhook receiver;
  // No metadata service: the scan matches nothing and stays on this machine.
  auto server = claimWith(cloud, "owner", [](orvo::config::Config& cfg) { cfg.metadata.url = ""; });
  std::string serverId(server.at("serverId").as_string());
  cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(false)});
  orvo::testing::TempDir media;  // beside the data directory, never inside it
  fs::path films = media.path() / "Films";
  fs::create_directories(films / "Arrival (2016)");
  std::string film = (films / "Arrival (2016)" / "Arrival (2016).mp4").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=d=1:s=64x48:r=10 "
                         "-f lavfi -i sine=d=1 -c:v libx264 -c:a aac -shortest '" +
                         film + "'")
                            .c_str()),
            0);

  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
  start({{"webhookUrls", receiver.base() + "/hook"}});
  std::string auth = "Authorization: Bearer " + cloud.mint({.serverId = serverId, .userId = "owner"}).token + "\r\n";
  std::string created = request(port, "/v1/libraries", "POST", auth,
                                R"({"type":"movie","title":"Films","locations":[")" + films.string() + R"("]})");
  ASSERT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
  auto library = boost::json::parse(created.substr(created.find("\r\n\r\n") + 4)).as_object();
  std::string libraryId(library.at("id").as_string());

  // The first scan was queued by the creation; its film shows in the library.
  std::string itemId;
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    std::string page = request(port, "/v1/libraries/" + libraryId + "/items", "GET", auth);
    auto body = page.find("\r\n\r\n");
    if (!page.starts_with("HTTP/1.1 200") || body == std::string::npos) return false;
    auto reply = boost::json::parse(page.substr(body + 4));
    const auto& items = reply.at("items").as_array();
    if (items.empty()) return false;
    itemId = std::string(items[0].at("id").as_string());
    return true;
  })) << stderrText();

  ASSERT_TRUE(waitFor("Scan of library " + libraryId + " 'Films' finished in")) << stderrText();

  std::string report = request(port, "/v1/timeline", "POST", auth,
                               R"({"itemId":")" + itemId + R"(","state":"playing","timeMs":0,"durationMs":1000})");
  ASSERT_TRUE(report.starts_with("HTTP/1.1 2")) << report;
  // The receiver heard of the new film too; the play follows.
  boost::json::object play;
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    for (const auto& delivery : receiver.requests()) {
      auto body = boost::json::parse(delivery.at("body").as_string());
      if (body.at("event") == "media.play") play = body.as_object();
    }
    return !play.empty();
  })) << boost::json::serialize(receiver.requests());
  EXPECT_EQ(play.at("item").at("id"), itemId.c_str());
  EXPECT_EQ(play.at("item").at("title"), "Arrival");

  ASSERT_TRUE(sendSignal(SIGTERM));
  ASSERT_EQ(waitExit(), 0) << stderrText();
  auto dbs = orvo::db::OpenWithLogger(dir / "orvo.db", dir / "stats.db", nullptr);
  ASSERT_TRUE(dbs);
  orvo::store::Store st(dbs->catalogue, dbs->stats);
  auto feed = st.ListActivities(orvo::base::Context(), 0, 50);
  ASSERT_TRUE(feed) << feed.error().Message();
  std::vector<std::string> titles;  // oldest first
  for (auto row = feed->Rows.rbegin(); row != feed->Rows.rend(); ++row) titles.push_back(row->Kind + ": " + row->Title);
  std::string all;
  for (const auto& t : titles) all += t + "\n";
  expectInOrder(all, {"library.created: Created Films", "scan.started: Scanning \"Films\"",
                      "scan.item: Scanning Arrival (2016)", "scan.finished: Finished scanning \"Films\""});
}

// With every "generate…" preference at "scheduledAndOnAdd", the scan of a new season through
// the running server gives stills, sheets and markers without a request; the routes show and
// serve them, and the owner's analyze and cancel commands act.
TEST_F(RunProgram, ANewSeasonIsAnalysedWithoutARequestAndItsRoutesServeTheResults) {
  namespace json = boost::json;
  orvo::testing::TempDir media;
  std::string season = media.file("Show One/Season 01");
  for (int n = 1; n <= 2; ++n)
    ASSERT_TRUE(orvo::testmedia::MakeEpisode(season + "/Show One - S01E0" + std::to_string(n) + ".mkv", n, true, true));

  orvo::testing::StandinCloud cloud;
  // No metadata service: the scan matches nothing and stays on this machine.
  auto server = claimWith(cloud, "owner", [](orvo::config::Config& cfg) { cfg.metadata.url = ""; });
  std::string serverId(server.at("serverId").as_string());
  cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(false)});
  // The analysis tools still ask for the lowest priority, but get the test's own.
  orvo::testing::PlainNice nice;
  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url(), "PATH=" + nice.searchPath("/usr/bin:/bin")};
  std::map<std::string, std::string> prefs;
  for (const char* key :
       {"generateChapterThumbnails", "generateIntroMarkers", "generateCreditsMarkers", "generatePreviewThumbnails"})
    prefs[key] = "scheduledAndOnAdd";
  start(prefs);
  ASSERT_TRUE(waitFor("Analysis: ready — fingerprints via ")) << stderrText();

  std::string owner =
      "Authorization: Bearer " + cloud.mint({.serverId = serverId, .userId = "owner", .role = "owner"}).token + "\r\n";
  std::string created;
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    created = request(port, "/v1/libraries", "POST", owner,
                      json::serialize(json::object{
                          {"type", "show"}, {"title", "Shows"}, {"locations", json::array{media.path().string()}}}));
    return created.starts_with("HTTP/1.1 201");
  })) << created;

  // Parts 1 and 2 are the two episodes; analysis needs no request.
  auto analysisOf = [&](int part) {
    std::string answer = request(port, "/v1/parts/" + std::to_string(part) + "/analysis", "GET", owner);
    return answer.starts_with("HTTP/1.1 200") ? json::parse(bodyOf(answer)).as_object() : json::object{};
  };
  auto complete = [&](const json::object& a) {
    if (a.empty() || a.at("previews").is_null() || a.at("markers").as_array().size() < 2) return false;
    const auto& chapters = a.at("chapters").as_array();
    return chapters.size() == 2 && chapters[0].at("thumb") == true && chapters[1].at("thumb") == true;
  };
  // One budget for both parts, well inside the test's own time limit.
  auto until = std::chrono::steady_clock::now() + 150s;
  for (int part : {1, 2}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ASSERT_TRUE(orvo::testing::Eventually([&] { return complete(analysisOf(part)); }, std::max(left, 0ms)))
        << "part " << part << " after 150 s: " << json::serialize(analysisOf(part)) << "\n"
        << stderrText() << "\nnice calls:\n"
        << nice.calls();
  }
  std::string niced = nice.calls();
  EXPECT_NE(niced, "");
  std::istringstream calls(niced);
  for (std::string call; std::getline(calls, call);) EXPECT_TRUE(call.starts_with("-n 19 ")) << call;
  json::object a = analysisOf(1);
  const auto& markers = a.at("markers").as_array();
  EXPECT_EQ(markers[0].at("type"), "intro");
  EXPECT_EQ(markers[0].at("source"), "chromaprint");
  EXPECT_EQ(markers[0].at("startMs"), 0);
  EXPECT_EQ(markers[1].at("type"), "credits");
  EXPECT_EQ(markers[1].at("source"), "blackframe");
  EXPECT_EQ(a.at("previews").at("count"), 11);

  std::string token =
      json::parse(bodyOf(request(port, "/v1/auth/asset-token", "POST", owner))).at("token").as_string().c_str();
  std::string tile = request(port, "/v1/parts/1/previews/0.jpg?token=" + token);
  EXPECT_TRUE(tile.starts_with("HTTP/1.1 200")) << tile.substr(0, 200);
  EXPECT_NE(tile.find("Content-Type: image/jpeg"), std::string::npos);
  EXPECT_TRUE(bodyOf(tile).starts_with("\xFF\xD8"));
  EXPECT_TRUE(request(port, "/v1/parts/1/chapters/1/thumb?token=" + token).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(request(port, "/v1/parts/1/previews/7.jpg?token=" + token).starts_with("HTTP/1.1 404"));

  // The owner asks again: everything is queued anew (forced), then all of it is cancelled.
  std::string analyze = request(port, "/v1/items/1/analyze", "POST", owner);
  EXPECT_TRUE(analyze.starts_with("HTTP/1.1 202")) << analyze;
  EXPECT_NE(bodyOf(analyze).find("\"status\":\"queued\""), std::string::npos) << analyze;
  EXPECT_TRUE(request(port, "/v1/analysis/queue", "DELETE", owner).starts_with("HTTP/1.1 204"));
  EXPECT_TRUE(waitFor("msg=\"Analysis: cancel — ")) << stderrText();

  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
}

TEST_F(RunProgram, AServerTheCloudForgotUnclaimsItself) {
  orvo::testing::StandinCloud cloud;
  auto server = claimWith(cloud, "owner");
  // The owner removed the server from the account: the cloud answers it as unknown.
  cloud.setServer(std::string(server.at("serverId").as_string()), {{"forget", true}});

  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
  start();
  ASSERT_TRUE(waitFor("msg=\"Unclaimed — the setup wizard can claim this server again\"")) << stderrText();
  expectInOrder(stderrText(),
                {"server is claimed", "Heartbeat: the broker no longer knows this server",
                 "Claimed runtime deactivated", "Unclaimed — the setup wizard can claim this server again"});
  EXPECT_EQ(count(stderrText(), "self-unclaim after broker gone-signal failed"), 0u);
  EXPECT_EQ(readFile(dir / "config.toml").find("server_hash"), std::string::npos);
  std::string root = request(port, "/");
  EXPECT_TRUE(root.starts_with("HTTP/1.1 302")) << root;
  EXPECT_NE(root.find("Location: /setup\r\n"), std::string::npos) << root;
}

TEST_F(RunProgram, FirstBootClaimClaimsBeforeTheRuntimeStartsAndOpensNoSetupWindow) {
  orvo::testing::StandinCloud cloud;
  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url(), "ORVO_CLAIM_TOKEN=" + cloud.claimCode("owner-1"), "ORVO_NAME=Den"};
  start();
  expectInOrder(stderrText(), {"msg=\"Claimed by user owner-1 as 'Den'", "server is claimed",
                               "Claimed runtime activating (zone standin.test)", "Listening on"});
  EXPECT_NE(readFile(dir / "config.toml").find("owner_user_id = \"owner-1\""), std::string::npos);
  // No browser holds a secret of this claim: the setup window stays shut.
  std::string token = request(port, "/v1/setup/owner-token", "POST", "X-Orvo-Setup: 1\r\n", R"({"setupSecret":""})");
  EXPECT_TRUE(token.starts_with("HTTP/1.1 403")) << token;
  EXPECT_NE(token.find("The setup window has closed"), std::string::npos) << token;
}

// The ffmpeg processes whose parent is pid.
std::vector<pid_t> ffmpegChildren(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// A film scanned by the dev-scan command, then played by a household user of the stand-in
// cloud through the running server: directly, and over HLS as a remux and as a transcode, from
// the start and after a seek. No ffmpeg and no session folder outlives its session or the
// server, and no token reaches the logs.
TEST_F(RunProgram, AScannedFilmPlaysDirectlyAndOverHLS) {
  namespace json = boost::json;
  orvo::testing::StandinCloud cloud;
  // No metadata service: nothing is matched and nothing leaves this machine.
  auto server = claimWith(cloud, "owner", [](orvo::config::Config& cfg) { cfg.metadata.url = ""; });
  std::string serverId(server.at("serverId").as_string());
  // The library lies outside the data directory, whose files are never served.
  orvo::testing::TempDir media;
  fs::create_directories(media.path() / "Film (2001)");
  std::string film = orvo::testing::MakeFilm(media.path() / "Film (2001)" / "Film (2001).mkv", 20);
  ASSERT_NE(film, "");
  const int64_t item = devScanFilms(media.path(), "Film");
  ASSERT_GT(item, 0);
  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
  start();
  std::string cloudToken =
      cloud.mint({.serverId = serverId, .userId = "u1", .role = "household", .deviceId = "d1"}).token;
  std::string auth = "Authorization: Bearer " + cloudToken + "\r\n";
  std::vector<std::string> tokens{cloudToken};
  auto decide = [&](const std::string& protocol, const std::string& constraints) {
    auto a = call(port, "POST", "/v1/playback/decisions", auth,
                  R"({"itemId":")" + std::to_string(item) + R"(","protocol":")" + protocol + R"(","constraints":)" +
                      constraints + "}");
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    auto d = json::parse(a.body).as_object();
    tokens.emplace_back(d.at("playbackToken").at("token").as_string());
    return d;
  };

  // Directly: the part file, whole.
  auto direct = decide("http", "null");
  EXPECT_EQ(direct.at("verdict").at("video"), "directplay");
  auto file = call(port, "GET", std::string(direct.at("directUrl").as_string()));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, readFile(film));

  std::string transcodeDir = (dir / "cache" / "transcode").string();
  for (auto [name, constraints] : {std::pair{"remux", R"({"directPlay":false})"},
                                   std::pair{"transcode", R"({"directPlay":false,"directStream":false})"}}) {
    for (int64_t wantMs : {int64_t(0), int64_t(7100)}) {
      std::string where = std::string(name) + " from " + std::to_string(wantMs);
      auto d = decide("hls", constraints);
      ASSERT_FALSE(d.at("hls").is_null()) << where;
      auto started = call(port, "POST", "/v1/playback/sessions", auth,
                          R"({"decisionId":")" + std::string(d.at("decisionId").as_string()) + R"(","startMs":)" +
                              std::to_string(wantMs) + "}");
      ASSERT_EQ(started.status, 200) << where << started.body;
      auto s = json::parse(started.body).as_object();
      std::string sid(s.at("sessionId").as_string()), master(s.at("masterUrl").as_string());
      std::string token = master.substr(master.find("token=") + 6);
      tokens.push_back(token);
      std::string base = "/v1/playback/sessions/" + sid + "/v0/";
      ASSERT_EQ(call(port, "GET", master).status, 200);
      auto variant = call(port, "GET", base + "index.m3u8?token=" + token);
      ASSERT_EQ(variant.status, 200);

      // The reply's start is the start of the playlist segment that holds the wanted position.
      std::vector<int64_t> starts{0};
      for (std::size_t at = 0; (at = variant.body.find("#EXTINF:", at)) != std::string::npos; at += 8)
        starts.push_back(starts.back() + std::llround(std::stod(variant.body.substr(at + 8)) * 1000));
      starts.pop_back();
      std::size_t first = 0;
      while (first + 1 < starts.size() && starts[first + 1] <= wantMs) ++first;
      EXPECT_NEAR(double(s.at("startMs").as_int64()), double(starts[first]), 2) << where;
      if (wantMs > 0) {
        EXPECT_GT(first, 0u) << where;
      }

      // Init and segments from there on concatenate into a file that ffprobe reads whole. Each
      // segment's video starts at its playlist place, and no fragment time is negative.
      std::string joined = (dir / ("joined-" + sid + ".mp4")).string();
      {
        std::ofstream out(joined, std::ios::binary);
        std::vector<std::string> files{"init.mp4"};
        for (std::size_t n = first; n < starts.size(); ++n) files.push_back("seg-" + std::to_string(n) + ".m4s");
        std::map<uint32_t, orvo::testing::BoxTrack> tracks;
        for (std::size_t i = 0; i < files.size(); ++i) {
          const std::string& f = files[i];
          // Asked again while pending (503) or not made within the server's own wait (504): a
          // busy machine encodes slowly.
          Answer a;
          for (auto until = std::chrono::steady_clock::now() + 2min;;) {
            a = call(port, "GET", base + f + "?token=" + token);
            if ((a.status != 503 && a.status != 504) || std::chrono::steady_clock::now() >= until) break;
          }
          ASSERT_EQ(a.status, 200) << where << " " << f << ": " << a.body;
          out << a.body;
          if (i == 0) {
            for (const auto& t : orvo::testing::WalkInitData(a.body)) tracks[t.id] = t;
            continue;
          }
          for (const auto& t : orvo::testing::WalkSegmentData(a.body)) {
            double ts = tracks[t.track].timescale;
            EXPECT_LT(t.tfdt, uint64_t(1) << 62) << where << " " << f;
            if (tracks[t.track].handler == "vide") {
              EXPECT_NEAR(double(t.tfdt) / ts * 1000, double(starts[first + i - 1]),
                          double(t.firstDuration) / ts * 1000)
                  << where << " " << f;
            }
          }
        }
      }
      auto probed = orvo::testmedia::CaptureCommand(
          {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", joined});
      EXPECT_EQ(probed.status, 0) << where;
      EXPECT_EQ(probed.err, "") << where;
      EXPECT_EQ(probed.out, "h264\naac\n") << where;

      ASSERT_EQ(call(port, "DELETE", "/v1/playback/sessions/" + sid, auth).status, 204);
      EXPECT_FALSE(fs::exists(transcodeDir + "/" + sid)) << where;
      // The stopped ffmpeg is reaped by the server's own thread, maybe after the answer.
      EXPECT_TRUE(orvo::testing::Eventually([&] { return ffmpegChildren(pid).empty(); })) << where;
    }
  }

  // A session still running at SIGTERM ends with the server.
  auto d = decide("hls", R"({"directPlay":false,"directStream":false})");
  auto started = call(port, "POST", "/v1/playback/sessions", auth,
                      R"({"decisionId":")" + std::string(d.at("decisionId").as_string()) + R"("})");
  ASSERT_EQ(started.status, 200);
  auto s = json::parse(started.body).as_object();
  std::string master(s.at("masterUrl").as_string());
  tokens.push_back(master.substr(master.find("token=") + 6));
  std::vector<pid_t> running = ffmpegChildren(pid);
  EXPECT_FALSE(running.empty());
  ASSERT_TRUE(sendSignal(SIGTERM));
  ASSERT_EQ(waitExit(), 0) << stderrText();
  for (pid_t p : running) EXPECT_NE(::kill(p, 0), 0) << "ffmpeg " << p << " outlived the server";
  for (const auto& e : fs::directory_iterator(transcodeDir)) ADD_FAILURE() << e.path() << " was left behind";
  EXPECT_NE(stderrText().find("Transcoder: stopping 1 sessions (shutdown)"), std::string::npos);

  std::string logs = stderrText();
  for (const auto& e : fs::directory_iterator(dir / "logs")) logs += readFile(e.path());
  for (const std::string& t : tokens) EXPECT_EQ(logs.find(t.substr(t.size() - 20)), std::string::npos) << t;
}
