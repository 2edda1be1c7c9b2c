#include "tasks/backup_dir.h"

#include "base/folders.h"
#include "base/paths.h"

namespace orvo::tasks {

base::Result<void> ValidateBackupDir(std::string_view dir, const std::vector<std::string>& libraryFolders) {
  return base::ValidateServerFolder(dir, "", libraryFolders);
}

// Backups are copies of every database: a folder made for them is the server's alone.
base::Result<void> ProbeDir(std::string_view dir) { return base::ProbeWritableDir(dir, 0700); }

ChosenBackupDir chooseBackupDir(std::string_view pref, std::string_view defaultDir,
                                const std::vector<std::string>& libraryFolders) {
  if (pref.empty()) return {std::string(defaultDir), ""};
  if (auto ok = ValidateBackupDir(pref, libraryFolders); !ok) return {std::string(defaultDir), ok.error().Message()};
  return {base::CleanPath(pref), ""};
}

}  // namespace orvo::tasks
