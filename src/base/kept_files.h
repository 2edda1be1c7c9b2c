// The files the server keeps in its data directory (identity and TLS material, secrets, the
// configuration, the databases with their journals, backups and database snapshots), known by
// device and inode. A hard link shares both with its file, so a link planted in a library, hard
// or symbolic, is told apart from a film however it is named and wherever it lies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_slot.h"

namespace orvo::base {

class KeptFiles {
 public:
  // The files of dataDir (an empty one keeps none).
  explicit KeptFiles(std::string dataDir);
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles();

  const std::string& DataDir() const { return dataDir_; }
  // The data directory with every link resolved (empty: none), as of the kept files' listing:
  // whatever re-points a link on its way changes a watched folder, so it is resolved afresh then.
  std::string ResolvedDataDir() const;
  // Also keeps the files of folder (a backup folder chosen outside the data directory).
  void KeepFolder(std::string_view folder);
  // Whether the status is that of a kept file. The set follows the server's writes by itself:
  // every file is written beside its name and renamed into place, which changes its folder, so
  // the files are listed afresh whenever a kept folder changed since they were last listed. Every
  // library file's open asks, so while nothing changed asking only copies the listing's pointer.
  bool Holds(uint64_t dev, uint64_t ino) const;

 private:
  // A kept folder: its path and how many levels below it are kept too.
  struct Folder {
    std::string path;
    int depth = 0;
  };
  struct Listing;
  // The current listing, made afresh when a kept folder changed since it was made.
  std::shared_ptr<const Listing> current() const;
  // Lists the kept files afresh.
  std::shared_ptr<const Listing> listLocked() const;

  std::string dataDir_;
  mutable std::mutex mu_;  // folders_, and one listing made at a time
  std::vector<Folder> folders_;
  mutable SharedSlot<const Listing> listing_;  // none: list before use
};

}  // namespace orvo::base
