// Durable file writes and small file reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::base {

// The modes of what the server makes for itself (its data directory and what it creates there,
// its transcode folders): its own account's alone, so that no other local account reads a live
// segment, a converted subtitle or a poster.
inline constexpr mode_t PrivateDirMode = 0700;
inline constexpr mode_t PrivateFileMode = 0600;

// Writes data to a temporary sibling, fsyncs it, renames it over path and fsyncs the folder,
// so a crash leaves either the old file or the new one. The file gets the given mode.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates dir and its missing parents; each folder it creates gets exactly mode, whatever the
// umask. Fails when dir exists as something other than a folder.
Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode);

// Reads a whole file; the error message names the path and the system's reason.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Reads a whole regular file of at most limit bytes (files beside the media: NFO, artwork). It
// is opened without blocking, so a pipe under such a name cannot hold the caller at open.
Result<std::string> ReadFileCapped(std::string_view path, int64_t limit);

// fsyncs a folder so that a rename or create inside it survives a power cut.
Result<void> SyncDir(const std::filesystem::path& dir);

// The system's text for errno (strerror).
std::string ErrnoText(int err);

// "op path: reason" for a failed system call on path, keeping errno as the code.
Error PathError(std::string_view op, const std::filesystem::path& p, int err);

// Creates dir and its missing parents with the given mode (less the umask); an existing folder
// is fine, an existing non-folder fails with ENOTDIR. With syncNew, each new
// folder's entry is synced into its parent, so files written into it later keep their folder.
Result<void> MkdirAll(std::string_view dir, mode_t mode, bool syncNew = false);

}  // namespace orvo::base
