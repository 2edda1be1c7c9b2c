// A small layer over inotify: one notifier watches single directories (not recursively) and
// reports changes of their entries as paths with change flags, the end of a directory's watch,
// changes of the mount table, and the kernel's queue overflow as an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace orvo::libwatch {

// Change flags of one event.
enum Change : uint8_t {
  Created = 1,  // created or moved in
  Written = 2,
  Removed = 4,
  MovedAway = 8,
  Attributes = 16,  // attributes only (mode, times, owner)
  Lost = 32,        // the watch of the directory ended: it was removed, or its disk unmounted (the
                    // event's path is the directory's)
  Mounts = 64,      // a file system was mounted or unmounted (the event's path is empty)
  MovedSelf = 128,  // the watched directory itself was renamed or moved: its watch follows it, no
                    // longer its path (the event's path is the directory's old one)
};

// The flags in words, "|"-separated: "CREATE|WRITE".
std::string ChangeText(uint8_t flags);

struct NotifyEvent {
  std::string path;  // the changed entry: the watched directory joined with the entry's name
  uint8_t flags = 0;
};

// The kernel dropped events because its queue was full.
inline constexpr base::Sentinel ErrOverflow{"inotify event queue overflowed"};

class Notifier {
 public:
  // A new notifier; fails when the process or system has too many open files or instances.
  static base::Result<std::unique_ptr<Notifier>> Create();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches one directory and answers its watch; the error carries errno as its code (ENOSPC
  // at the watch limit). Safe beside Read, as are the three below.
  base::Result<int> Add(const std::string& dir);
  // The watches of root and of the directories below it, with their directories.
  std::vector<std::pair<int, std::string>> WatchesUnder(const std::string& root);
  // Ends one watch.
  void Remove(int wd);
  // The number of watches in force.
  std::size_t Count();
  // Delivers events and errors on the calling thread until Close; the callbacks may call Add.
  void Read(const std::function<void(const NotifyEvent&)>& onEvent,
            const std::function<void(const base::Error&)>& onError);
  // Makes Read return; safe from any thread, never waits.
  void Close();

 private:
  Notifier(int fd, int closeFd, int mountsFd) : fd_(fd), closeFd_(closeFd), mountsFd_(mountsFd) {}
  // The directory of a watch descriptor; empty when unknown.
  std::string dirOf(int wd);

  const base::Fd fd_;        // the inotify instance
  const base::Fd closeFd_;   // an eventfd that Close signals
  const base::Fd mountsFd_;  // the mount table, which polls as changed after each mount; -1 when unreadable
  std::mutex mu_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
};

}  // namespace orvo::libwatch
