// The files the server keeps in its data directory (identity and TLS material, secrets, the
// configuration, the databases with their journals, backups and database snapshots), known by
// device and inode. A hard link shares both with its file, so a link planted in a library, hard
// or symbolic, is told apart from a film however it is named and wherever it lies.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::base {

class KeptFiles {
 public:
  // The files of dataDir (an empty one keeps none).
  explicit KeptFiles(std::string dataDir);
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  const std::string& DataDir() const { return dataDir_; }
  // Also keeps the files of folder (a backup folder chosen outside the data directory).
  void KeepFolder(std::string_view folder);
  // Whether the status is that of a kept file. The set follows the server's writes by itself:
  // every file is written beside its name and renamed into place, which changes its folder, so
  // the files are listed afresh whenever a kept folder changed since they were last listed.
  bool Holds(uint64_t dev, uint64_t ino) const;

 private:
  // A kept folder: its path and how many levels below it are kept too.
  struct Folder {
    std::string path;
    int depth = 0;
  };
  // What a folder looked like when its files were listed; a change of any of it (a file
  // created, renamed or removed in it, the folder replaced) lists them afresh.
  struct Mark {
    uint64_t dev = 0, ino = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Mark&) const = default;
  };
  // The marks of the watched folders, in their order.
  std::vector<Mark> marksLocked() const;
  // Lists the kept files afresh, with the folders they lie in.
  void listLocked() const;

  std::string dataDir_;
  mutable std::mutex mu_;
  std::vector<Folder> folders_;
  mutable std::vector<std::string> watched_;               // every folder listed, the kept ones first
  mutable std::vector<Mark> marks_;                        // of watched_, when they were listed
  mutable std::set<std::pair<uint64_t, uint64_t>> files_;  // device, inode
  mutable bool settled_ = false;                           // no folder changed within a clock tick of the last listing
};

}  // namespace orvo::base
