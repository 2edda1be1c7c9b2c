// The owner's choice of backup folder: what may be chosen, and the proof that it is writable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::tasks {

// Accepts the empty path (the default folder); otherwise the path must be absolute, not the
// file-system root, and apart from every non-empty library folder (through symbolic links).
base::Result<void> ValidateBackupDir(std::string_view dir, const std::vector<std::string>& libraryFolders);

// Creates dir when missing (mode 0700, parents too) and proves that a file can be written in it.
base::Result<void> ProbeDir(std::string_view dir);

// The folder a backup uses for the preference: the default when the preference is empty or
// unusable (then Error says why), else the preference cleaned.
struct ChosenBackupDir {
  std::string Effective;
  std::string Error;
};
ChosenBackupDir chooseBackupDir(std::string_view pref, std::string_view defaultDir,
                                const std::vector<std::string>& libraryFolders);

}  // namespace orvo::tasks
