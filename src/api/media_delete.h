// The one change the server makes inside a library folder: removing a part's media file, only
// when the file lies inside one of the library's folders, and removed through a descriptor of
// that folder so that nothing swapped in after the check can steer the removal elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::api {

// The file is not inside the library's folders (also when a folder on its way turned out to be
// a link after the check).
inline constexpr base::Sentinel ErrOutsideLibrary{"file is outside the library's folders"};
// The server may not write to the file's folder (permissions or a read-only file system).
inline constexpr base::Sentinel ErrFolderReadOnly{"folder is not writable"};

// Whether rel(root, file) is neither ".", nor "..", nor begins with "../" or "/": the file lies
// below root and is not root itself.
bool underRoot(std::string_view root, std::string_view file);

// Whether the part's file lies inside one of the library's folders: the path with its links
// resolved (a missing file: its resolved folder and base name; an unresolvable folder: the
// cleaned path) must be a regular file, or missing, and lie under a folder as stored (cleaned)
// or with the folder's own links resolved.
bool fileWithinLibrary(std::string_view path, const std::vector<std::string>& locations);

// Where a removal happens: the library folder to open, the file's folder below it (resolved at
// check time, so it holds no link) and the name to unlink there.
struct RemovalTarget {
  std::string root;
  std::string relDir;  // "." for the root itself
  std::string name;
  bool gone = false;  // the file's folder no longer exists: nothing to remove
};

// The removal target of a file that passed fileWithinLibrary: its folder resolved now must lie
// in (or be) one of the folders; else ErrOutsideLibrary.
base::Result<RemovalTarget> removalTarget(std::string_view path, const std::vector<std::string>& locations);

// Opens target.relDir beneath target.root without following any link and unlinks the name
// there (a link is removed itself). A file already gone is removed. A link met on the way:
// ErrOutsideLibrary; EACCES, EPERM, EROFS: ErrFolderReadOnly; anything else as it comes.
base::Result<void> removeTarget(const RemovalTarget& target);

}  // namespace orvo::api
