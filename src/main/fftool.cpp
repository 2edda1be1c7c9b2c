#include <sys/stat.h>

#include <cstdlib>

#include "base/paths.h"
#include "main/commands.h"

namespace orvo::cmd {

std::string ffTool(const std::string& configured, const std::string& name) {
  if (!configured.empty()) return configured;
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Relative entries (".", "") would make the tool depend on the working folder: skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = base::JoinPath(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return name;
}

}  // namespace orvo::cmd
