// Folders the owner picks for the server's own files (transcode scratch space, backups): where
// they may lie, and proof that the server can write there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::base {

// Equal, or one inside the other, once both are resolved through their symbolic links.
bool PathOverlaps(std::string_view a, std::string_view b);

// Accepts the empty path (the default folder); otherwise the path must be absolute, not the
// file-system root, apart from the data directory (unless dataDir is empty) and apart from every
// non-empty library folder. The error is the message the owner sees.
Result<void> ValidateServerFolder(std::string_view path, std::string_view dataDir,
                                  const std::vector<std::string>& libraryFolders);

// Creates the folder (with parents, each missing one with mode) and proves a file can be
// created, written, closed and removed in it: "cannot be created: ..." or "is not writable: ...".
Result<void> ProbeWritableDir(std::string_view dir, mode_t mode = 0755);

struct DiskUsage {
  int64_t freeBytes = 0;  // available to unprivileged processes
  int64_t totalBytes = 0;
};

// Such a folder as reported to the owner.
struct FolderStatus {
  std::string Default;     // the folder used when the preference is unset or unusable
  std::string Pref;        // the raw preference, empty when unset
  std::string Effective;   // the folder in use now
  int64_t FreeBytes = 0;   // space an unprivileged process may still fill there; 0 when unknown
  int64_t TotalBytes = 0;  // size of that file system; 0 when unknown
  std::string Error;       // why the preference is not used; empty when used or unset
};

// Usage of the file system holding path, or of its nearest existing ancestor; zeros when unknown.
DiskUsage DiskFree(std::string_view path);

}  // namespace orvo::base
