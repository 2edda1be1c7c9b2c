// Slash-separated path rules of the catalogue: lexical cleaning, joining and relations, and the
// one resolution of symbolic links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::base {

// Shortest equivalent path by purely lexical processing: repeated "/" collapse, "." parts go,
// "dir/.." pairs go, ".." at the root of an absolute path goes, no trailing "/" (but "/"), and
// the empty path becomes ".".
std::string CleanPath(std::string_view p);

// Joins the parts with "/" and cleans the result; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// True when child is base itself or lies below it, compared on whole names after cleaning:
// "/m/Film" holds "/m/Film/a.mkv" but not "/m/Films" nor "/m/film".
bool PathWithin(std::string_view base, std::string_view child);

// The path of target relative to base, lexically (like Go's filepath.Rel); nullopt when it
// cannot be expressed (one absolute and the other relative, or base needs to climb out of "..").
std::optional<std::string> RelPath(std::string_view base, std::string_view target);

// The last element of p (like Go's filepath.Base): trailing "/" ignored, "" gives ".", and a
// path of only slashes gives "/".
std::string_view PathBase(std::string_view p);

// All but the last element of p, cleaned (like Go's filepath.Dir): "a" gives ".", "/a" gives "/".
std::string PathDir(std::string_view p);

// The extension of p's last element: the text from its last "." (like Go's filepath.Ext);
// empty when that element has no ".".
std::string_view PathExt(std::string_view p);

// The path with its symbolic links resolved through the nearest existing ancestor: cleaned; an
// existing path resolves whole (like Go's filepath.EvalSymlinks), a missing one resolves its
// folder the same way and keeps its last element, so a folder not created yet is compared at
// its real location. The root resolves to itself. Reads the file system.
std::string ResolvePath(std::string_view p);

}  // namespace orvo::base
