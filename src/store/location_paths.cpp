/*
 * Keeps libraries from sharing folders and turns a folder into bounds for path queries.
 * checkLocationFree resolves the new location once, then passes each location of the other
 * libraries to overlapErr and fails on the first clash. That comparison starts with plain text
 * equality, so locations should go through cleanLocation first.
 */
#include "store/location_paths.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "store/library.h"

namespace orvo::store {

base::Result<std::string> cleanLocation(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return base::Fail("location " + base::Quote(path) + ": not an absolute path");
  }
  return base::CleanPath(path);
}

std::optional<base::Error> overlapErr(std::string_view location, std::string_view resolvedLocation,
                                      std::string_view existingPath, int64_t libraryID) {
  if (location == existingPath) return std::nullopt;
  // A link to another library's folder (or into it) would scan the same files twice.
  std::string existing = base::ResolvePath(existingPath);
  const char* how = nullptr;
  // With "/m" taken, a new "/m/Film" is "inside"; with "/m/Film" taken, a new "/m" is "around".
  if (existing == resolvedLocation) how = "the same folder as";
  else if (base::PathWithin(existing, resolvedLocation)) how = "inside";
  else if (base::PathWithin(resolvedLocation, existing)) how = "around";
  if (!how) return std::nullopt;
  return base::Error(fmt::format("{} {}, a location of library {}", how, base::Quote(existingPath), libraryID),
                     &ErrLocationTaken);
}

FolderRange folderRange(std::string_view folder) {
  FolderRange r;
  r.folder = base::CleanPath(folder);
  // The root already ends in a slash; adding another would give "//", which no cleaned path starts
  // with.
  r.lower = r.folder == "/" ? "/" : r.folder + "/";
  r.upper = r.lower;
  r.upper.back() = '0';  // the byte after '/': every path below the folder sorts before it
  return r;
}

base::Error locationErr(const base::Error& err) {
  // The constraint is recognised by SQLite's message text, so renaming the table or column means
  // changing this string too.
  if (err.Message().find("UNIQUE constraint failed: library_locations.path") != std::string::npos) {
    return base::Error::Of(ErrLocationTaken);
  }
  return err;
}

base::Result<void> checkLocationFree(db::Conn& conn, std::string_view location, int64_t exceptLibrary) {
  auto st =
      conn.Query("SELECT library_id, path FROM library_locations WHERE library_id <> ? ORDER BY id", exceptLibrary);
  if (!st) return base::Fail(st.error());
  std::string resolved = base::ResolvePath(location);
  std::optional<base::Error> clash;
  auto done = st->Each([&](const db::Row& r) {
    // Rows come in id order and only the first clash is kept.
    if (!clash) clash = overlapErr(location, resolved, r.Text(1), r.Int64(0));
  });
  if (!done) return base::Fail(done.error());
  if (clash) return base::Fail(*clash);
  return {};
}

}  // namespace orvo::store
