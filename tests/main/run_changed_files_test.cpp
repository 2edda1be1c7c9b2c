// What people do to their films every day, through the real program: a film touched, edited in
// place, replaced by a copy renamed over it, renamed with the old name gone, or back on a disk
// mounted again under a new device number plays at the first request (GET, HEAD, an HLS session
// start, its embedded subtitles), which identifies that file again; a film really gone answers
// 404. A play leaves the other films of its folder alone, a film being written waits until it is
// still, and the first press waits neither for the metadata service nor for other scans. The time
// of each first request is printed for the benchmark notes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "clips.h"
#include "eventually.h"
#include "run_net.h"
#include "run_program.h"
#include "standin_cloud.h"
#include "standin_server.h"

namespace orvo::cmd::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A tmpfs mounted for the test's life; Mounted() is false where mounting is not allowed.
class Tmpfs {
 public:
  explicit Tmpfs(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64m") == 0) ++mounts_;
  }
  ~Tmpfs() {
    for (; mounts_ > 0; --mounts_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool Mounted() const { return mounts_ > 0; }
  // Puts a new, empty tmpfs in its place: the same folder on another device. The one before
  // stays mounted beneath it, so that its device number is not handed out again at once.
  bool Remount() {
    if (mounts_ == 0 || ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64m") != 0) return false;
    ++mounts_;
    return true;
  }

 private:
  fs::path at_;
  int mounts_ = 0;
};

void setMtime(const std::string& path, int64_t sec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(sec), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A copy with the original's modification time, written beside it and renamed over it.
void renameCopyOver(const std::string& path) {
  const std::string copy = fs::path(path).parent_path() / ".upgrade.partial";
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  fs::rename(copy, path);
}

class RunChangedFiles : public RunProgram {
 protected:
  std::string scannerLog() const { return readFile(dir / "logs" / "orvo-scanner.log"); }
  // Waits until the scanner's log file holds needle at least n times.
  bool scannerLogHolds(const std::string& needle, std::size_t n) const {
    for (auto until = std::chrono::steady_clock::now() + 10s; count(scannerLog(), needle) < n;) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Claims the server for "owner" with no metadata service in its configuration, catalogues the
  // films of folder with a dev-scan and starts the server with env added to its environment and
  // prefs set; answers the ids of the items titled as asked. After it, house and owner are the
  // header lines of the household user "u1" and of the owner.
  std::vector<int64_t> startOver(const fs::path& folder, const std::vector<std::string>& titles,
                                 const std::vector<std::string>& env = {},
                                 const std::map<std::string, std::string>& prefs = {}) {
    auto server = claimWith(cloud, "owner", [](orvo::config::Config& cfg) { cfg.metadata.url = ""; });
    const std::string serverId(server.at("serverId").as_string());
    cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(false)});
    std::vector<int64_t> items;
    for (const std::string& title : titles) items.push_back(devScanFilms(folder, title));
    extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
    extraEnv.insert(extraEnv.end(), env.begin(), env.end());
    start(prefs);
    auto bearer = [&](const std::string& user, const std::string& role) {
      return "Authorization: Bearer " +
             cloud.mint({.serverId = serverId, .userId = user, .role = role, .deviceId = "d1"}).token + "\r\n";
    };
    house = bearer("u1", "household");
    owner = bearer("owner", "owner");
    return items;
  }
  struct TwoFilms {
    fs::path folder;
    std::string amelie, matrix;  // their files
    std::vector<int64_t> items;  // in that order
  };
  // "Amélie (2001)" and "The Matrix (1999)" in the folder "Films" of media, catalogued, and the
  // server started with prefs set.
  TwoFilms twoFilms(const orvo::testing::TempDir& media, const std::map<std::string, std::string>& prefs = {}) {
    TwoFilms t{media.path() / "Films", "", "", {}};
    fs::create_directories(t.folder);
    t.amelie = (t.folder / "Amélie (2001).mkv").string();
    t.matrix = (t.folder / "The Matrix (1999).mkv").string();
    EXPECT_NE(orvo::testing::MakeFilm(t.amelie, 4), "");
    EXPECT_NE(orvo::testing::MakeFilm(t.matrix, 5), "");
    t.items = startOver(t.folder, {"Amélie", "The Matrix"}, {}, prefs);
    return t;
  }
  // The direct-play URL of the item, as a decision hands it to the household user.
  std::string directUrl(int64_t item) {
    auto a = call(port, "POST", "/v1/playback/decisions", house,
                  R"({"itemId":")" + std::to_string(item) + R"(","protocol":"http","constraints":null})");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? std::string(json::parse(a.body).at("directUrl").as_string()) : "";
  }
  // The household user's rating of the item.
  double rating(int64_t item) {
    auto a = call(port, "GET", "/v1/items/" + std::to_string(item), house);
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return 0;
    const json::value reply = json::parse(a.body);
    const auto& user = reply.at("userState").as_object();
    return user.contains("rating") ? user.at("rating").to_number<double>() : 0;
  }
  void rate(int64_t item, int stars) {
    const std::string body = R"({"rating":)" + std::to_string(stars) + "}";
    ASSERT_EQ(call(port, "PUT", "/v1/items/" + std::to_string(item) + "/rating",
                   house + "Content-Length: " + std::to_string(body.size()) + "\r\n", body)
                  .status,
              204);
  }
  // A request with a body of any method, as the owner.
  Answer asOwner(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string headers = owner + "Content-Type: application/json\r\n";
    if (method != "POST") headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return call(port, method, path, headers, body);
  }

  orvo::testing::StandinCloud cloud;
  std::string house, owner;
};

TEST_F(RunChangedFiles, AChangedFilmPlaysAtTheFirstRequest) {
  auto server = claimWith(cloud, "owner", [](orvo::config::Config& cfg) { cfg.metadata.url = ""; });
  const std::string serverId(server.at("serverId").as_string());
  orvo::testing::TempDir media;
  Tmpfs disk(media.path() / "disk");
  const fs::path folder = media.path() / "disk" / "Film (2001)";
  fs::create_directories(folder);
  std::string path = (folder / "Film (2001).mkv").string();
  ASSERT_NE(orvo::testing::MakeFilm(path, 8), "");
  const int64_t item = devScanFilms(media.path() / "disk", "Film");
  ASSERT_GT(item, 0);
  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
  start();
  const std::string auth =
      "Authorization: Bearer " +
      cloud.mint({.serverId = serverId, .userId = "u1", .role = "household", .deviceId = "d1"}).token + "\r\n";
  auto decide = [&](const std::string& protocol, const std::string& constraints) {
    auto a = call(port, "POST", "/v1/playback/decisions", auth,
                  R"({"itemId":")" + std::to_string(item) + R"(","protocol":")" + protocol + R"(","constraints":)" +
                      constraints + "}");
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    return a.status == 200 ? json::parse(a.body).as_object() : json::object{};
  };
  const auto direct = decide("http", "null");
  const std::string url(direct.at("directUrl").as_string());
  std::string subtitle;
  for (const auto& s : direct.at("subtitles").as_array())
    if (!s.at("external").as_bool()) subtitle = std::string(s.at("url").as_string());
  ASSERT_FALSE(subtitle.empty());
  ASSERT_EQ(call(port, "GET", url).status, 200);

  // Each route, as the first request after a change.
  struct Route {
    std::string name;
    std::function<void()> ask;
  };
  const std::vector<Route> routes{
      {"GET",
       [&] {
         auto a = call(port, "GET", url);
         EXPECT_EQ(a.status, 200) << a.body;
         EXPECT_TRUE(a.body == readFile(path));
       }},
      {"HEAD", [&] { EXPECT_EQ(call(port, "HEAD", url).status, 200); }},
      {"HLS session start",
       [&] {
         auto d = decide("hls", R"({"directPlay":false})");
         ASSERT_TRUE(d.contains("decisionId"));
         auto a = call(port, "POST", "/v1/playback/sessions", auth,
                       R"({"decisionId":")" + std::string(d.at("decisionId").as_string()) + R"(","startMs":0})");
         ASSERT_EQ(a.status, 200) << a.body;
         const std::string sid(json::parse(a.body).at("sessionId").as_string());
         EXPECT_EQ(call(port, "DELETE", "/v1/playback/sessions/" + sid, auth).status, 204);
       }},
      {"embedded subtitle",
       [&] {
         auto a = call(port, "GET", subtitle);
         EXPECT_EQ(a.status, 200) << a.body;
         EXPECT_NE(a.body.find("Hello, world"), std::string::npos) << a.body;
       }},
  };
  int64_t mtime = 1'700'000'000;
  int renames = 0;
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  std::vector<Change> changes{
      {"touch", [&] { setMtime(path, ++mtime); }},
      {"edited in place",
       [&] {
         std::ofstream(path, std::ios::app | std::ios::binary).write("\0\0\0\0", 4);
         setMtime(path, ++mtime);
       }},
      {"a copy renamed over it", [&] { renameCopyOver(path); }},
      {"renamed, the old name gone",
       [&] {
         const std::string to = (folder / ("Film (2001) " + std::to_string(++renames) + ".mkv")).string();
         fs::rename(path, to);
         path = to;
       }},
  };
  if (disk.Mounted()) {
    changes.push_back({"its disk mounted again", [&] {
                         const std::string kept = (dir / "film.kept").string();
                         fs::copy_file(path, kept, fs::copy_options::overwrite_existing);
                         struct stat before {};
                         ASSERT_EQ(::stat(path.c_str(), &before), 0);
                         ASSERT_TRUE(disk.Remount());
                         fs::create_directories(folder);
                         fs::copy_file(kept, path);
                         struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
                         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                         struct stat after {};
                         ASSERT_EQ(::stat(path.c_str(), &after), 0);
                         ASSERT_NE(after.st_dev, before.st_dev);
                       }});
  } else {
    std::fprintf(stderr, "tmpfs cannot be mounted here: the disk mounted again is not tried\n");
  }

  std::size_t rescans = 0;
  for (const Change& c : changes) {
    for (const Route& r : routes) {
      SCOPED_TRACE(c.name + ", then " + r.name);
      c.apply();
      if (HasFatalFailure()) return;
      auto began = std::chrono::steady_clock::now();
      r.ask();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      std::fprintf(stderr, "first %s after '%s': %lld ms\n", r.name.c_str(), c.name.c_str(),
                   static_cast<long long>(ms.count()));
      // Identified again for the play, and named as such.
      ++rescans;
      EXPECT_TRUE(scannerLogHolds("for a play", rescans));
    }
  }
  EXPECT_EQ(count(scannerLog(), "(watcher)"), 0u);

  // Really gone: 404, once it was looked for.
  fs::remove(path);
  auto gone = call(port, "GET", url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("File missing on disk"), std::string::npos) << gone.body;
}

// A film deleted and copied back a moment later, as download tools do, while another film of its
// folder is touched and played: the play identifies its own film and nothing else, so the
// deleted film keeps its item, with its rating and watch state, and plays once it is back.
TEST_F(RunChangedFiles, APlayLeavesTheOtherFilmsOfItsFolderAlone) {
  orvo::testing::TempDir media;
  const auto [folder, amelie, matrix, items] = twoFilms(media);
  ASSERT_EQ(items.size(), 2u);
  const std::string amelieItem = "/v1/items/" + std::to_string(items[0]);
  const std::string rate = R"({"rating":6})";
  ASSERT_EQ(
      call(port, "PUT", amelieItem + "/rating", house + "Content-Length: " + std::to_string(rate.size()) + "\r\n", rate)
          .status,
      204);
  ASSERT_EQ(call(port, "POST", amelieItem + "/scrobble", house).status, 204);
  const std::string matrixUrl = directUrl(items[1]);

  const std::string kept = (media.path() / "amelie.kept").string();
  fs::rename(amelie, kept);
  setMtime(matrix, 1'700'000'000);
  auto played = call(port, "GET", matrixUrl);
  EXPECT_EQ(played.status, 200) << played.body;
  EXPECT_TRUE(played.body == readFile(matrix));
  fs::copy_file(kept, amelie);

  auto state = call(port, "GET", amelieItem, house);
  ASSERT_EQ(state.status, 200) << state.body;
  auto user = json::parse(state.body).at("userState").as_object();
  EXPECT_EQ(user.at("rating").to_number<double>(), 6.0);
  EXPECT_EQ(user.at("watched"), true);
  auto back = call(port, "GET", directUrl(items[0]));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(back.body == readFile(amelie));
  EXPECT_EQ(count(scannerLog(), "is gone"), 0u) << scannerLog();
  EXPECT_EQ(count(stderrText(), "Emptied trash"), 0u) << stderrText();
}

// "mv B.mkv A.mkv" with folder watching off, as on a network share where no change is ever seen:
// presses of A answer 503 rescan_pending (or play B's film) and ask for the one scan that records
// the move, which comes once the quiet time has passed although the watcher sees nothing. Then B's
// item plays its film, with its rating, and A's item, whose file is gone, answers 404.
TEST_F(RunChangedFiles, AFilmMovedOverAnotherPlaysOnceTheScanItsPressesAskForRecordsIt) {
  orvo::testing::TempDir media;
  const auto [folder, amelie, matrix, items] = twoFilms(media, {{"watchLibraryFolders", "0"}});
  ASSERT_EQ(items.size(), 2u);
  rate(items[1], 7);
  const std::string amelieUrl = directUrl(items[0]);
  const std::string film = readFile(matrix);
  ASSERT_TRUE(waitFor("Watcher: off (watchLibraryFolders)"));

  fs::rename(matrix, amelie);
  int waited = 0;
  bool played = false;
  const auto moved = std::chrono::steady_clock::now();
  // Pressed every 2 s, as "Retry-After" asks; bounded by twice the quiet time.
  while (!played && std::chrono::steady_clock::now() < moved + 60s) {
    auto a = call(port, "GET", amelieUrl);
    if (a.status == 503) {
      EXPECT_NE(a.body.find("rescan_pending"), std::string::npos) << a.body;
      EXPECT_NE(a.head.find("Retry-After: 2"), std::string::npos) << a.head;
      ++waited;
    } else if (a.status == 200) {
      EXPECT_TRUE(a.body == film) << "served " << a.body.size() << " bytes";
    } else {
      EXPECT_EQ(a.status, 404) << a.body;
    }
    // B's own item, as its player presses it: gone from its path until the scan records the move.
    std::string url = directUrl(items[1]);
    auto b = url.empty() ? Answer{} : call(port, "GET", url);
    played = b.status == 200;
    if (played) {
      EXPECT_TRUE(b.body == film) << "served " << b.body.size() << " bytes";
    } else {
      EXPECT_NE(a.status, 404) << "A's file is recorded as B's, but B does not play: " << b.status << " " << b.body;
      std::this_thread::sleep_for(2s);
    }
  }
  std::fprintf(stderr, "B played %.1f s after the move, %d presses of A waited\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count(), waited);
  EXPECT_TRUE(played) << scannerLog();
  EXPECT_GT(waited, 0);
  EXPECT_EQ(rating(items[1]), 7.0);
  EXPECT_EQ(call(port, "GET", directUrl(items[1])).status, 200);
  EXPECT_EQ(call(port, "GET", amelieUrl).status, 404);
  // One scan for all the presses (a press between its queuing and its commit may ask again).
  const std::string log = scannerLog();
  const std::size_t asked = count(log, "— scanning it in 30s");
  EXPECT_GE(asked, 1u);
  EXPECT_LT(asked, std::size_t(waited)) << log;
  EXPECT_GE(count(log, "started under '" + folder.string() + "' (playback)"), 1u) << log;
  EXPECT_EQ(count(log, "(watcher)"), 0u) << log;
}

// A film rewritten in place, a chunk every 0.2 s, pressed every 0.7 s: while it is written to it
// answers 503 rescan_pending, never 404 and never a film cut short; once it is still, it plays the
// new film whole.
TEST_F(RunChangedFiles, AFilmBeingRewrittenWaitsUntilItIsStill) {
  orvo::testing::TempDir media;
  const fs::path folder = media.path() / "Films" / "Film (2001)";
  fs::create_directories(folder);
  const std::string path = (folder / "Film (2001).mkv").string();
  const std::string nextPath = (media.path() / "next.mkv").string();
  ASSERT_NE(orvo::testing::MakeFilm(path, 8), "");
  ASSERT_NE(orvo::testing::MakeFilm(nextPath, 12), "");
  const std::string next = readFile(nextPath);
  const auto items = startOver(media.path() / "Films", {"Film"});
  const std::string url = directUrl(items.at(0));
  ASSERT_EQ(call(port, "GET", url).status, 200);

  std::atomic<bool> begun{false}, done{false};
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const std::size_t chunk = next.size() / 12 + 1;
    for (std::size_t at = 0; fd >= 0 && at < next.size(); at += chunk) {
      EXPECT_GT(::write(fd, next.data() + at, std::min(chunk, next.size() - at)), 0);
      begun = true;
      std::this_thread::sleep_for(200ms);
    }
    if (fd >= 0) ::close(fd);
    begun = done = true;
  });
  while (!begun) std::this_thread::sleep_for(5ms);
  int waited = 0;
  bool played = false;
  for (auto until = std::chrono::steady_clock::now() + StartLimit;
       !played && std::chrono::steady_clock::now() < until;) {
    auto a = call(port, "GET", url);
    if (a.status == 200) {
      played = true;
      EXPECT_TRUE(done);
      EXPECT_TRUE(a.body == next) << "served " << a.body.size() << " bytes of " << next.size();
    } else {
      EXPECT_EQ(a.status, 503) << a.body;
      EXPECT_NE(a.body.find("rescan_pending"), std::string::npos) << a.body;
      ++waited;
    }
    std::this_thread::sleep_for(700ms);
  }
  writer.join();
  EXPECT_TRUE(played);
  EXPECT_GT(waited, 0);
}

// The most a server's socket may hold of an answer its client has not read yet.
std::size_t socketSendLimit() {
  std::size_t low = 0, initial = 0, most = std::size_t(4) << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> most;
  return most;
}

// The film's own bytes, then random ones up to size, so that its answer outgrows every buffer
// between the server and a client that reads nothing.
void padFilm(const std::string& path, std::size_t size, uint64_t seed) {
  std::string bytes = readFile(path);
  ASSERT_LT(bytes.size(), size);
  std::mt19937_64 rng(seed);
  while (bytes.size() < size) bytes += char(rng());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A film played by a player that reads slowly while its file changes: read in part, then the file
// rewritten in place (truncated and written again under its name) or another file renamed over
// it, then read to its end. Rewritten, the answer ends short, never one whole 200 of two files'
// bytes, and the next press waits for the new file (or plays it whole); renamed over, the old file
// is served whole.
TEST_F(RunChangedFiles, AFilmChangedWhileItIsReadIsNeverServedMixed) {
  orvo::testing::TempDir media;
  const fs::path folder = media.path() / "Films";
  fs::create_directories(folder);
  // Larger by far than the server's socket buffer and the client's together.
  const std::size_t size =
      std::clamp(socketSendLimit() + (std::size_t(12) << 20), std::size_t(16) << 20, std::size_t(96) << 20);
  struct Case {
    std::string title, path, next;  // next: the bytes the change puts in its place
    bool inPlace;
  };
  std::vector<Case> cases{{"Rewritten", (folder / "Rewritten (2001).mkv").string(), "", true},
                          {"Renamed Over", (folder / "Renamed Over (2002).mkv").string(), "", false}};
  uint64_t seed = 1;
  for (Case& c : cases) {
    ASSERT_NE(orvo::testing::MakeFilm(c.path, 4), "");
    padFilm(c.path, size, seed++);
    const std::string nextPath = (media.path() / (c.title + " next.mkv")).string();
    ASSERT_NE(orvo::testing::MakeFilm(nextPath, 5), "");
    padFilm(nextPath, size, seed++);
    c.next = readFile(nextPath);
  }
  const auto items = startOver(folder, {"Rewritten", "Renamed Over"});
  ASSERT_EQ(items.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    const std::string old = readFile(c.path);
    const std::string url = directUrl(items[i]);
    ASSERT_FALSE(url.empty());

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string ask = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, ask.data(), ask.size()), ssize_t(ask.size()));
    // The head and the first MiB, as a player starts.
    std::string raw;
    char buf[16 * 1024];
    for (std::size_t split = std::string::npos;;) {
      if (split == std::string::npos) split = raw.find("\r\n\r\n");
      if (split != std::string::npos && raw.size() >= split + 4 + (std::size_t(1) << 20)) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << raw.substr(0, 200);
      raw.append(buf, std::size_t(n));
    }
    if (c.inPlace) {
      int out = ::open(c.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(out, 0);
      ASSERT_EQ(::write(out, c.next.data(), c.next.size()), ssize_t(c.next.size()));
      ::close(out);
    } else {
      const std::string beside = c.path + ".partial";
      std::ofstream(beside, std::ios::binary) << c.next;
      fs::rename(beside, c.path);
    }
    raw += readAll(fd);
    ::close(fd);

    const std::size_t split = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, split), body = raw.substr(split + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head;
    EXPECT_TRUE(body.compare(0, std::size_t(1) << 20, old, 0, std::size_t(1) << 20) == 0);
    if (!c.inPlace) {
      EXPECT_TRUE(body == old) << "served " << body.size() << " bytes of " << old.size();
      continue;
    }
    EXPECT_LT(body.size(), size) << "a whole answer of " << (body == old ? "the old file" : "two files' bytes");

    auto again = call(port, "GET", url);
    if (again.status == 200) {
      EXPECT_TRUE(again.body == c.next) << "served " << again.body.size() << " bytes";
    } else {
      EXPECT_EQ(again.status, 503) << again.body;
      EXPECT_NE(again.body.find("rescan_pending"), std::string::npos) << again.body;
      EXPECT_NE(again.head.find("Retry-After: "), std::string::npos) << again.head;
    }
  }
}

// The first press after a touch while the metadata service holds every request it gets, 40
// unmatched films share the film's folder, another library's scan is held in its matching and a
// third library's scan waits behind it: the play waits for none of them, and asks the metadata
// service nothing.
TEST_F(RunChangedFiles, TheFirstPressWaitsForNoScanAndNoMetadata) {
  orvo::testing::StandinMetadata metadata;
  orvo::testing::TempDir media;
  const fs::path films = media.path() / "Films" / "All";
  fs::create_directories(films);
  const std::string matrix = (films / "The Matrix (1999).mkv").string();
  ASSERT_NE(orvo::testing::MakeFilm(matrix, 4), "");
  for (int i = 0; i < 40; ++i)
    std::ofstream(films / ("Unmatched " + std::to_string(i) + " (19" + std::to_string(50 + i) + ").mkv")) << i;
  for (const char* other : {"Other/Heat (1995).mkv", "Third/Alien (1979).mkv"}) {
    fs::create_directories((media.path() / other).parent_path());
    std::ofstream(media.path() / other) << other;
  }
  const auto items = startOver(media.path() / "Films", {"The Matrix"}, {"ORVO_METADATA_URL=" + metadata.url()});
  const std::string url = directUrl(items.at(0));
  ASSERT_EQ(call(port, "GET", url).status, 200);
  ASSERT_EQ(metadata.post("/__admin/faults", R"({"path":"/*","hold":true})").status, 201);

  auto create = [&](const std::string& title) {
    auto a = asOwner(
        "POST", "/v1/libraries",
        R"({"type":"movie","title":")" + title + R"(","locations":[")" + (media.path() / title).string() + R"("]})");
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? std::string(json::parse(a.body).at("id").as_string()) : "";
  };
  create("Other");
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    return metadata.get("/__admin/requests").body.find("Heat") != std::string::npos;
  })) << "the scan of Other never asked the metadata service";
  const std::string third = create("Third");
  auto waiting = asOwner("POST", "/v1/libraries/" + third + "/scan", "{}");
  ASSERT_EQ(waiting.status, 202) << waiting.body;
  EXPECT_EQ(json::parse(waiting.body).at("position"), 0);

  setMtime(matrix, 1'700'000'000);
  auto a = call(port, "GET", url);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body == readFile(matrix));
  const std::string asked = metadata.get("/__admin/requests").body;
  EXPECT_EQ(asked.find("Unmatched"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Matrix"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Alien"), std::string::npos) << "the waiting scan ran: " << asked;
  metadata.del("/__admin/faults");
}

}  // namespace
}  // namespace orvo::cmd::testing
