// The owner's tools for single titles: delete one media file of an item, queue or cancel a
// metadata refresh of a title, and Fix Match (search the providers, apply the chosen identity).
#pragma once

#include <optional>
#include <utility>

#include "api/caller.h"
#include "api/item_jobs.h"
#include "store/item_rows.h"
#include "store/library.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class CatalogueReads;
class CatalogueWrites;
class MetadataStore;
}  // namespace orvo::store
namespace orvo::prefs {
class Reader;
}
namespace orvo::events {
class Bus;
}
namespace orvo::auth {
struct Principal;
}

namespace orvo::api {

class Answers;
class ArtworkMemo;
class ItemLookup;

class ItemAdminRoutes {
 public:
  // events may be absent.
  ItemAdminRoutes(const config::Config& cfg, store::CatalogueReads& reads, store::CatalogueWrites& writes,
                  store::MetadataStore& metadata, const prefs::Reader& prefs, const ItemLookup& lookup, ItemJobs jobs,
                  events::Bus* events, ArtworkMemo& artworkMemo, const Answers& answers);

  void HandleDeleteItemPart(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleRefreshItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleCancelRefreshItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleItemMatches(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleApplyItemMatch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  // The lookups answer 404 (or 500) themselves and then give nothing.
  // The title a refresh of the path's item works on: a film or show itself, a season's show or
  // an episode's show.
  std::optional<store::ItemRow> refreshRoot(listener::Request& r, listener::ResponseWriter& w,
                                            const auth::Principal& p) const;
  // The film or show of the path with its library.
  std::optional<std::pair<store::ItemRow, store::Library>> fixMatchTarget(listener::Request& r,
                                                                          listener::ResponseWriter& w,
                                                                          const auth::Principal& p) const;
  // The library's effective provider chain has a first entry.
  bool matchingOn(const store::Library& library) const;

  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  store::CatalogueWrites& writes_;
  store::MetadataStore& metadata_;
  const prefs::Reader& prefs_;
  const ItemLookup& lookup_;
  ItemJobs jobs_;
  events::Bus* events_;
  ArtworkMemo& artworkMemo_;
  const Answers& answers_;
};

}  // namespace orvo::api
