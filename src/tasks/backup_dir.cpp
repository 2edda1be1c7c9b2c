#include "tasks/backup_dir.h"

#include "base/folders.h"

namespace orvo::tasks {

base::Result<void> ValidateBackupDir(std::string_view dir, const std::vector<std::string>& libraryFolders) {
  return base::ValidateServerFolder(dir, "", libraryFolders);
}

base::Result<void> ProbeDir(std::string_view dir) { return base::ProbeWritableDir(dir); }

}  // namespace orvo::tasks
