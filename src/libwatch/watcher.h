// The folder watcher: watches every folder of every reachable library location and, once a
// library has been quiet for a while, queues partial scans of the entries that changed directly
// under its locations. It follows the libraries and the "watchLibraryFolders" preference
// through the bus and re-checks unreachable locations every few minutes.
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
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "events/bus.h"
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
};

struct Deps {
  store::Store* Store = nullptr;
  libwatch::Enqueuer* Queue = nullptr;
  events::Bus* Bus = nullptr;  // none: the watch set is built once
  base::Logger Log;
  std::chrono::milliseconds Quiet{30'000};          // a library's quiet time before its flush
  std::chrono::milliseconds RetryMissing{300'000};  // how often unreachable locations are re-checked
};

// The directories under a root, the root first, depth first in name order; folders whose
// names begin with "." or "@" are left out with everything below them (not the root itself).
std::vector<std::string> CollectDirs(const std::string& root, const base::Logger& log);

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
  struct Root {
    std::string path;
    int64_t libraryID = 0;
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
  Generation replaceLocked(std::unique_ptr<Notifier> fsw, std::vector<Root> roots, std::vector<std::string> missing,
                           int64_t folders, int64_t libraries, bool limitHit, std::string signature);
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
  void retryMissing(const base::Context& ctx);
  const Root* rootOfLocked(const std::string& path) const;
  void warnLimit(int64_t watched) const;

  Deps d_;

  mutable std::mutex mu_;
  std::condition_variable_any timersCv_;
  Generation current_;
  uint64_t gen_ = 0;
  std::string signature_;
  std::vector<Root> roots_;  // longest path first
  std::vector<std::string> missing_;
  int64_t folders_ = 0;
  int64_t libraries_ = 0;
  bool limitHit_ = false;
  std::map<int64_t, PendingLib> pending_;
  uint64_t timerEpoch_ = 0;  // raised whenever the quiet timers change
};

}  // namespace orvo::libwatch
