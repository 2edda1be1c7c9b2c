// The library browse routes: a page of top-level items under filters and an order, item counts
// per first letter, and the facet values of a library.
#include "api/catalogue_routes.h"

#include <boost/json/array.hpp>

#include "api/answers.h"
#include "api/browse_query.h"
#include "api/catalogue.h"
#include "api/item_json.h"
#include "api/reply.h"
#include "api/router.h"
#include "auth/principal.h"
#include "config/config.h"
#include "store/catalogue_reads.h"
#include "store/facets.h"

namespace orvo::api {

namespace {

boost::json::array facetValues(const std::vector<store::FacetValue>& values) {
  boost::json::array out;
  for (const auto& v : values) {
    JSONMap m;
    m["value"] = v.Value;
    m["count"] = v.Count;
    out.push_back(SortedObject(std::move(m)));
  }
  return out;
}

}  // namespace

std::optional<store::Library> CatalogueRoutes::libraryForBrowse(listener::Request& r, listener::ResponseWriter& w,
                                                                const auth::Principal& p) const {
  // Outside the allowed list answers like a missing library, before any store read.
  if (auto id = parseID(PathParam(r, "libraryID")); id && !allowsLibrary(p.Allowed, *id)) {
    writeProblem(w, noSuchLibrary());
    return std::nullopt;
  }
  return libraryOfPath(r, w, reads_, answers_);
}

void CatalogueRoutes::HandleLibraryItems(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto lib = libraryForBrowse(r, w, *p);
  if (!lib) return;
  auto q = parseBrowseQuery(r, *lib);
  if (!q) return writeProblem(w, q.error());
  auto total = reads_.CountLibraryItems(r.ctx, lib->ID, p->Allowed, p->UserID, &q->filter);
  if (!total) return answers_.Internal(w, r, total.error());
  std::vector<store::ItemRow> page;
  if (q->limit > 0) {
    auto read =
        reads_.ListLibraryItems(r.ctx, p->UserID, lib->ID, p->Allowed, &q->filter, q->order, q->offset, q->limit);
    if (!read) return answers_.Internal(w, r, read.error());
    page = std::move(*read);
  }
  writeItemListReply(w, artwork(), page, ListMeta{q->offset, q->limit, *total, q->seed});
}

void CatalogueRoutes::HandleLibraryItemLetters(listener::Request& r, listener::ResponseWriter& w,
                                               const Caller& caller) {
  const auto& p = caller.principal;
  auto lib = libraryForBrowse(r, w, *p);
  if (!lib) return;
  // The whole query is checked, although only the filter counts.
  auto q = parseBrowseQuery(r, *lib);
  if (!q) return writeProblem(w, q.error());
  auto buckets = reads_.LetterBuckets(r.ctx, lib->ID, p->Allowed, p->UserID, &q->filter);
  if (!buckets) return answers_.Internal(w, r, buckets.error());
  boost::json::array out;
  for (const auto& b : *buckets) {
    JSONMap m;
    m["key"] = b.Key;
    m["count"] = b.Count;
    out.push_back(SortedObject(std::move(m)));
  }
  boost::json::object reply;
  reply["buckets"] = std::move(out);
  writeJSON(w, 200, reply);
}

void CatalogueRoutes::HandleLibraryFacets(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto lib = libraryForBrowse(r, w, *p);
  if (!lib) return;
  auto f = reads_.LibraryFacets(r.ctx, lib->ID, lib->Type, p->Allowed, p->UserID);
  if (!f) return answers_.Internal(w, r, f.error());
  boost::json::array years;
  for (const auto& y : f->Years) {
    JSONMap m;
    m["value"] = y.Value;
    m["count"] = y.Count;
    years.push_back(SortedObject(std::move(m)));
  }
  JSONMap m;
  m["genres"] = facetValues(f->Genres);
  m["years"] = std::move(years);
  m["contentRatings"] = facetValues(f->ContentRatings);
  m["resolutions"] = facetValues(f->Resolutions);
  m["videoRanges"] = facetValues(f->VideoRanges);
  m["audioLanguages"] = facetValues(f->AudioLanguages);
  m["subtitleLanguages"] = facetValues(f->SubtitleLanguages);
  m["studios"] = facetValues(f->Studios);
  m["unmatched"] = f->Unmatched;
  m["unplayed"] = f->Unplayed;
  writeJSON(w, 200, SortedObject(std::move(m)));
}

}  // namespace orvo::api
