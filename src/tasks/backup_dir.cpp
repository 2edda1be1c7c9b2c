#include "tasks/backup_dir.h"

#include "base/folders.h"

namespace orvo::tasks {

base::Result<void> ValidateBackupDir(std::string_view dir, const std::vector<std::string>& libraryFolders) {
  if (dir.empty()) return {};
  if (!dir.starts_with('/')) return base::Fail("must be an absolute path");
  if (base::IsFilesystemRoot(dir)) return base::Fail("cannot be the filesystem root");
  for (const auto& folder : libraryFolders)
    if (!folder.empty() && base::PathOverlaps(dir, folder))
      return base::Fail("cannot be inside, equal to, or contain the library folder " + folder +
                        " — never a media folder");
  return {};
}

base::Result<void> ProbeDir(std::string_view dir) { return base::ProbeWritableDir(dir); }

}  // namespace orvo::tasks
