// Content hash and movie hash of a media file, read from its head and tail only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/library_file.h"

namespace orvo::scanner {

// The identities of a file's bytes.
struct FileHashes {
  // 26 lower-case base32 characters of SHA-256 over the size (8 bytes, little-endian), the
  // first and the last min(size, 64 KiB) bytes: the file item's identity and move key.
  std::string contentHash;
  // The OpenSubtitles movie hash (16 lower-case hex digits); empty below 128 KiB.
  std::string movieHash;
  // The file that was read: its stamp as opened and its real folder, links resolved.
  base::FileStamp stamp;
  std::string realDir;
};

// Hashes the file at path, whose size the walk recorded, opened under rule; a file that is now
// shorter fails.
base::Result<FileHashes> Hashes(const std::string& path, int64_t size, const base::FileRule& rule);

}  // namespace orvo::scanner
