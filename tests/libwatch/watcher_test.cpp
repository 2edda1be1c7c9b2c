#include "libwatch/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture_log.h"
#include "db/open.h"
#include "eventually.h"
#include "private_mounts.h"
#include "store/library.h"
#include "store/store.h"
#include "temp_dir.h"

namespace orvo::libwatch {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

class RecordingQueue : public Enqueuer {
 public:
  int Enqueue(int64_t libraryID, std::string_view subtree, std::string_view reason) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::to_string(libraryID) + " " + std::string(subtree) + " " + std::string(reason));
    return int(calls_.size()) - 1;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool await(std::size_t n) {
    return orvo::testing::Eventually([&] { return calls().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A log handler that can hold the thread that writes a record, as a slow reader would be held.
class GateLog : public orvo::testing::CaptureLog {
 public:
  void Handle(const base::LogRecord& r) override {
    {
      std::unique_lock lock(gate_->mu);
      if (gate_->closed && r.message.starts_with("Watcher: CREATE")) {
        gate_->held = true;
        gate_->cv.notify_all();
        gate_->cv.wait(lock, [&] { return !gate_->closed; });
      }
    }
    CaptureLog::Handle(r);
  }
  void close() {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
  }
  bool awaitHeld() {
    std::unique_lock lock(gate_->mu);
    return gate_->cv.wait_for(lock, 60s, [&] { return gate_->held; });
  }
  void open() {
    std::lock_guard lock(gate_->mu);
    gate_->closed = false;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool held = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dbs = db::Open(dir_ / "orvo.db", dir_ / "stats.db");
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    store_ = std::make_unique<store::Store>(dbs_.catalogue, dbs_.stats);
    log_ = std::make_shared<GateLog>();
  }
  void TearDown() override {
    stop();
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // A library over the folders (created unless they are to be missing).
  int64_t library(const std::vector<std::string>& locations) {
    store::CreateLibraryParams p;
    p.Type = "movie";
    p.Title = "L";
    p.Locations = locations;
    auto lib = store_->CreateLibrary(ctx_, p);
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib ? lib->ID : 0;
  }
  std::string mkdirs(const std::string& rel) {
    std::string p = dir_.file(rel);
    fs::create_directories(p);
    return p;
  }
  void touch(const std::string& path) { std::ofstream(path) << "x"; }
  // Mounts a fresh small file system at path; false where the sandbox allows no mounts.
  bool mountAt(const std::string& path) {
    if (mounts_.empty() && !runner_.joinable()) orvo::testing::PrivateMounts();
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    mounts_.push_back(path);
    return true;
  }
  void unmount(const std::string& path) {
    ASSERT_EQ(::umount2(path.c_str(), 0), 0) << path << ": " << std::strerror(errno);
    std::erase(mounts_, path);
  }
  std::string dumpLog() {
    std::string out;
    for (const auto& r : log_->records()) out += r.message + "\n";
    return out;
  }
  // A scan of the library starts, as the scan queue announces it.
  void scanStarts(int64_t lib) {
    bus_.Publish("activity", events::MakeData(boost::json::object{{"kind", "scan.started"}, {"libraryId", lib}}));
  }

  void start(std::chrono::milliseconds retry = 300'000ms) {
    w_ = std::make_unique<Watcher>(Deps{store_.get(), &queue_, &bus_, base::Logger(log_), Quiet, retry});
    runner_ = std::jthread([this] { w_->Run(runCtx_); });
    ASSERT_TRUE(
        orvo::testing::Eventually([&] { return log_->contains("Watcher: on —") || log_->contains("Watcher: off"); }));
  }
  void stop() {
    runCtx_.Cancel();
    if (runner_.joinable()) runner_.join();
  }
  // A library whose changes mark the end of a test's changes; created after the test's own
  // libraries and before start(). The watcher reads all changes from one queue in order, and its
  // flushes run in library order, so a scan of the marker comes after every scan of the changes
  // made before the marker's.
  void watchMarker() {
    markerRoot_ = mkdirs("marker");
    markerLib_ = library({markerRoot_});
  }
  // The scans queued for the changes made so far, once the watcher has read and flushed them all.
  std::vector<std::string> flushed() {
    touch(markerRoot_ + "/m" + std::to_string(++markers_));
    std::string marker = scan(markerLib_, markerRoot_);
    auto markers = [&] {
      auto calls = queue_.calls();
      return std::count(calls.begin(), calls.end(), marker);
    };
    EXPECT_TRUE(orvo::testing::Eventually([&] { return markers() >= markers_; }))
        << "the marker's scan did not come; scans queued: " << ::testing::PrintToString(queue_.calls());
    auto calls = queue_.calls();
    std::erase(calls, marker);
    return calls;
  }
  std::string scan(int64_t lib, const std::string& path) { return std::to_string(lib) + " " + path + " watcher"; }
  // Writes the file again and again until the watcher reports a change of it: its folder is
  // watched, however the watcher came to watch it.
  bool seen(const std::string& file) {
    return orvo::testing::Eventually([&] {
      touch(file);
      return log_->contains("'" + file + "'");
    });
  }
  // A disk just mounted at the folder disk inside a location of lib, with a folder New made on
  // it: a change in New is seen, the disk alone is scanned, and folders folders are watched in
  // all (the marker's among them).
  void expectTheDiskWatchedAndScanned(int64_t lib, const std::string& disk, int64_t folders) {
    fs::create_directories(disk + "/New");
    ASSERT_TRUE(seen(disk + "/New/f.mkv")) << dumpLog();
    auto calls = flushed();
    EXPECT_THAT(calls, Not(IsEmpty()));
    EXPECT_THAT(calls, Each(scan(lib, disk)));
    EXPECT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Folders == folders; })) << w_->Status().Folders;
  }

  static constexpr std::chrono::milliseconds Quiet{150};
  std::string markerRoot_;
  int64_t markerLib_ = 0;
  int markers_ = 0;
  orvo::testing::TempDir dir_;
  base::Context ctx_;
  base::Context runCtx_ = base::Context().WithCancel();
  db::Databases dbs_;
  std::unique_ptr<store::Store> store_;
  events::Bus bus_;
  std::shared_ptr<GateLog> log_;
  RecordingQueue queue_;
  std::unique_ptr<Watcher> w_;
  std::jthread runner_;
  std::vector<std::string> mounts_;
};

TEST_F(WatcherTest, BurstGivesOneFlushOfTheTopLevelEntry) {
  std::string root = mkdirs("m");
  mkdirs("m/Heat (1995)/extras");
  int64_t lib = library({root});
  watchMarker();
  start();
  EXPECT_EQ(w_->Status().Folders, 3 + 1);  // and the marker's
  EXPECT_EQ(w_->Status().Libraries, 1 + 1);
  for (int i = 0; i < 5; ++i) touch(root + "/Heat (1995)/part" + std::to_string(i) + ".mkv");
  touch(root + "/Heat (1995)/extras/deep.mkv");
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root + "/Heat (1995)")));
  EXPECT_TRUE(log_->contains("Watcher: library " + std::to_string(lib) + " changed under '" + root +
                             "/Heat (1995)' — queuing a partial scan"));
  EXPECT_TRUE(log_->contains("— waiting 150ms for quiet"));
}

TEST_F(WatcherTest, EntriesAreSortedAndManyBecomeTheLocation) {
  std::string a = mkdirs("a"), b = mkdirs("b");
  for (std::string n : {"C", "A", "B"}) mkdirs("a/" + n);
  for (int i = 0; i < 17; ++i) mkdirs("b/f" + std::to_string(i));
  int64_t la = library({a}), lb = library({b});
  watchMarker();
  start();
  for (std::string n : {"C", "A", "B"}) touch(a + "/" + n + "/x.mkv");
  for (int i = 0; i < 17; ++i) touch(b + "/f" + std::to_string(i) + "/x.mkv");
  auto calls = flushed();
  std::sort(calls.begin(), calls.end());  // the two libraries flush on their own timers
  EXPECT_THAT(calls, ElementsAre(scan(la, a + "/A"), scan(la, a + "/B"), scan(la, a + "/C"), scan(lb, b)));
}

TEST_F(WatcherTest, AFileAtTheTopOrARemovedFolderScansTheLocation) {
  std::string root = mkdirs("m");
  mkdirs("m/Old");
  int64_t lib = library({root});
  watchMarker();
  start();
  touch(root + "/loose.mkv");
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root)));
  fs::remove_all(root + "/Old");
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root), scan(lib, root)));
}

TEST_F(WatcherTest, HiddenFoldersAndAttributeChangesAreIgnored) {
  std::string root = mkdirs(".lib");  // a hidden location itself is watched
  mkdirs(".lib/.hidden/sub");
  mkdirs(".lib/@eaDir");
  mkdirs(".lib/Film/@eaDir");
  mkdirs(".lib/Other");
  touch(root + "/Film/f.mkv");
  int64_t lib = library({root});
  watchMarker();
  start();
  EXPECT_EQ(w_->Status().Folders, 3 + 1);  // the location, Film and Other, and the marker's
  touch(root + "/.hidden/sub/x.mkv");      // not watched
  touch(root + "/Film/@eaDir/thumb.jpg");  // not watched
  touch(root + "/.new");                   // a hidden entry of the location
  ::chmod((root + "/Film/f.mkv").c_str(), 0600);
  touch(root + "/Other/x.mkv");
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root + "/Other")));
}

TEST_F(WatcherTest, ANewFolderIsWatchedAtOnce) {
  std::string root = mkdirs("m");
  int64_t lib = library({root});
  watchMarker();
  start();
  // Moved in whole, as a copied folder arrives.
  fs::create_directories(dir_.file("staging/New/Season 1"));
  fs::rename(dir_.file("staging/New"), root + "/New");
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root + "/New")));
  EXPECT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Folders == 3 + 1; }));
  touch(root + "/New/Season 1/e1.mkv");
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root + "/New"), scan(lib, root + "/New")));
}

TEST_F(WatcherTest, OverflowQueuesFullScans) {
  std::string a = mkdirs("a"), b = mkdirs("b");
  int64_t la = library({a}), lb = library({b, dir_.file("gone")});
  library({dir_.file("also-gone")});  // no reachable location: no scan
  start();
  // Hold the reader inside its first event while the kernel's queue fills up.
  log_->close();
  touch(a + "/first");
  ASSERT_TRUE(log_->awaitHeld());
  for (int i = 0; i < 20'000; ++i) {
    int fd = ::open((a + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  log_->open();
  ASSERT_TRUE(
      orvo::testing::Eventually([&] { return log_->contains("Watcher: the kernel's event queue overflowed"); }));
  auto calls = queue_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::to_string(la) + "  watcher"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::to_string(lb) + "  watcher"), calls.end());
  EXPECT_TRUE(log_->contains("full scans of 2 libraries queued"));
}

TEST_F(WatcherTest, AMissingLocationIsWatchedOnceItComesBack) {
  std::string root = dir_.file("later");
  int64_t lib = library({root});
  watchMarker();
  start(50ms);
  EXPECT_TRUE(
      log_->contains("Watcher: folder '" + root + "' of library " + std::to_string(lib) + " unreachable — will retry"));
  EXPECT_EQ(w_->Status().Folders, 0 + 1);  // the marker's
  fs::create_directories(root + "/Film");
  // What it holds now is scanned once the library is quiet.
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] { return log_->contains("Watcher: '" + root + "' of library " + std::to_string(lib) + " came back"); }));
  EXPECT_EQ(w_->Status().Folders, 2 + 1);
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root)));
  touch(root + "/Film/f.mkv");
  EXPECT_THAT(flushed(), ElementsAre(scan(lib, root), scan(lib, root + "/Film")));
}

// A location that is a mount point, unmounted and mounted again: its watches end with the old
// file system and are set on the new one as soon as it is mounted, with no periodic check due,
// whether or not the new one shows the old one's numbers; what it holds is scanned once the
// library is quiet.
TEST_F(WatcherTest, ARemountedLocationIsWatchedAgain) {
  std::string root = mkdirs("disk");
  if (!mountAt(root)) GTEST_SKIP() << "no mounts in this sandbox";
  mkdirs("disk/Old");
  int64_t lib = library({root});
  watchMarker();
  start();
  EXPECT_EQ(w_->Status().Folders, 2 + 1);
  unmount(root);
  ASSERT_TRUE(mountAt(root));
  fs::create_directories(root + "/New");
  ASSERT_TRUE(seen(root + "/New/f.mkv")) << dumpLog();
  auto calls = flushed();
  EXPECT_THAT(calls, Contains(scan(lib, root)));
  EXPECT_THAT(calls, Each(AnyOf(scan(lib, root), scan(lib, root + "/New"))));
  EXPECT_EQ(w_->Status().Folders, 2 + 1);
  EXPECT_EQ(w_->Status().Missing, 0);
}

// A disk mounted on a folder inside a location, unmounted and mounted again: the folders of the
// new one are watched, and the disk is scanned; its going away scans nothing.
TEST_F(WatcherTest, ADiskMountedInsideALocationIsWatchedAgain) {
  std::string root = mkdirs("m"), disk = mkdirs("m/disk");
  if (!mountAt(disk)) GTEST_SKIP() << "no mounts in this sandbox";
  mkdirs("m/disk/Old");
  int64_t lib = library({root});
  watchMarker();
  start();
  unmount(disk);
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] { return log_->contains("Watcher: a mount at or around '" + root + "' came or went — watching it anew"); }));
  EXPECT_THAT(flushed(), IsEmpty());
  ASSERT_TRUE(mountAt(disk));
  expectTheDiskWatchedAndScanned(lib, disk, 3 + 1);
}

// A disk mounted over a watched folder inside a location, with nothing unmounted first: no watch
// ends, only the mount table tells, and the location's watches are set again on the disk's
// folders, which are then scanned; the folders beneath it are no longer watched.
TEST_F(WatcherTest, ADiskMountedOverAWatchedFolderIsWatched) {
  if (!mountAt(mkdirs("spare"))) GTEST_SKIP() << "no mounts in this sandbox";
  std::string root = mkdirs("m"), sub = mkdirs("m/Sub");
  mkdirs("m/Sub/Old");
  int64_t lib = library({root});
  watchMarker();
  start();
  EXPECT_EQ(w_->Status().Folders, 3 + 1);
  ASSERT_TRUE(mountAt(sub));
  // The location, the disk and its New: the folders under the disk's mount point are not.
  expectTheDiskWatchedAndScanned(lib, sub, 3 + 1);
}

// A location inside a disk that goes away counts as missing at once; once it is there again,
// the next scan of its library watches it again.
TEST_F(WatcherTest, ALocationAwayIsMissingUntilAScanFindsItBack) {
  std::string disk = mkdirs("disk");
  if (!mountAt(disk)) GTEST_SKIP() << "no mounts in this sandbox";
  std::string root = mkdirs("disk/films");
  int64_t lib = library({root});
  watchMarker();
  start();
  unmount(disk);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Missing == 1; }));
  EXPECT_EQ(w_->Status().Folders, 0 + 1);
  EXPECT_EQ(w_->Status().Libraries, 0 + 1);

  ASSERT_TRUE(mountAt(disk));
  mkdirs("disk/films/Film");
  scanStarts(lib);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Missing == 0; }));
  ASSERT_TRUE(seen(root + "/Film/f.mkv")) << dumpLog();
  auto calls = flushed();
  EXPECT_THAT(calls, Contains(scan(lib, root)));
  EXPECT_THAT(calls, Each(AnyOf(scan(lib, root), scan(lib, root + "/Film"))));
}

// A location on a disk that goes away, whose folder a download tool makes again on the file
// system below the disk's mount point: nothing there is watched or scanned, since a scan would
// count every film of the disk as gone; once a disk is mounted there again, it is scanned.
TEST_F(WatcherTest, AFolderMadeAtALocationWhileItsDiskIsAwayIsNotScanned) {
  std::string disk = mkdirs("disk");
  if (!mountAt(disk)) GTEST_SKIP() << "no mounts in this sandbox";
  std::string root = mkdirs("disk/Films");
  mkdirs("disk/Films/Old");
  int64_t lib = library({root});
  watchMarker();
  start(50ms);
  unmount(disk);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Missing == 1; }));
  fs::create_directories(root + "/New (2024)");
  touch(root + "/New (2024)/New (2024).mkv");
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    return log_->contains("Watcher: '" + root + "' of library " + std::to_string(lib) +
                          " now leads to another file system while its disk is away — neither watching nor "
                          "scanning it");
  })) << dumpLog();
  touch(root + "/New (2024)/more.part");
  EXPECT_THAT(flushed(), IsEmpty());
  EXPECT_EQ(w_->Status().Missing, 1);

  ASSERT_TRUE(mountAt(disk));
  mkdirs("disk/Films/Back");
  ASSERT_TRUE(seen(root + "/Back/f.mkv")) << dumpLog();
  auto calls = flushed();
  EXPECT_THAT(calls, Contains(scan(lib, root)));
  EXPECT_THAT(calls, Each(AnyOf(scan(lib, root), scan(lib, root + "/Back"))));
}

// A location that is a link to a folder on a disk, and one below a linked folder: the disk goes
// away and comes back under another device number, as a removable disk often does. A disk back at
// the link's end is back: both are watched and scanned again, never set aside.
TEST_F(WatcherTest, ALinkedLocationWhoseDiskComesBackUnderANewNumberIsWatchedAgain) {
  std::string disk = mkdirs("disk");
  if (!mountAt(disk)) GTEST_SKIP() << "no mounts in this sandbox";
  mkdirs("disk/Films/Old");
  mkdirs("disk/Shows/Old");
  std::string linked = dir_.file("lnk"), below = dir_.file("up/Shows");
  fs::create_directory_symlink(disk + "/Films", linked);
  fs::create_directory_symlink(disk, dir_.file("up"));
  int64_t lib = library({linked}), other = library({below});
  // The file system the disk comes back with, made while the first one still holds its number:
  // device numbers are the machine's, so one freed may go to any other test's mount meanwhile.
  std::string next = mkdirs("next");
  ASSERT_TRUE(mountAt(next));
  watchMarker();
  start(50ms);
  struct stat before {};
  ASSERT_EQ(::stat(disk.c_str(), &before), 0);
  unmount(disk);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Missing == 2; }));

  // Back under another device number, with the disk's folders made on it again.
  ASSERT_EQ(::mount(next.c_str(), disk.c_str(), nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
  std::replace(mounts_.begin(), mounts_.end(), next, disk);
  struct stat after {};
  ASSERT_EQ(::stat(disk.c_str(), &after), 0);
  ASSERT_NE(after.st_dev, before.st_dev);
  mkdirs("disk/Films/Back");
  mkdirs("disk/Shows/Back");
  ASSERT_TRUE(seen(linked + "/Back/f.mkv")) << dumpLog();
  ASSERT_TRUE(seen(below + "/Back/g.mkv")) << dumpLog();
  auto calls = flushed();
  EXPECT_THAT(calls, Contains(scan(lib, linked)));
  EXPECT_THAT(calls, Contains(scan(other, below)));
  EXPECT_EQ(w_->Status().Missing, 0);
  EXPECT_FALSE(log_->contains("while its disk is away")) << dumpLog();
}

// A location reached through a link that is re-pointed to another folder follows the link
// (within the periodic check), and leaves the folder it led to before.
TEST_F(WatcherTest, ALocationThroughARepointedLinkFollowsIt) {
  mkdirs("a/Film");
  mkdirs("b/Other");
  std::string root = dir_.file("link");
  fs::create_directory_symlink(dir_.file("a"), root);
  int64_t lib = library({root});
  watchMarker();
  start(50ms);
  fs::create_directory_symlink(dir_.file("b"), dir_.file("link.new"));
  fs::rename(dir_.file("link.new"), root);
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] { return log_->contains("Watcher: watching folder '" + root + "' of library " + std::to_string(lib)); }));
  touch(dir_.file("a/Film/old.mkv"));  // no longer the location's
  touch(root + "/Other/f.mkv");
  auto calls = flushed();
  EXPECT_THAT(calls, Contains(scan(lib, root)));
  EXPECT_THAT(calls, Each(AnyOf(scan(lib, root), scan(lib, root + "/Other"))));
  EXPECT_EQ(w_->Status().Folders, 2 + 1);
}

TEST_F(WatcherTest, FollowsThePreferenceAndTheLocations) {
  std::string root = mkdirs("m");
  ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:watchLibraryFolders", "0"));
  int64_t lib = library({root});
  start();
  Status off = w_->Status();
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Folders, 0);
  EXPECT_EQ(off.Libraries, 0);

  ASSERT_TRUE(store_->SetCloudState(ctx_, "pref:watchLibraryFolders", "true"));
  bus_.Publish(
      "prefs.changed",
      events::MakeData(boost::json::object{{"keys", boost::json::array{"debugLogging", "watchLibraryFolders"}}}));
  ASSERT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Enabled; }));
  EXPECT_EQ(w_->Status().Folders, 1);

  // A library change that leaves the locations alone rebuilds nothing; a new location does.
  auto rebuilds = [&] { return log_->starting("Watcher: on —").size(); };
  bus_.Publish("activity", events::MakeData(boost::json::object{{"kind", "library.updated"}, {"libraryId", lib}}));
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    return log_->contains("Watcher: libraries changed, the watched locations did not");
  })) << "the change was never looked at";
  EXPECT_EQ(rebuilds(), 1u);
  std::string more = mkdirs("more");
  ASSERT_TRUE(store_->AddLocation(ctx_, lib, more));
  bus_.Publish("activity", events::MakeData(boost::json::object{{"kind", "library.updated"}, {"libraryId", lib}}));
  EXPECT_TRUE(orvo::testing::Eventually([&] { return w_->Status().Folders == 2 && rebuilds() == 2; }));
}

TEST(WatcherCollect, DepthFirstInNameOrder) {
  orvo::testing::TempDir dir;
  for (std::string p : {"r/b/z", "r/a/y", "r/a/x", "r/.h/q", "r/@e", "r/c"}) fs::create_directories(dir / p);
  std::ofstream(dir / "r/file") << "x";
  fs::create_directory_symlink(dir / "r/a", dir / "r/link");
  std::string r = dir.file("r");
  EXPECT_THAT(CollectDirs(r, base::DefaultLogger()),
              ElementsAre(r, r + "/a", r + "/a/x", r + "/a/y", r + "/b", r + "/b/z", r + "/c"));
}

// The watch limit, inside a user namespace of its own whose watch limit is tiny: the test binary
// runs this test again under `unshare -Ur` with ORVO_WATCH_LIMIT_CHILD set.
TEST_F(WatcherTest, WatchLimit) {
  if (!std::getenv("ORVO_WATCH_LIMIT_CHILD")) {
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string cmd = "ORVO_WATCH_LIMIT_CHILD=1 unshare -Ur " + self + " --gtest_filter=WatcherTest.WatchLimit > " +
                      dir_.file("child.log") + " 2>&1";
    int probe = std::system("unshare -Ur true > /dev/null 2>&1");
    if (probe != 0) GTEST_SKIP() << "user namespaces are unavailable";
    int rc = std::system(cmd.c_str());
    std::ifstream in(dir_.file("child.log"));
    std::string out((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(rc, 0) << out;
    return;
  }
  std::ofstream("/proc/sys/user/max_inotify_watches") << 3;
  std::string root = mkdirs("m");
  for (std::string p : {"a", "b", "c", "d"}) mkdirs("m/" + p);
  library({root});
  start();
  Status s = w_->Status();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Folders, 3);
  EXPECT_EQ(s.Error, "watch limit reached");
  auto warns = log_->starting("library watch limit reached — raise fs.inotify.max_user_watches (sysctl)");
  ASSERT_EQ(warns.size(), 1u);
  // Watched folders keep working.
  touch(root + "/a/f.mkv");
  EXPECT_TRUE(queue_.await(1));
}

}  // namespace
}  // namespace orvo::libwatch
