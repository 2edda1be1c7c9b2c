// Libraries: creation with their folders, and the reads every subsystem uses.
#include <fmt/format.h>

#include "base/text.h"
#include "store/browse_caches.h"
#include "store/catalogue_reads.h"
#include "store/catalogue_writes.h"
#include "store/library.h"
#include "store/location_paths.h"

namespace orvo::store {

namespace {

// libraryFromRow reads these columns by position, so a change of their order must be made in both.
// Callers append their own WHERE or ORDER BY.
constexpr std::string_view kLibrarySelect =
    "SELECT l.id, l.type, l.title, l.language, l.provider_chain, l.settings FROM libraries l";

// Counting walks the whole library (milliseconds at 100,000 items), so the counts are kept
// until the next committed write that can change them.
constexpr std::string_view kLibraryCounts =
    "SELECT (SELECT COUNT(*) FROM items i WHERE i.library_id = ?1 AND i.deleted_at IS NULL AND i.parent_id IS NULL),"
    " (SELECT COUNT(*) FROM items i WHERE i.library_id = ?1 AND i.deleted_at IS NULL AND i.parent_id IS NULL"
    "   AND NOT EXISTS (SELECT 1 FROM item_metadata_state m WHERE m.item_id = i.id))";

// Leaves Locations empty and both counts at 0; the readers below fill them with separate queries.
Library libraryFromRow(const db::Row& r) {
  Library l;
  l.ID = r.Int64(0);
  l.Type = r.Text(1);
  l.Title = r.Text(2);
  l.Language = r.Text(3);
  l.ProviderChain = parseChain(r.Text(4));
  l.Settings = parseSettings(r.Text(5));
  return l;
}

// The library's counts of live top-level items and of the unmatched ones among them, as of
// generation: the browse log's position read before the library row.
base::Result<void> addCounts(const base::Context& ctx, db::Pool& pool, BrowseCaches& caches, uint64_t generation,
                             Library& l) {
  // Looks in three places, cheapest first: the kept counts, then the facet tallies, then the
  // counting query.
  const std::string key = std::to_string(l.ID);
  auto counts = caches.libraryCounts.Get(key, generation);
  if (!counts) {
    // A library whose facets were counted has both counts among them.
    auto counted = caches.facetTallies.Counts(ctx, pool, l.ID, l.Type);
    // The outer result carries a failed read, the inner one whether there were tallies at all;
    // only the latter falls through to the query.
    if (!counted) return base::Fail(counted.error());
    if (*counted) {
      counts = **counted;
    } else {
      // The id is bound once, as both subqueries use ?1. With 40 live top-level items, 3 of them
      // without a match state row, the row reads 40 and 3.
      auto st = pool.Query(ctx, kLibraryCounts, l.ID);
      if (!st) return base::Fail(st.error());
      auto found = st->One([&](const db::Row& r) { counts = LibraryCounts{r.Int64(0), r.Int64(1)}; });
      if (!found) return base::Fail(found.error());
      // Still empty if the callback never ran, and the dereferences below need a value.
      if (!counts) counts = LibraryCounts{};
    }
    // The generation is taken a second time after counting, and Put gets both, so that a write
    // committed meanwhile can be noticed. If it can't be read, the counts are only not kept; the
    // call still succeeds.
    if (auto after = browseGeneration(ctx, pool)) caches.libraryCounts.Put(key, generation, *after, *counts);
  }
  l.ItemCount = counts->items;
  l.UnmatchedCount = counts->unmatched;
  return {};
}

}  // namespace

// Ordering by id gives the folders in the order they were added. An id without folders gives an
// empty list, not an error.
base::Result<std::vector<std::string>> libraryLocations(const base::Context& ctx, db::Pool& pool, int64_t libraryID) {
  auto st = pool.Query(ctx, "SELECT path FROM library_locations WHERE library_id = ? ORDER BY id", libraryID);
  if (!st) return base::Fail(st.error());
  std::vector<std::string> out;
  auto done = st->Each([&](const db::Row& r) { out.push_back(r.Text(0)); });
  if (!done) return base::Fail(done.error());
  return out;
}

// Cleans every folder before the transaction begins, so a path that is refused costs no write
// lock. The library and its folders are then committed together: any failure returns before
// Commit.
base::Result<Library> CatalogueWrites::CreateLibrary(const base::Context& ctx, const CreateLibraryParams& p) {
  Library out;
  out.Type = p.Type;
  out.Title = p.Title;
  out.Language = p.Language.empty() ? "en-US" : p.Language;
  out.ProviderChain = p.ProviderChain;
  // Normalised here too, so that the returned library shows the same settings as the stored row.
  out.Settings = p.Settings.Normalize();
  for (const auto& loc : p.Locations) {
    auto clean = cleanLocation(loc);
    if (!clean) return base::Fail(clean.error());
    out.Locations.push_back(std::move(*clean));
  }

  // Immediate: the overlap check reads the other libraries' folders before the inserts.
  auto tx = BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  int64_t t = now();
  // Goes first because each folder row carries the new library's id. One time value serves both
  // columns, so a new library has equal creation and update times.
  auto id = tx->Insert(
      "INSERT INTO libraries(type, title, provider_chain, language, settings, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      out.Type, out.Title, encodeChain(out.ProviderChain), out.Language, encodeSettings(out.Settings), t, t);
  if (!id) return base::Fail(id.error());
  out.ID = *id;
  for (const auto& loc : out.Locations) {
    // Names the folder in the error, since one call may bring several.
    auto wrapLoc = [&](const base::Error& e) { return e.Wrap("location " + base::Quote(loc)); };
    if (auto ok = checkLocationFree(*tx, loc, out.ID); !ok) return base::Fail(wrapLoc(ok.error()));
    auto ins = tx->Insert("INSERT INTO library_locations(library_id, path) VALUES (?, ?)", out.ID, loc);
    if (!ins) return base::Fail(wrapLoc(locationErr(ins.error())));
  }
  if (auto c = tx->Commit(); !c) return base::Fail(c.error());
  return out;
}

base::Result<std::vector<Library>> CatalogueReads::Libraries(const base::Context& ctx) { return libraries(ctx, true); }

base::Result<std::vector<Library>> CatalogueReads::LibraryFolders(const base::Context& ctx) {
  // Skips the generation and the counting, so ItemCount and UnmatchedCount stay 0 in these rows
  // whatever the libraries hold.
  return libraries(ctx, false);
}

base::Result<std::vector<Library>> CatalogueReads::libraries(const base::Context& ctx, bool withCounts) {
  uint64_t generation = 0;
  if (withCounts) {
    // Taken once, before the rows are read, and used for all libraries of the call. Taken later,
    // it could stamp counts with a state newer than the rows beside them.
    auto g = browseGeneration(ctx, DB());
    if (!g) return base::Fail(g.error());
    generation = *g;
  }
  std::vector<Library> out;
  {
    // The inner block ends this statement before the loop below runs further queries on the pool.
    auto st = DB().Query(ctx, std::string(kLibrarySelect) + " ORDER BY l.id");
    if (!st) return base::Fail(st.error());
    auto done = st->Each([&](const db::Row& r) { out.push_back(libraryFromRow(r)); });
    if (!done) return base::Fail(done.error());
  }
  for (auto& l : out) {
    if (withCounts)
      if (auto r = addCounts(ctx, DB(), *caches_, generation, l); !r) return base::Fail(r.error());
    auto locs = libraryLocations(ctx, DB(), l.ID);
    if (!locs) return base::Fail(locs.error());
    l.Locations = std::move(*locs);
  }
  return out;
}

// Always includes the counts, unlike LibraryFolders, and so needs the generation before the row is
// read, as in libraries.
base::Result<std::optional<Library>> CatalogueReads::LibraryByID(const base::Context& ctx, int64_t libraryID) {
  auto generation = browseGeneration(ctx, DB());
  if (!generation) return base::Fail(generation.error());
  std::optional<Library> out;
  {
    auto st = DB().Query(ctx, std::string(kLibrarySelect) + " WHERE l.id = ?", libraryID);
    if (!st) return base::Fail(st.error());
    auto found = st->One([&](const db::Row& r) { out = libraryFromRow(r); });
    if (!found) return base::Fail(found.error());
  }
  // An unknown id is a success with an empty optional, and neither counts nor folders are read for
  // it.
  if (!out) return out;
  if (auto r = addCounts(ctx, DB(), *caches_, *generation, *out); !r) return base::Fail(r.error());
  auto locs = libraryLocations(ctx, DB(), libraryID);
  if (!locs) return base::Fail(locs.error());
  out->Locations = std::move(*locs);
  return out;
}

}  // namespace orvo::store
