// What people do to their films every day, through the real program: a film touched, edited in
// place, replaced by a copy renamed over it, renamed with the old name gone, or back on a disk
// mounted again under a new device number plays at the first request (GET, HEAD, an HLS session
// start, its embedded subtitles), which scans its folder again for "playback"; a film really gone
// answers 404. The time of each first request is printed for the benchmark notes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "clips.h"
#include "run_net.h"
#include "run_program.h"
#include "standin_cloud.h"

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
};

TEST_F(RunChangedFiles, AChangedFilmPlaysAtTheFirstRequest) {
  orvo::testing::StandinCloud cloud;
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
      // Scanned for the play, and named as such.
      ++rescans;
      EXPECT_TRUE(scannerLogHolds("' (playback)", rescans));
    }
  }
  EXPECT_EQ(count(scannerLog(), "(watcher)"), 0u);

  // Really gone: 404, once its folder was scanned again.
  fs::remove(path);
  auto gone = call(port, "GET", url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("File missing on disk"), std::string::npos) << gone.body;
}

}  // namespace
}  // namespace orvo::cmd::testing
