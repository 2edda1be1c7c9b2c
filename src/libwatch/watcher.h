// The folder watcher: watches every folder of every reachable library location and, once a
// library has been quiet for a while, queues partial scans of the entries that changed directly
// under its locations. It follows the libraries and the "watchLibraryFolders" preference
// through the bus, and sets a location's watches again whenever the folder at its path is
// another one than it watches (unmounted, mounted again, replaced, a link re-pointed): at once
// when a watch ends or the mount table changes, when a scan of the library starts, and at the
// latest at the next periodic check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/wake.h"
#include "events/bus.h"
#include "hostinfo/disks.h"
#include "libwatch/notify.h"

namespace orvo::store {
class Store;
}

namespace orvo::libwatch {

// Where the watcher queues scans (the scan queue in the server).
class Enqueuer {
 public:
  virtual ~Enqueuer() = default;
  // Queues a scan of the library (the whole library when subtree is empty); answers its
  // position.
  virtual int Enqueue(int64_t libraryID, std::string_view subtree, std::string_view reason) = 0;
};

struct Status {
  bool Enabled = false;   // a notifier is active
  int64_t Folders = 0;    // directories watched
  int64_t Libraries = 0;  // libraries with at least one watched directory
  std::string Error;      // "watch limit reached" after the limit was hit, else empty
  int64_t Missing = 0;    // locations that cannot be watched now (away, or past the watch limit)
};

struct Deps {
  store::Store* Store = nullptr;
  libwatch::Enqueuer* Queue = nullptr;
  events::Bus* Bus = nullptr;  // none: the watch set is built once
  base::Logger Log;
  std::chrono::milliseconds Quiet{30'000};   // a library's quiet time before its flush
  std::chrono::milliseconds Recheck{5'000};  // how often the locations are looked at again
};

// The directories under a root, the root first, depth first in name order; folders whose
// names begin with "." or "@" are left out with everything below them (not the root itself).
std::vector<std::string> CollectDirs(const std::string& root, const base::Logger& log);

// The mounts of this process's mount table as mount point and "id major:minor"; empty when the
// table cannot be read. The kernel hands out freed ids and device numbers again, so a disk
// unmounted and mounted again at once may show as the same mount.
std::set<std::pair<std::string, std::string>> MountPoints();

class Watcher {
 public:
  explicit Watcher(Deps deps);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The main loop, until ctx ends; the watch set is closed on the way out.
  void Run(const base::Context& ctx);
  libwatch::Status Status() const;

 private:
  // A location, and the folder its watches follow: the device and inode its path led to when
  // they were set (none while it is not watched).
  struct Root {
    std::string path;
    int64_t libraryID = 0;
    bool watched = false;
    bool limited = false;  // left unwatched at the watch limit, until the next rebuild
    uint64_t dev = 0, ino = 0;
    std::string real{};  // where its path led, links resolved, when it was last watched
    std::string disk{};  // the disk its folder lay on when it was last watched (hostinfo::Disks)
    // While it is away: the device and disk it was last watched on (or, after a restart, the
    // disk its films were recorded on); none when it never was, or a disk was mounted since at or
    // above it or the folder it led to.
    uint64_t lastDev = 0;
    std::string lastDisk{};
    bool stray = false;  // its path leads to another file system while its disk is away
  };
  struct Tree {
    Root root;
    std::vector<std::string> dirs;
  };
  struct PendingLib {
    std::set<std::string> dirs;
    std::chrono::steady_clock::time_point due;
  };
  // One watch set: its notifier and the task reading it.
  struct Generation {
    std::unique_ptr<Notifier> fsw;
    std::thread reader;
    // Closes the notifier and waits for its reader; call without the lock.
    void end();
  };
  // The outcome of adding watches.
  struct Added {
    int64_t count = 0;
    bool limit = false;
  };
  // A scan to queue.
  struct Scan {
    int64_t libraryID = 0;
    std::string path;
  };

  bool enabled(const base::Context& ctx) const;
  void rebuild(const base::Context& ctx, bool forced);
  // Installs a new watch set (or none) under the lock; answers the old one to end.
  Generation replaceLocked(std::unique_ptr<Notifier> fsw, std::vector<Root> roots, bool limitHit,
                           std::string signature);
  void close();
  Added addDirs(Notifier& fsw, const std::vector<std::string>& dirs);
  void loop(uint64_t gen, Notifier* fsw);
  void handleEvent(uint64_t gen, const NotifyEvent& ev);
  void overflow(uint64_t gen);
  void scheduleLocked(int64_t libraryID, const std::string& subtree);
  // The quiet timers' task: flushes each library once its time has come.
  void runTimers(std::stop_token stop);
  // Takes the due libraries' changes and turns them into scans.
  std::vector<Scan> takeDueLocked(std::chrono::steady_clock::time_point now);
  // Looks at every location again: one whose path leads to another folder than it watches
  // (or to none) is watched anew; after a change of the mount table, so is every location at,
  // under or above a mount point that came or went. A location that came back (or leads to
  // another folder now) and a disk mounted inside one are scanned once the library is quiet; a
  // disk that went away queues no scan. A location away whose path leads to a folder on another
  // file system, neither its own device back, nor a disk mounted at or above it or its link's
  // end, nor a link re-pointed, is neither watched nor scanned.
  void recheck(bool mountsChanged);
  // The watches set on the folders under a path, walked and added without the lock.
  struct Rearm {
    std::set<int> before;    // the watches under the path before
    std::set<int> kept;      // those the walk set, anew or again
    bool rootFresh = false;  // the folder at the path itself was not watched before
    bool limit = false;      // the walk stopped at the watch limit
  };
  Rearm rearm(Notifier& fsw, const std::string& path);
  // Settles root's watches after a rearm of its path: the watches there before that it did not
  // set again go (but for a nested location's), and root follows the folder of dev and ino.
  void settleLocked(Notifier& fsw, Root& root, const Rearm& r, uint64_t dev, uint64_t ino, std::string disk);
  // The disk the location's films were recorded on when that disk is mounted nowhere while its
  // path leads to a folder on another (one made at its place); empty otherwise.
  std::string awayDisk(const base::Context& ctx, int64_t libraryID, const std::string& path,
                       hostinfo::Disks& disks) const;
  // Asks the main loop for a recheck, after a change of the mount table or not.
  void wantRecheckLocked(bool mountsChanged);
  const Root* rootOfLocked(const std::string& path) const;
  void warnLimit(int64_t watched) const;

  Deps d_;

  mutable std::mutex mu_;
  std::condition_variable_any timersCv_;
  Generation current_;
  uint64_t gen_ = 0;
  std::string signature_;
  std::vector<Root> roots_;  // longest path first; those that cannot be watched too
  bool limitHit_ = false;
  int recheckDue_ = 0;  // 1: the locations' folders, 2: after a change of the mount table
  std::set<std::pair<std::string, std::string>> mounts_;  // the mounts at the last look; the main loop's own
  std::shared_ptr<base::Wake> wake_ = std::make_shared<base::Wake>();
  std::map<int64_t, PendingLib> pending_;
  uint64_t timerEpoch_ = 0;  // raised whenever the quiet timers change
};

}  // namespace orvo::libwatch
