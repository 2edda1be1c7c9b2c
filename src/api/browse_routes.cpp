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
#include "api/shuffle_ahead.h"
#include "auth/principal.h"
#include "config/config.h"
#include "store/browse_filter.h"
#include "store/catalogue_reads.h"
#include "store/derived_cache.h"
#include "store/facets.h"
#include "store/item_rows.h"

namespace orvo::api {

namespace {

// What names a random page without a seed exactly: the principal, whose state the items carry,
// the browse condition with its values, and the page's place.
std::string shuffleKey(const store::Library& library, const auth::Principal& p, const BrowseQuery& q) {
  auto where = store::browseWhere(library.ID, p.Allowed, &q.filter, p.UserID);
  where.values.emplace_back(q.offset);
  where.values.emplace_back(q.limit);
  where.values.emplace_back(p.UserID);
  return store::StatementKey(where.text, where.values);
}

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
  // A random order without a seed is the next page read ahead for the query, when there is one.
  const bool ahead = q->seedFromClock && q->limit > 0;
  const std::string key = ahead ? shuffleKey(*lib, *p, *q) : std::string();
  std::vector<store::ItemRow> page;
  std::optional<ShuffleAhead::Page> ready;
  if (ahead) ready = shuffles_->Take(r.ctx, key);
  if (ready) {
    q->order.Seed = ready->seed;
    q->seed = ready->seed;
    page = std::move(ready->items);
  } else if (q->limit > 0) {
    auto read =
        reads_.ListLibraryItems(r.ctx, p->UserID, lib->ID, p->Allowed, &q->filter, q->order, q->offset, q->limit);
    if (!read) return answers_.Internal(w, r, read.error());
    page = std::move(*read);
  }
  // The next pages are asked for before the answer goes out: a client's next request, sent once
  // it has this answer, then finds them read or being read.
  if (ahead)
    shuffles_->ReadAhead(
        key, [&reads = reads_, user = p->UserID, library = lib->ID, allowed = p->Allowed, filter = q->filter,
              order = q->order, offset = q->offset, limit = q->limit](const base::Context& ctx, uint32_t seed) {
          store::ItemOrder seeded = order;
          seeded.Seed = seed;
          return reads.ListLibraryItems(ctx, user, library, allowed, &filter, seeded, offset, limit);
        });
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
