// ffmpeg's feature inventory kept in the cache folder between starts. Every ffmpeg start costs
// hundreds of milliseconds of library loading, and the inventory takes several of them; an
// unchanged ffmpeg gives the same answers, so a start adopts the kept ones. The key is the
// program file's identity and its whole "-version" output, which names the library versions
// and the build configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "transcode/inventory.h"

namespace orvo::transcode {

// Which file a program path runs: the resolved path and what changes whenever the file is
// replaced or rewritten.
struct FileIdentity {
  std::string path;  // symbolic links resolved
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that program (a path, or a name found on the search path) runs;
// none when it does not resolve to a regular file.
std::optional<FileIdentity> identify(const std::string& program);

struct KeptInventory {
  FileIdentity binary;
  std::string versionOutput;  // the whole output of "ffmpeg -version"
  std::string version;        // the version field of its first line
  FfInventory inv;
};

// The kept inventory in file; none when it is missing, unreadable or malformed.
std::optional<KeptInventory> readKept(const std::string& file);
// Replaces file with k, written whole or not at all.
base::Result<void> writeKept(const std::string& file, const KeptInventory& k);

}  // namespace orvo::transcode
