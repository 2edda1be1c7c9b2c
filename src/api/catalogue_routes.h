// The catalogue read routes of client apps: libraries, item detail, children, next-up, home
// hubs, search, providers, lookup by canonical GUID, the library browse pages and the items'
// artwork.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/artwork.h"
#include "api/caller.h"
#include "base/error.h"
#include "base/log.h"
#include "problem/problem.h"
#include "store/library.h"

namespace orvo::config {
class Config;
}
namespace orvo::prefs {
class Reader;
}
namespace orvo::store {
class CatalogueReads;
}
namespace orvo::auth {
struct Principal;
}

namespace orvo::api {

class Answers;
class ItemLookup;
class ShuffleAhead;

class CatalogueRoutes {
 public:
  // artworkMemo is shared with the other routes that answer items; log is the server's logger.
  CatalogueRoutes(const config::Config& cfg, store::CatalogueReads& reads, const prefs::Reader& prefs,
                  ItemLookup& items, ArtworkMemo& artworkMemo, const Answers& answers, base::Logger log);
  ~CatalogueRoutes();

  void HandleListLibraries(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleItemChildren(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleItemNextUp(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleHomeHubs(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleSearch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleListProviders(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleItemLookup(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleLibraryItems(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleLibraryItemLetters(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleLibraryFacets(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleItemImage(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  // The image route's path check, which answers its 404 before the token check.
  static std::optional<problem::Problem> ItemImagePath(const listener::Request& r);
  // The pages of random orders without a seed read ahead of their requests.
  ShuffleAhead& Shuffles() { return *shuffles_; }

 private:
  // The artwork lookups of one reply.
  Artwork artwork() const;
  // The library of the path as p may browse it; answers 404 (or 500) itself and then gives nothing.
  std::optional<store::Library> libraryForBrowse(listener::Request& r, listener::ResponseWriter& w,
                                                 const auth::Principal& p) const;
  // The path to serve for an artwork file at a width: the cached scaled copy (made on first
  // request), or src itself when the width is not below the image's own.
  base::Result<std::string> resizedImage(int64_t itemID, std::string_view kind, const std::string& src,
                                         int width) const;

  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  const prefs::Reader& prefs_;
  ItemLookup& items_;
  ArtworkMemo& artworkMemo_;
  const Answers& answers_;
  base::Logger log_;
  std::unique_ptr<ShuffleAhead> shuffles_;
};

}  // namespace orvo::api
