// Durable file writes and small file reads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::base {

// Writes data to a temporary sibling, fsyncs it, renames it over path and fsyncs the folder,
// so a crash leaves either the old file or the new one. The file gets the given mode.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Reads a whole file; the error message names the path and the system's reason.
Result<std::string> ReadFile(const std::filesystem::path& path);

// fsyncs a folder so that a rename or create inside it survives a power cut.
Result<void> SyncDir(const std::filesystem::path& dir);

// The system's text for errno (strerror).
std::string ErrnoText(int err);

}  // namespace orvo::base
