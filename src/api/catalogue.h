// Pieces of the catalogue read routes that other routes share: the canonical GUID test, the
// allowed-library test, library visibility and the library a path names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "listener/http.h"
#include "problem/problem.h"
#include "store/item_rows.h"
#include "store/library.h"

namespace orvo::store {
class CatalogueReads;
}

namespace orvo::api {

class Answers;

// "orvo://" + movie|show|season|episode + "/" + tmdb|tvdb + "-" + 1 to 12 ASCII digits, exactly.
bool isCanonicalGUID(std::string_view guid);

// 404 "No such library": a bad id, a missing library, or one the principal may not see.
problem::Problem noSuchLibrary();

// The library of the path ("libraryID"); answers 404 (or 500) itself and then gives nothing.
std::optional<store::Library> libraryOfPath(listener::Request& r, listener::ResponseWriter& w,
                                            store::CatalogueReads& reads, const Answers& answers);

// Whether the allowed libraries (absent = all) hold the library.
bool allowsLibrary(const store::AllowedLibs& allowed, int64_t libraryID);

// What a list of libraries shows: "home" leaves out excludeHome and excludeHomeSearch
// libraries, "search" only excludeHomeSearch ones.
enum class Purpose { Home, Search };

// The libraries of all that the purpose shows to a principal with these allowed libraries.
std::vector<store::Library> visibleLibraries(const std::vector<store::Library>& all, const store::AllowedLibs& allowed,
                                             Purpose purpose);
// The scope of a store read for the purpose: the allowed libraries unchanged when no library is
// excluded, else the explicit (possibly empty) list of the visible ones.
store::AllowedLibs visibleLibraryIDs(const std::vector<store::Library>& all, const store::AllowedLibs& allowed,
                                     Purpose purpose);

}  // namespace orvo::api
