// Disks that come and go, through the real program: films that are links to a disk keep what
// was set on them while it is away and play as soon as it is back; a library folder unmounted
// and mounted again is watched again; the films of a disk away survive a restart and every scan,
// whatever is written at its place; and a player that reports its stop before the end still
// sends the scrobble.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "media_fixtures.h"
#include "private_mounts.h"
#include "run_program.h"
#include "standin_webhook.h"
#include "temp_dir.h"

namespace json = boost::json;
using namespace orvo::cmd::testing;
using namespace std::chrono_literals;

namespace {

// A claimed server with an owner's token, and the media set its films are copied from.
class RunDisks : public RunProgram {
 protected:
  void SetUp() override {
    orvo::testing::PrivateMounts();
    RunProgram::SetUp();
  }
  void TearDown() override {
    RunProgram::TearDown();
    for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) ::umount2(m->c_str(), MNT_DETACH);
    for (const std::string& dev : loops) orvo::testmedia::RunCommand({"losetup", "-d", dev});
  }

  void startClaimed(std::map<std::string, std::string> prefs = {}) {
    auto server = claimWith(cloud, "owner");
    std::string serverId(server.at("serverId").as_string());
    cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(false)});
    extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
    start(std::move(prefs));
    owner = "Authorization: Bearer " + cloud.mint({.serverId = serverId, .userId = "owner", .role = "owner"}).token +
            "\r\n";
  }

  // A film of its own content (seed) at path, copied from the media set.
  void film(const fs::path& path, int seed) {
    ASSERT_TRUE(media.error().empty()) << media.error();
    fs::create_directories(path.parent_path());
    ASSERT_EQ(
        orvo::testmedia::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", media.mp4, "-map", "0", "-c",
                                     "copy", "-metadata", "title=film " + std::to_string(seed), path.string()}),
        0);
  }

  Answer send(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string headers = owner;
    if (method != "GET" && method != "POST") headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return call(port, method, path, headers, body);
  }

  // Creates a movie library over folder; answers its id once its first scan finished.
  std::string library(const fs::path& folder) {
    Answer created = send("POST", "/v1/libraries",
                          json::serialize(json::object{
                              {"type", "movie"}, {"title", "Films"}, {"locations", json::array{folder.string()}}}));
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return "";
    std::string id(json::parse(created.body).at("id").as_string());
    EXPECT_TRUE(waitFor(finished(id))) << stderrText();
    return id;
  }
  std::string finished(const std::string& libraryId) { return "Scan of library " + libraryId + " 'Films' finished in"; }

  // The ids of the library's items.
  std::vector<std::string> items(const std::string& libraryId) {
    std::vector<std::string> out;
    Answer page = send("GET", "/v1/libraries/" + libraryId + "/items");
    if (page.status != 200) return out;
    json::value reply = json::parse(page.body);
    for (const auto& item : reply.at("items").as_array()) out.emplace_back(item.at("id").as_string());
    return out;
  }

  // The ids of the library's items by title.
  std::map<std::string, std::string> byTitle(const std::string& libraryId) {
    return itemsByTitle(port, owner, libraryId);
  }
  // The owner's state of an item: its rating and resume point.
  std::pair<double, int64_t> ratingAndResume(const std::string& id) {
    Answer a = send("GET", "/v1/items/" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    auto state = json::parse(a.body).at("userState").as_object();
    double rating = state.at("rating").is_null() ? 0 : state.at("rating").to_number<double>();
    return {rating, state.at("viewOffsetMs").to_number<int64_t>()};
  }
  // Sets a rating and a resume point on items.
  void rateAndStop(const std::string& rated, const std::string& stopped) {
    ASSERT_EQ(send("PUT", "/v1/items/" + rated + "/rating", R"({"rating":8})").status, 204);
    Answer a = send("POST", "/v1/timeline",
                    R"({"itemId":")" + stopped + R"(","state":"stopped","timeMs":500000,"durationMs":1000000})");
    ASSERT_EQ(a.status, 204) << a.body;
  }
  // Heat and Alien, rated and stopped by rateAndStop, are listed under their ids before with that
  // state, beside the film "Stray" written at their disk's place.
  void expectTheDisksFilmsKept(const std::string& lib, const std::map<std::string, std::string>& before,
                               const std::string& beside = "Stray") {
    auto after = byTitle(lib);
    EXPECT_EQ(after.count(beside), 1u);
    ASSERT_EQ(after.count("Heat") + after.count("Alien"), 2u) << stderrText();
    EXPECT_EQ(after.at("Heat"), before.at("Heat"));
    EXPECT_EQ(after.at("Alien"), before.at("Alien"));
    EXPECT_EQ(ratingAndResume(after.at("Heat")).first, 8.0);
    EXPECT_EQ(ratingAndResume(after.at("Alien")).second, 500000);
  }
  // The item plays from the start of the file at path, every byte of a range as on disk.
  void expectPlays(const std::string& id, const fs::path& file) {
    Answer decided =
        send("POST", "/v1/playback/decisions", R"({"itemId":")" + id + R"(","protocol":"http","constraints":null})");
    ASSERT_EQ(decided.status, 200) << decided.body;
    std::string url(json::parse(decided.body).at("directUrl").as_string());
    Answer range = call(port, "GET", url, "Range: bytes=100-4195\r\n");
    EXPECT_EQ(range.status, 206) << range.head;
    EXPECT_EQ(range.body, readFile(file).substr(100, 4096));
  }

  bool mountAt(const std::string& source, const fs::path& target, unsigned long flags) {
    if (::mount(source.c_str(), target.c_str(), flags & MS_BIND ? nullptr : "tmpfs", flags, "size=16m") != 0)
      return false;
    mounts.push_back(target.string());
    return true;
  }
  void unmount(const fs::path& target) {
    ASSERT_EQ(::umount2(target.c_str(), 0), 0) << target << ": " << std::strerror(errno);
    std::erase(mounts, target.string());
  }

  // A small disk image of the file system type ("ext4", "xfs" or "ntfs"), sparse; empty with
  // the reason in why when its tools are missing.
  fs::path diskImage(const std::string& type, const std::string& name, std::string& why) {
    fs::path image = disks.path() / name;
    // XFS takes no less than 300 MB; the image is sparse.
    std::string size = type == "xfs" ? "320M" : "16M";
    if (orvo::testmedia::RunCommand({"truncate", "-s", size, image.string()}) != 0) {
      why = "truncate failed";
      return {};
    }
    std::vector<std::string> mkfs = type == "ext4" ? std::vector<std::string>{"mkfs.ext4", "-q", "-F", image.string()}
                                    : type == "xfs"
                                        ? std::vector<std::string>{"mkfs.xfs", "-q", "-f", image.string()}
                                        : std::vector<std::string>{"mkntfs", "-q", "-F", "-f", image.string()};
    if (orvo::testmedia::CaptureCommand(mkfs).status != 0) {
      why = mkfs[0] + " is missing or failed";
      return {};
    }
    return image;
  }
  // Puts the image in a loop slot: the given one, else a free one; answers the slot's device,
  // empty when loop devices cannot be had.
  // Attaches the image to a free loop slot; empty when there is none. Free slots are machine-wide
  // and tests run side by side, so a slot is taken, and swapped, only under one lock.
  std::string attach(const fs::path& image) {
    orvo::testmedia::FileLock lock(slotsLock());
    auto r = orvo::testmedia::CaptureCommand({"losetup", "-f", "--show", image.string()});
    if (r.status != 0) return "";
    std::string dev = r.out.substr(0, r.out.find('\n'));
    loops.push_back(dev);
    return dev;
  }
  // Puts another image in the slot, which no other test can take in between: the same device
  // number for another disk.
  bool swapInto(const std::string& slot, const fs::path& image) {
    orvo::testmedia::FileLock lock(slotsLock());
    detach(slot);
    // A slot whose last user (ntfs-3g) is still closing it frees itself a moment later.
    bool taken = orvo::testing::Eventually(
        [&] {
          return orvo::testmedia::RunCommand({"losetup", slot, image.string()}) == 0;
        },
        10s);
    if (taken) loops.push_back(slot);
    return taken;
  }
  void detach(const std::string& dev) {
    ASSERT_EQ(orvo::testmedia::RunCommand({"losetup", "-d", dev}), 0) << dev;
    std::erase(loops, dev);
  }
  static std::string slotsLock() { return (fs::temp_directory_path() / "orvo-tests-loop-slots.lock").string(); }
  // Mounts a disk of the type at target: NTFS through ntfs-3g, as a household's server does.
  bool mountDisk(const std::string& dev, const std::string& type, const fs::path& target) {
    bool ok = type == "ntfs" ? orvo::testmedia::RunCommand({"ntfs-3g", dev, target.string()}) == 0
                             : ::mount(dev.c_str(), target.c_str(), type.c_str(), 0, nullptr) == 0;
    if (ok) mounts.push_back(target.string());
    return ok;
  }

  orvo::testing::StandinCloud cloud;
  orvo::testmedia::MediaSet media;
  orvo::testing::TempDir disks;  // beside the data directory, never inside it
  std::string owner;
  std::vector<std::string> mounts;
  std::vector<std::string> loops;  // loop slots in use
};

// Films that are links to a disk: while the disk is unmounted the links dangle, and scans (with
// the trash emptied after each, as by default) keep the films with their watch state and
// rating; once the disk is mounted again the film plays at the first request.
TEST_F(RunDisks, LinkedFilmsKeepTheirStateWhileTheirDiskIsAway) {
  fs::path store = disks.path() / "store", disk = disks.path() / "disk", links = disks.path() / "Films";
  film(store / "Heat (1995).mp4", 1);
  film(links / "Alien (1979).mp4", 2);
  fs::create_directories(disk);
  if (!mountAt(store.string(), disk, MS_BIND)) GTEST_SKIP() << "no mounts in this sandbox";
  fs::create_symlink(disk / "Heat (1995).mp4", links / "Heat (1995).mp4");

  startClaimed();
  std::string lib = library(links);
  ASSERT_EQ(items(lib).size(), 2u);
  std::string heat;
  for (const std::string& id : items(lib)) {
    auto item = json::parse(send("GET", "/v1/items/" + id).body).as_object();
    if (item.at("title") == "Heat") heat = id;
  }
  ASSERT_FALSE(heat.empty());
  ASSERT_EQ(send("PUT", "/v1/items/" + heat + "/rating", R"({"rating":8})").status, 204);
  ASSERT_EQ(send("POST", "/v1/items/" + heat + "/scrobble").status, 204);

  unmount(disk);
  for (int n = 2; n <= 3; ++n) {
    ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
    ASSERT_TRUE(waitFor(finished(lib), std::size_t(n))) << stderrText();
  }
  EXPECT_EQ(count(stderrText(), "Emptied trash for library " + lib), 0u) << stderrText();
  Answer kept = send("GET", "/v1/items/" + heat);
  ASSERT_EQ(kept.status, 200) << kept.body;
  auto state = json::parse(kept.body).at("userState").as_object();
  EXPECT_EQ(state.at("rating").to_number<double>(), 8.0);
  EXPECT_EQ(state.at("watched"), true);

  // The disk is back: the first press plays, every byte of a range as on disk.
  ASSERT_TRUE(mountAt(store.string(), disk, MS_BIND));
  auto back = std::chrono::steady_clock::now();
  Answer decided =
      send("POST", "/v1/playback/decisions", R"({"itemId":")" + heat + R"(","protocol":"http","constraints":null})");
  ASSERT_EQ(decided.status, 200) << decided.body;
  std::string url(json::parse(decided.body).at("directUrl").as_string());
  Answer range = call(port, "GET", url, "Range: bytes=100-4195\r\n");
  auto firstPlay = std::chrono::steady_clock::now() - back;
  EXPECT_EQ(range.status, 206) << range.head;
  EXPECT_EQ(range.body, readFile(store / "Heat (1995).mp4").substr(100, 4096));
  std::printf("first play after the disk came back: %.1f ms (decision and range)\n",
              std::chrono::duration<double, std::milli>(firstPlay).count());

  // A scan finds everything as it was.
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 4)) << stderrText();
  auto after = json::parse(send("GET", "/v1/items/" + heat).body).at("userState").as_object();
  EXPECT_EQ(after.at("rating").to_number<double>(), 8.0);
  EXPECT_EQ(after.at("watched"), true);
  EXPECT_EQ(items(lib).size(), 2u);
}

// A library folder on a disk that is unmounted counts as missing on the watch route at once;
// another disk mounted in its place is watched at once and, once the library is quiet, scanned:
// the film it came back with is listed, with no manual scan, beside a film copied in after, and
// the film of the disk that went stays, out of reach until its disk is back.
TEST_F(RunDisks, AFolderOnADiskMountedAgainIsWatchedAgain) {
  fs::path first = disks.path() / "first", second = disks.path() / "second", disk = disks.path() / "disk";
  for (const fs::path& p : {first, second, disk}) fs::create_directories(p);
  if (!mountAt("tmpfs", first, 0)) GTEST_SKIP() << "no mounts in this sandbox";
  ASSERT_TRUE(mountAt("tmpfs", second, 0));
  film(first / "Films" / "Heat (1995)" / "Heat (1995).mp4", 1);
  ASSERT_TRUE(mountAt(first.string(), disk, MS_BIND));
  fs::path films = disk / "Films";
  startClaimed();
  std::string lib = library(films);
  auto watch = [&] { return json::serialize(json::parse(send("GET", "/v1/libraries/watch").body)); };
  EXPECT_EQ(watch(), R"({"enabled":true,"folders":2,"libraries":1})");

  unmount(disk);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return watch().find("missing") != std::string::npos; })) << watch();
  EXPECT_EQ(watch(), R"({"enabled":true,"folders":0,"libraries":0,"missing":1})");

  // Filled elsewhere while it was away.
  film(second / "Films" / "Blade Runner (1982)" / "Blade Runner (1982).mp4", 3);
  ASSERT_TRUE(mountAt(second.string(), disk, MS_BIND));
  auto mounted = std::chrono::steady_clock::now();
  ASSERT_TRUE(orvo::testing::Eventually([&] { return watch() == R"({"enabled":true,"folders":2,"libraries":1})"; }))
      << watch();
  std::printf("folder watched again %.1f ms after the disk was mounted\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mounted).count());
  film(films / "Arrival (2016)" / "Arrival (2016).mp4", 2);
  auto titles = [&] {
    std::vector<std::string> out;
    for (const std::string& id : items(lib))
      out.emplace_back(json::parse(send("GET", "/v1/items/" + id).body).at("title").as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> listed{"Arrival", "Blade Runner", "Heat"};
  // Asked at an easy pace: the scan takes the watcher's quiet time first.
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] {
        if (titles() == listed) return true;
        std::this_thread::sleep_for(250ms);
        return false;
      },
      120s))
      << stderrText();
  std::printf("films of the disk listed %.1f s after it was mounted (30 s of it the watcher's quiet time)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - mounted).count());
  EXPECT_EQ(count(stderrText(), "(manual)"), 0u);
}

// Where a library's folder lies on a disk: a folder below the disk's mount point, or the mount
// point itself.
class RunDiskLayouts : public RunDisks, public ::testing::WithParamInterface<std::string> {};

// The server restarts while the disk is away (a reboot with the disk unplugged), and a download
// tool then writes a film where the library's folder was: it makes the folder again on the file
// system underneath, or copies the film into the bare mount point. The watcher's scan and a
// manual scan after it list that film, but the disk's films keep their ids, rating and resume
// point, and play once the disk is back.
TEST_P(RunDiskLayouts, ARestartWhileADiskIsAwayLosesNoneOfItsFilms) {
  fs::path first = disks.path() / "first", disk = disks.path() / "disk";
  for (const fs::path& p : {first, disk}) fs::create_directories(p);
  if (!mountAt("tmpfs", first, 0)) GTEST_SKIP() << "no mounts in this sandbox";
  const fs::path onDisk = GetParam().empty() ? first : first / GetParam();
  const fs::path films = GetParam().empty() ? disk : disk / GetParam();
  film(onDisk / "Heat (1995).mp4", 1);
  film(onDisk / "Alien (1979).mp4", 2);
  ASSERT_TRUE(mountAt(first.string(), disk, MS_BIND));
  startClaimed();
  std::string lib = library(films);
  auto before = byTitle(lib);
  ASSERT_EQ(before.size(), 2u);
  rateAndStop(before.at("Heat"), before.at("Alien"));

  ASSERT_TRUE(sendSignal(SIGTERM));
  ASSERT_EQ(waitExit(), 0) << stderrText();
  unmount(disk);
  start();
  // Written once the watcher has looked at the location: a film there before that is one a
  // restart finds in place, which no watch reports.
  ASSERT_TRUE(waitFor("Watcher: on — ")) << stderrText();
  film(films / "Stray (2024).mp4", 3);
  ASSERT_TRUE(waitFor(finished(lib), 1, 120s)) << stderrText();
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 2)) << stderrText();

  EXPECT_EQ(count(stderrText(), "Emptied trash for library " + lib), 0u) << stderrText();
  expectTheDisksFilmsKept(lib, before);

  ASSERT_TRUE(mountAt(first.string(), disk, MS_BIND));
  expectPlays(before.at("Heat"), onDisk / "Heat (1995).mp4");
  expectPlays(before.at("Alien"), onDisk / "Alien (1979).mp4");
}

INSTANTIATE_TEST_SUITE_P(Layouts, RunDiskLayouts, ::testing::Values("Films", ""),
                         [](const auto& info) { return info.param.empty() ? "MountPoint" : "BelowMountPoint"; });

// A manual scan removes a film deleted from a disk that is there; with the disk away and a folder
// made at its place, a manual scan lists what is there and removes none of the disk's films.
TEST_F(RunDisks, AManualScanRemovesADeletedFilmButNoneOfADiskAway) {
  fs::path first = disks.path() / "first", disk = disks.path() / "disk";
  for (const fs::path& p : {first, disk}) fs::create_directories(p);
  if (!mountAt("tmpfs", first, 0)) GTEST_SKIP() << "no mounts in this sandbox";
  film(first / "Films" / "Heat (1995).mp4", 1);
  film(first / "Films" / "Alien (1979).mp4", 2);
  film(first / "Films" / "Arrival (2016).mp4", 3);
  ASSERT_TRUE(mountAt(first.string(), disk, MS_BIND));
  fs::path films = disk / "Films";
  startClaimed();
  std::string lib = library(films);
  auto before = byTitle(lib);
  ASSERT_EQ(before.size(), 3u);
  rateAndStop(before.at("Heat"), before.at("Alien"));

  fs::remove(films / "Arrival (2016).mp4");
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 2)) << stderrText();
  EXPECT_EQ(byTitle(lib).count("Arrival"), 0u);
  EXPECT_EQ(count(stderrText(), "Emptied trash for library " + lib + " — 1 items permanently removed"), 1u)
      << stderrText();

  unmount(disk);
  film(films / "Stray (2024).mp4", 4);
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 3)) << stderrText();
  EXPECT_EQ(count(stderrText(), "Emptied trash for library " + lib), 1u) << stderrText();
  expectTheDisksFilmsKept(lib, before);
}

// A library whose location is a link to a folder on a disk: the disk goes away and comes back
// under another device number, as a removable disk often does. The location is watched again:
// a film added after the return is listed with no manual scan.
TEST_F(RunDisks, ALinkedLocationWhoseDiskComesBackUnderANewNumberIsWatchedAgain) {
  fs::path first = disks.path() / "first", second = disks.path() / "second", disk = disks.path() / "disk",
           linked = disks.path() / "lnk7";
  for (const fs::path& p : {first, second, disk}) fs::create_directories(p);
  if (!mountAt("tmpfs", first, 0)) GTEST_SKIP() << "no mounts in this sandbox";
  ASSERT_TRUE(mountAt("tmpfs", second, 0));
  film(first / "Films" / "Heat (1995).mp4", 1);
  ASSERT_TRUE(mountAt(first.string(), disk, MS_BIND));
  fs::create_directory_symlink(disk / "Films", linked);
  startClaimed();
  std::string lib = library(linked);
  auto watch = [&] { return json::serialize(json::parse(send("GET", "/v1/libraries/watch").body)); };
  unmount(disk);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return watch().find("\"missing\":1") != std::string::npos; })) << watch();

  // The same films on a file system of another number.
  fs::copy(first / "Films", second / "Films", fs::copy_options::recursive);
  ASSERT_TRUE(mountAt(second.string(), disk, MS_BIND));
  ASSERT_TRUE(orvo::testing::Eventually([&] { return watch().find("missing") == std::string::npos; }, 60s))
      << watch() << stderrText();
  film(linked / "Arrival (2016).mp4", 2);
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] {
        if (byTitle(lib).count("Arrival") == 1) return true;
        std::this_thread::sleep_for(250ms);
        return false;
      },
      120s))
      << stderrText();
  EXPECT_EQ(count(stderrText(), "(manual)"), 0u);
  EXPECT_EQ(count(stderrText(), "while its disk is away"), 0u) << stderrText();
  EXPECT_EQ(byTitle(lib).count("Heat"), 1u);
}

// The other disk put where an ext4 disk was: another disk in the same loop slot (so under the
// same device number) mounted at its place, or a tmpfs mounted there.
class RunSwappedDisks : public RunDisks, public ::testing::WithParamInterface<std::string> {};

// A household's two USB disks: the first is unplugged and the second plugged into the same slot
// and mounted at its place. A manual scan and the watcher's own scan list the second disk's film
// and keep the first disk's films with their ids, rating and resume point. The first disk back
// in its slot plays under its ids; the owner's emptying of the trash then lets go of the second
// disk's film, now mounted nowhere, and says so.
TEST_P(RunSwappedDisks, AnotherDiskAtAnAwayDisksPlaceCostsItNothing) {
  const std::string other = GetParam();
  std::string why;
  fs::path first = diskImage("ext4", "first.img", why);
  if (first.empty()) GTEST_SKIP() << why;
  fs::path second;
  if (other != "tmpfs") {
    second = diskImage(other, "second.img", why);
    if (second.empty()) GTEST_SKIP() << why;
  }
  fs::path place = disks.path() / "disk";
  fs::create_directories(place);
  std::string slot = attach(first);
  if (slot.empty()) GTEST_SKIP() << "no loop devices in this sandbox";
  if (!mountDisk(slot, "ext4", place)) GTEST_SKIP() << "no mounts in this sandbox";
  fs::path films = place / "Films";
  film(films / "Heat (1995).mp4", 1);
  film(films / "Alien (1979).mp4", 2);
  startClaimed();
  std::string lib = library(films);
  auto before = byTitle(lib);
  ASSERT_EQ(before.size(), 2u);
  rateAndStop(before.at("Heat"), before.at("Alien"));

  unmount(place);
  if (other == "tmpfs") {
    detach(slot);
    ASSERT_TRUE(mountAt("tmpfs", place, 0));
  } else {
    ASSERT_TRUE(swapInto(slot, second));
    if (!mountDisk(slot, other, place)) GTEST_SKIP() << other << " cannot be mounted here";
  }
  film(films / "Blade Runner (1982).mp4", 3);
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 2)) << stderrText();
  expectTheDisksFilmsKept(lib, before, "Blade Runner");
  // The watcher's own scan, once the library has been quiet.
  ASSERT_TRUE(waitFor(finished(lib), 3, 120s)) << stderrText();
  expectTheDisksFilmsKept(lib, before, "Blade Runner");
  EXPECT_EQ(count(stderrText(), "Emptied trash for library " + lib), 0u) << stderrText();

  unmount(place);
  if (other == "tmpfs") {
    slot = attach(first);
    ASSERT_FALSE(slot.empty());
  } else {
    ASSERT_TRUE(swapInto(slot, first));
  }
  ASSERT_TRUE(mountDisk(slot, "ext4", place));
  expectPlays(before.at("Heat"), films / "Heat (1995).mp4");
  expectPlays(before.at("Alien"), films / "Alien (1979).mp4");

  Answer emptied = send("DELETE", "/v1/libraries/" + lib + "/trash");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.body, "{\"removed\":1}\n");
  auto after = byTitle(lib);
  EXPECT_EQ(after.count("Blade Runner"), 0u);
  ASSERT_EQ(after.count("Heat"), 1u);
  EXPECT_EQ(after.at("Heat"), before.at("Heat"));
  EXPECT_EQ(ratingAndResume(after.at("Heat")).first, 8.0);
}

INSTANTIATE_TEST_SUITE_P(Disks, RunSwappedDisks, ::testing::Values("ext4", "xfs", "ntfs", "tmpfs"),
                         [](const auto& info) { return info.param; });

// Films written at a disk's place while it was away lie hidden under it once it is back: the
// first scan after its return removes them, and keeps the disk's own. Restarted while it is
// away, the server reports the location missing rather than watching the folder made there, also
// after the library is edited.
TEST_F(RunDisks, FilmsWrittenAtADisksPlaceWhileItWasAwayGoOnceItIsBack) {
  std::string why;
  fs::path image = diskImage("ext4", "first.img", why);
  if (image.empty()) GTEST_SKIP() << why;
  fs::path place = disks.path() / "disk";
  fs::create_directories(place);
  std::string slot = attach(image);
  if (slot.empty()) GTEST_SKIP() << "no loop devices in this sandbox";
  if (!mountDisk(slot, "ext4", place)) GTEST_SKIP() << "no mounts in this sandbox";
  fs::path films = place / "Films";
  film(films / "Heat (1995).mp4", 1);
  startClaimed();
  std::string lib = library(films);
  auto before = byTitle(lib);
  ASSERT_EQ(before.size(), 1u);
  auto watch = [&] { return json::serialize(json::parse(send("GET", "/v1/libraries/watch").body)); };

  ASSERT_TRUE(sendSignal(SIGTERM));
  ASSERT_EQ(waitExit(), 0) << stderrText();
  unmount(place);
  detach(slot);
  film(films / "Stray (2024).mp4", 2);
  start();
  ASSERT_TRUE(waitFor("Watcher: on — ")) << stderrText();
  EXPECT_EQ(watch(), R"({"enabled":true,"folders":0,"libraries":0,"missing":1})");
  fs::path extra = disks.path() / "Extra";
  fs::create_directories(extra);
  Answer edited = send("PATCH", "/v1/libraries/" + lib,
                       json::serialize(json::object{{"locations", json::array{films.string(), extra.string()}}}));
  ASSERT_EQ(edited.status, 200) << edited.body;
  ASSERT_TRUE(waitFor("Watcher: on — ", 2)) << stderrText();
  EXPECT_EQ(watch(), R"({"enabled":true,"folders":1,"libraries":1,"missing":1})");
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 1)) << stderrText();
  auto away = byTitle(lib);
  EXPECT_EQ(away.count("Stray"), 1u);
  EXPECT_EQ(away.count("Heat"), 1u);

  // Back in whichever slot is free: the disk is known by its file system, not its slot.
  slot = attach(image);
  ASSERT_FALSE(slot.empty());
  ASSERT_TRUE(mountDisk(slot, "ext4", place));
  // The disk is back: its location is watched again.
  ASSERT_TRUE(orvo::testing::Eventually([&] { return watch().find("missing") == std::string::npos; }, 60s))
      << watch() << stderrText();
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 2)) << stderrText();
  auto back = byTitle(lib);
  EXPECT_EQ(back.count("Stray"), 0u) << stderrText();
  ASSERT_EQ(back.count("Heat"), 1u);
  EXPECT_EQ(back.at("Heat"), before.at("Heat"));
  expectPlays(before.at("Heat"), films / "Heat (1995).mp4");
}

// A library on an overlay whose layers lie on two file systems: a film deleted through it is
// removed by the next scan.
TEST_F(RunDisks, AFilmDeletedThroughAnOverlayIsRemoved) {
  fs::path lower = disks.path() / "lower", upper = disks.path() / "upper", merged = disks.path() / "merged";
  for (const fs::path& p : {lower, upper, merged}) fs::create_directories(p);
  if (!mountAt("tmpfs", lower, 0)) GTEST_SKIP() << "no mounts in this sandbox";
  ASSERT_TRUE(mountAt("tmpfs", upper, 0));
  film(lower / "Films" / "Heat (1995).mp4", 1);
  film(lower / "Films" / "Alien (1979).mp4", 2);
  fs::create_directories(upper / "data");
  fs::create_directories(upper / "work");
  std::string options =
      "lowerdir=" + lower.string() + ",upperdir=" + (upper / "data").string() + ",workdir=" + (upper / "work").string();
  if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
    GTEST_SKIP() << "no overlay mounts here: " << std::strerror(errno);
  mounts.push_back(merged.string());
  startClaimed();
  std::string lib = library(merged / "Films");
  ASSERT_EQ(byTitle(lib).size(), 2u);

  fs::remove(merged / "Films" / "Heat (1995).mp4");
  ASSERT_EQ(send("POST", "/v1/libraries/" + lib + "/scan").status, 202);
  ASSERT_TRUE(waitFor(finished(lib), 2)) << stderrText();
  auto after = byTitle(lib);
  EXPECT_EQ(after.count("Heat"), 0u) << stderrText();
  EXPECT_EQ(after.count("Alien"), 1u);
}

// A player that reports its stop and then the end: the end marks the film watched and sends the
// scrobble to the webhooks, once.
TEST_F(RunDisks, AnEndAfterAStopSendsTheScrobble) {
  orvo::testing::StandinWebhook receiver;
  fs::path films = disks.path() / "Films";
  film(films / "Heat (1995).mp4", 1);
  startClaimed({{"webhookUrls", receiver.base() + "/hook"}});
  std::string lib = library(films);
  ASSERT_EQ(items(lib).size(), 1u);
  std::string heat = items(lib)[0];
  auto report = [&](const std::string& state, int64_t timeMs) {
    Answer a = send("POST", "/v1/timeline",
                    R"({"itemId":")" + heat + R"(","state":")" + state + R"(","timeMs":)" + std::to_string(timeMs) +
                        R"(,"durationMs":1000000})");
    EXPECT_EQ(a.status, 204) << a.body;
  };
  report("playing", 500000);
  report("stopped", 600000);
  report("ended", 1000000);
  report("ended", 1000000);
  report("playing", 0);  // a new play

  std::vector<std::string> media;
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    media.clear();
    for (const auto& delivery : receiver.requests()) {
      std::string event(json::parse(delivery.at("body").as_string()).at("event").as_string());
      if (event.starts_with("media.")) media.push_back(event);
    }
    return media.size() >= 4;
  })) << stderrText();
  // Deliveries may overtake one another: what counts is that the scrobble went out, once.
  std::sort(media.begin(), media.end());
  EXPECT_EQ(media, (std::vector<std::string>{"media.play", "media.play", "media.scrobble", "media.stop"}));
  auto state = json::parse(send("GET", "/v1/items/" + heat).body).at("userState").as_object();
  EXPECT_EQ(state.at("watched"), true);
}

}  // namespace
