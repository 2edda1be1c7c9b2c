// Folder paths of library locations: cleaning, overlap checks and exact prefix ranges for SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

// A location as stored: absolute and cleaned (no trailing "/", no "." or ".." parts).
base::Result<std::string> cleanLocation(std::string_view path);

// ErrLocationTaken (kind) with a message naming the other library's location, when the
// cleaned location is the same folder as existingPath or lies inside or around it, judged with
// the symbolic links of both resolved (resolvedLocation is the location's); nothing when they
// are apart. Equal texts are left to the table's unique constraint.
std::optional<base::Error> overlapErr(std::string_view location, std::string_view resolvedLocation,
                                      std::string_view existingPath, int64_t libraryID);

// Maps the unique-constraint failure of a location path to ErrLocationTaken; others pass.
base::Error locationErr(const base::Error& err);

// Fails with ErrLocationTaken (kind) when the location is, lies inside or lies around a folder
// of any library other than exceptLibrary once symbolic links are resolved. Reads the file system.
base::Result<void> checkLocationFree(db::Conn& conn, std::string_view location, int64_t exceptLibrary);

// The library's folders, in the order they were added.
base::Result<std::vector<std::string>> libraryLocations(const base::Context& ctx, db::Pool& pool, int64_t libraryID);

// The paths at or below a folder, as bounds of a case-sensitive range on whole folder names:
// path = folder OR (path >= lower AND path < upper). "/m/Film" gives lower "/m/Film/" and
// upper "/m/Film0" ('0' follows '/'), so "/m/Films" and "/m/film" stay out.
struct FolderRange {
  std::string folder;
  std::string lower;
  std::string upper;
};
FolderRange folderRange(std::string_view folder);

// The SQL condition of a FolderRange on a path column, binding folder, lower and upper in order.
inline constexpr std::string_view kUnderFolderSQL = "(p.path = ? OR (p.path >= ? AND p.path < ?))";

}  // namespace orvo::store
