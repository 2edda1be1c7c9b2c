/*
 * Builds the paths of a part's derived files from its number and deletes those same paths again.
 * Removal goes through the path builders, so a change of layout there is followed by both.
 */
#include "analyze/part_assets.h"

#include <filesystem>
#include <system_error>

#include "base/paths.h"

namespace orvo::analyze {

std::string PreviewsDir(std::string_view assetsDir, int64_t partID) {
  return base::JoinPath(base::JoinPath(assetsDir, "previews"), std::to_string(partID));
}

std::string ChaptersDir(std::string_view assetsDir, int64_t partID) {
  return base::JoinPath(base::JoinPath(assetsDir, "chapters"), std::to_string(partID));
}

std::string FingerprintPath(std::string_view cacheDir, int64_t partID, std::string_view kind) {
  std::string name = std::to_string(partID) + "-" + std::string(kind) + ".fp";
  return base::JoinPath(base::JoinPath(cacheDir, "fingerprints"), name);
}

void RemovePartAssets(std::string_view assetsDir, std::string_view cacheDir, int64_t partID) {
  // Passed so that file system errors land here instead of being thrown. Each call overwrites it
  // and nothing reads it, so one failed path does not stop the next.
  std::error_code ec;
  for (const std::string& dir : {PreviewsDir(assetsDir, partID), ChaptersDir(assetsDir, partID)}) {
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(dir + ".tmp", ec);
    std::filesystem::remove_all(dir + ".old", ec);  // a publish cut short by a crash
  }
  for (std::string_view kind : {"intro", "credits"})
    std::filesystem::remove(FingerprintPath(cacheDir, partID, kind), ec);
}

}  // namespace orvo::analyze
