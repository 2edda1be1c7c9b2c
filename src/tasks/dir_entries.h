// Reading a folder for the sweeps: its entries sorted by name, with what lstat says of each.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::tasks {

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a real folder; a symbolic link to one is not
};

// The entries of dir sorted by name; none when dir cannot be read.
std::optional<std::vector<DirEntry>> readDir(const std::string& dir);

// Size and modification time (Unix ms) of a path itself (links not followed); none when unreadable.
struct FileInfo {
  int64_t Size = 0;
  int64_t ModMs = 0;
};
std::optional<FileInfo> statPath(const std::string& path);

}  // namespace orvo::tasks
