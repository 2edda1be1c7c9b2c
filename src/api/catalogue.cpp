/*
 * Decides which libraries a request may touch and tests whether a GUID has the canonical form. Two
 * separate conditions meet here: the principal's allowed libraries, and a library's own Visibility
 * setting weighed against the purpose of the list. visibleLibraries applies both, and
 * visibleLibraryIDs turns its result into the scope of a store read. libraryOfPath applies
 * neither, so a caller that restricts by principal still has to test the library it gets.
 */
#include "api/catalogue.h"

#include <algorithm>
#include <array>

#include "api/answers.h"
#include "api/reply.h"
#include "api/router.h"
#include "store/catalogue_reads.h"

namespace orvo::api {

namespace {

constexpr std::string_view CanonicalPrefix = "orvo://";
constexpr std::array<std::string_view, 4> CanonicalTypes = {"movie", "show", "season", "episode"};
constexpr std::array<std::string_view, 2> CanonicalProviders = {"tmdb", "tvdb"};
constexpr std::size_t MaxCanonicalDigits = 12;

bool excluded(const store::Library& lib, Purpose purpose) {
  const std::string& v = lib.Settings.Visibility;
  return v == "excludeHomeSearch" || (v == "excludeHome" && purpose == Purpose::Home);
}

}  // namespace

bool isCanonicalGUID(std::string_view guid) {
  if (!guid.starts_with(CanonicalPrefix)) return false;
  guid.remove_prefix(CanonicalPrefix.size());
  auto slash = guid.find('/');
  if (slash == std::string_view::npos) return false;
  if (std::find(CanonicalTypes.begin(), CanonicalTypes.end(), guid.substr(0, slash)) == CanonicalTypes.end())
    return false;
  guid.remove_prefix(slash + 1);
  auto dash = guid.find('-');
  if (dash == std::string_view::npos) return false;
  if (std::find(CanonicalProviders.begin(), CanonicalProviders.end(), guid.substr(0, dash)) == CanonicalProviders.end())
    return false;
  std::string_view digits = guid.substr(dash + 1);
  return !digits.empty() && digits.size() <= MaxCanonicalDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

problem::Problem noSuchLibrary() { return problem::New(404, "not_found", "No such library"); }

std::optional<store::Library> libraryOfPath(listener::Request& r, listener::ResponseWriter& w,
                                            store::CatalogueReads& reads, const Answers& answers) {
  auto id = parseID(PathParam(r, "libraryID"));
  if (!id) {
    writeProblem(w, noSuchLibrary());
    return std::nullopt;
  }
  auto lib = reads.LibraryByID(r.ctx, *id);
  if (!lib) {
    answers.Internal(w, r, lib.error());
    return std::nullopt;
  }
  // Falls through on purpose: the empty optional returned below tells the caller that the 404 is
  // already written.
  if (!*lib) writeProblem(w, noSuchLibrary());
  return std::move(*lib);
}

bool allowsLibrary(const store::AllowedLibs& allowed, int64_t libraryID) {
  return !allowed || std::find(allowed->begin(), allowed->end(), libraryID) != allowed->end();
}

std::vector<store::Library> visibleLibraries(const std::vector<store::Library>& all, const store::AllowedLibs& allowed,
                                             Purpose purpose) {
  std::vector<store::Library> out;
  for (const auto& lib : all)
    if (!excluded(lib, purpose) && allowsLibrary(allowed, lib.ID)) out.push_back(lib);
  return out;
}

store::AllowedLibs visibleLibraryIDs(const std::vector<store::Library>& all, const store::AllowedLibs& allowed,
                                     Purpose purpose) {
  // The early return keeps an absent list absent, which means all libraries. Otherwise, with
  // libraries 1, 2 and 3 and 2 excluded, an absent list becomes {1, 3}, and {2} becomes an empty
  // list that allows nothing.
  if (std::none_of(all.begin(), all.end(), [&](const store::Library& l) { return excluded(l, purpose); }))
    return allowed;
  std::vector<int64_t> ids;
  for (const auto& lib : visibleLibraries(all, allowed, purpose)) ids.push_back(lib.ID);
  return ids;
}

}  // namespace orvo::api
