// The folder transcode sessions write under: checks of a proposed folder, and its free space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/folders.h"

namespace orvo::transcode {

// The transcode folder as reported to the owner: the default session root and the
// "transcodeTempDir" preference.
using TempDirStatus = base::FolderStatus;

// Checks a proposed transcode folder without touching it: empty is valid (the default);
// otherwise it must be absolute, not the root, and neither inside, equal to nor around the data
// directory or any library folder (compared through symbolic links). The error is the message
// the owner sees.
base::Result<void> ValidateTempDir(std::string_view path, std::string_view dataDir,
                                   const std::vector<std::string>& libraryFolders);

// Creates the folder (with parents, 0700) and proves a file can be created, written, closed and
// removed in it: "cannot be created: ..." or "is not writable: ...".
base::Result<void> ProbeTempDir(std::string_view path);

using base::DiskUsage;

// Usage of the file system holding path, or of its nearest existing ancestor; zeros when unknown.
inline DiskUsage DiskFree(std::string_view path) { return base::DiskFree(path); }

}  // namespace orvo::transcode
