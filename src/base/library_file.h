// Files the server opens on behalf of a library path: part files, sidecar subtitles, local
// artwork and NFO files, and the inputs handed to ffmpeg and ffprobe. Anyone who can write into
// a library folder can plant a link to any file the server may read, so only a regular file
// whose real location lies outside the data directory (its keys, secrets and databases) is ever
// opened or handed on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::base {

// The file could not be opened (missing, unreadable); the error's code is the errno.
inline constexpr Sentinel ErrLibraryFileMissing{"library file cannot be opened"};
// The file is no regular file, or it lies inside the data directory.
inline constexpr Sentinel ErrLibraryFileRefused{"not a regular file outside the data directory"};

// Whether the path, every link resolved, lies inside the data directory (itself resolved); an
// empty data directory holds nothing.
bool ResolvesIntoDataDir(std::string_view path, std::string_view dataDir);

// A library file opened read-only and checked through its own descriptor, so that no link
// swapped in between the check and the use can lead elsewhere. Closed with this object.
class LibraryFile {
 public:
  // Opens path without blocking (a FIFO cannot hold the caller) and checks what the open
  // reached: a failed open is ErrLibraryFileMissing; no regular file, or one whose real path
  // lies inside dataDir, is ErrLibraryFileRefused.
  static Result<LibraryFile> Open(const std::string& path, std::string_view dataDir);

  LibraryFile(LibraryFile&& o) noexcept;
  LibraryFile& operator=(LibraryFile&& o) noexcept;
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;
  ~LibraryFile();

  int Fd() const { return fd_; }
  int64_t size() const { return size_; }
  int64_t ModTimeNs() const { return modTimeNs_; }
  // The path the open really reached, every link resolved.
  const std::string& RealPath() const { return realPath_; }
  // The whole file, failing when it holds more than limit bytes.
  Result<std::string> ReadAll(int64_t limit) const;

 private:
  LibraryFile() = default;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t modTimeNs_ = 0;
  std::string realPath_;
};

// Reads an open file from its current offset to its end, at most limit bytes; path names it in
// errors.
Result<std::string> ReadCapped(int fd, std::string_view path, int64_t limit);

// For a path handed to a tool that opens it by name (ffmpeg, ffprobe): checks it as Open does,
// right before it is handed on, and answers the real path (links resolved) to hand on in its
// place, so that no link swapped in afterwards can lead the tool elsewhere. A file that cannot be
// opened answers its path as given (the tool then fails on it as it would have); only
// ErrLibraryFileRefused is an error.
Result<std::string> CheckLibraryFile(const std::string& path, std::string_view dataDir);

}  // namespace orvo::base
