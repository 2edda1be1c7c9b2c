// Rules for folders the owner picks for the server's own files (transcode scratch space,
// backups): overlap with other folders through symbolic links, and a write probe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::base {

// The path cleaned, with every symbolic link of its existing front resolved; a tail that does not
// exist yet stays as written, so a folder still to be created is judged by where it would land.
std::string ResolvePath(std::string_view p);

// Whether child lies strictly below parent, lexically; a path is never inside itself.
bool PathInside(std::string_view child, std::string_view parent);

// Whether the two paths, resolved, are equal or one lies inside the other.
bool PathOverlaps(std::string_view a, std::string_view b);

// Whether the cleaned path is the file-system root.
bool IsFilesystemRoot(std::string_view p);

// Creates dir with its parents (0755) and proves that a file can be created, written, closed and
// removed in it: "cannot be created: …" or "is not writable: …" with the system's reason.
Result<void> ProbeWritableDir(std::string_view dir);

}  // namespace orvo::base
