// Library pages, children and lookups by canonical GUID.
#include <algorithm>
#include <memory>

#include "store/browse_caches.h"
#include "store/browse_filter.h"
#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"

namespace orvo::store {

namespace {

// The ids of items that hold the GUID as their own or as their match's canonical GUID
// (the GUID is bound twice).
constexpr std::string_view guidHoldersSQL =
    "(SELECT id FROM items WHERE guid = ? UNION SELECT item_id FROM item_metadata_state WHERE provider_guid = ?)";

// The ids of a library page under the condition where, with the principal's state row joined
// as st (one mark before where's: the principal id).
std::string pageIDsSQL(std::string_view join, const std::string& where) {
  return "SELECT i.id FROM items i " + std::string(join) +
         " user_item_state st ON st.item_id = i.id AND st.principal_id = ? WHERE" + where;
}

}  // namespace

base::Result<int64_t> CatalogueReads::CountLibraryItems(const base::Context& ctx, int64_t libraryID,
                                                        const AllowedLibs& allowed, std::string_view principalID,
                                                        const ItemFilter* filter) {
  auto where = browseWhere(libraryID, allowed, filter, principalID);
  const std::string sql = "SELECT COUNT(*) FROM items i WHERE" + where.text;
  // Counting walks every matching item; a browse page asks for its total each time.
  if (ctx.Done()) return base::Fail(ctx.Err());
  const bool userState = filterReadsUserState(filter);
  auto generation = keptGeneration(ctx, DB(), userState);
  if (!generation) return base::Fail(generation.error());
  const std::string key = StatementKey(sql, where.values);
  if (auto kept = caches_->counts.Get(key, *generation)) return *kept;
  // A library whose facets were counted answers a filter on facet values from those counts.
  if (filter && (!allowed || std::find(allowed->begin(), allowed->end(), libraryID) != allowed->end())) {
    auto counted = caches_->facetTallies.Count(ctx, DB(), libraryID, *filter);
    if (!counted) return base::Fail(counted.error());
    if (*counted) {
      if (auto after = keptGeneration(ctx, DB(), userState)) caches_->counts.Put(key, *generation, *after, **counted);
      return **counted;
    }
  }
  auto st = DB().Query(ctx, sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(where.values);
  int64_t n = 0;
  if (auto r = st->One([&](const db::Row& row) { n = row.Int64(0); }); !r) return base::Fail(r.error());
  if (auto after = keptGeneration(ctx, DB(), userState)) caches_->counts.Put(key, *generation, *after, n);
  return n;
}

base::Result<std::vector<ItemRow>> CatalogueReads::ListLibraryItems(const base::Context& ctx,
                                                                    std::string_view principalID, int64_t libraryID,
                                                                    const AllowedLibs& allowed,
                                                                    const ItemFilter* filter, const ItemOrder& order,
                                                                    int64_t offset, int64_t limit) {
  auto where = browseWhere(libraryID, allowed, filter, principalID);
  const std::string from = pageIDsSQL("LEFT JOIN", where.text);
  if (order.Key == "random") {
    db::Values values{std::string(principalID)};
    appendValues(values, where.values);
    return shuffledPage(ctx, principalID, from, values, filterReadsUserState(filter), order.Seed, offset, limit);
  }
  const std::string_view libraryType = filter ? std::string_view(filter->LibraryType) : std::string_view();
  if (auto split = stateSplitOrder(order, libraryType)) {
    db::Values values{std::string(principalID)};
    appendValues(values, where.values);
    return splitPage(ctx, principalID, where.text, values, *split, offset, limit);
  }
  auto orderBy = orderSQL(order, libraryType, principalID);
  db::Values values{std::string(principalID)};
  appendValues(values, where.values);
  appendValues(values, orderBy.values);
  values.emplace_back(limit);
  values.emplace_back(offset);
  return readItemPage(ctx, DB(), principalID, from + " ORDER BY " + orderBy.text + " LIMIT ? OFFSET ?", values);
}

// The shuffle's keys come from the ids alone, so the ids a statement matches are read once per
// catalogue state and each page is ordered here: a key computed in SQL for every item of the
// library, then sorted there, cost a whole-library pass on every page. Only the page's share of
// the shuffle is put in order (a selection, linear in the library): most seeds are asked for
// once, so sorting and keeping a seed's whole shuffle cost more time and memory than it saved.
base::Result<std::vector<ItemRow>> CatalogueReads::shuffledPage(const base::Context& ctx, std::string_view principalID,
                                                                const std::string& idSQL, const db::Values& values,
                                                                bool userState, uint32_t seed, int64_t offset,
                                                                int64_t limit) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto ids = keptIDs(ctx, DB(), caches_->matchingIDs, idSQL, values, userState, true);
  if (!ids) return base::Fail(ids.error());
  // SQL's rules: a negative offset is none, a negative limit is no limit.
  const std::size_t n = (*ids)->size();
  const std::size_t first = std::min<std::size_t>(n, static_cast<std::size_t>(std::max<int64_t>(offset, 0)));
  const std::size_t end = limit < 0 ? n : first + std::min<std::size_t>(n - first, static_cast<std::size_t>(limit));
  // Each id's key above its index: the ids come in ascending order, so these numbers order as
  // (key, id) does, and each compares as one word.
  const auto& matching = **ids;
  std::vector<uint64_t> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = uint64_t{shuffleKey(matching[i], seed)} << 32 | i;
  const auto from = keyed.begin() + static_cast<std::ptrdiff_t>(first);
  const auto to = keyed.begin() + static_cast<std::ptrdiff_t>(end);
  if (from != keyed.end()) std::nth_element(keyed.begin(), from, keyed.end());
  std::partial_sort(from, to, keyed.end());
  std::vector<int64_t> page;
  page.reserve(end - first);
  for (auto it = from; it != to; ++it) page.push_back(matching[*it & 0xffffffffu]);
  return readItemsInOrder(ctx, DB(), principalID, page);
}

// Sorted whole, such an order sorted every item of the library for each page, though only the
// principal's few state rows carry a value: the runs of valued items are read from the
// principal's state rows in the order of their index, the rest follows the title index, and
// each statement stops after its share of the page. A run is counted only when the page starts
// past its end, so a first page counts nothing.
base::Result<std::vector<ItemRow>> CatalogueReads::splitPage(const base::Context& ctx, std::string_view principalID,
                                                             const std::string& where, const db::Values& values,
                                                             const std::vector<OrderRun>& order, int64_t offset,
                                                             int64_t limit) {
  // The principal's state rows first (CROSS JOIN keeps them outer), their mark still first.
  auto runSQL = [&](const OrderRun& run) {
    return run.stateRows ? "SELECT i.id FROM user_item_state st CROSS JOIN items i ON i.id = st.item_id"
                           " WHERE st.principal_id = ? AND" +
                               where + run.condition
                         : pageIDsSQL("LEFT JOIN", where) + run.condition;
  };
  std::vector<int64_t> page;
  // SQL's rules: a negative offset is none, a negative limit is no limit.
  int64_t skip = std::max<int64_t>(offset, 0);
  for (std::size_t k = 0; k < order.size() && limit != 0; ++k) {
    const int64_t want = limit < 0 ? -1 : limit - static_cast<int64_t>(page.size());
    if (want == 0) break;
    const std::string sql = runSQL(order[k]);
    auto st = DB().Query(ctx, sql + " ORDER BY " + order[k].order + " LIMIT ? OFFSET ?");
    if (!st) return base::Fail(st.error());
    db::Values bounded = values;
    bounded.emplace_back(want);
    bounded.emplace_back(skip);
    st->BindAll(bounded);
    const std::size_t before = page.size();
    if (auto r = st->Each([&](const db::Row& row) { page.push_back(row.Int64(0)); }); !r) return base::Fail(r.error());
    const auto got = static_cast<int64_t>(page.size() - before);
    if (got == want || k + 1 == order.size()) break;
    // The run ended within the page: the next starts at its beginning. Otherwise the page
    // starts past this run, by its length fewer items into the next.
    if (got > 0 || skip == 0) {
      skip = 0;
      continue;
    }
    auto counted = DB().Query(ctx, "SELECT COUNT(*) FROM (" + sql + ")");
    if (!counted) return base::Fail(counted.error());
    counted->BindAll(values);
    int64_t length = 0;
    if (auto r = counted->One([&](const db::Row& row) { length = row.Int64(0); }); !r) return base::Fail(r.error());
    skip = std::max<int64_t>(skip - length, 0);
  }
  return readItemsInOrder(ctx, DB(), principalID, page);
}

base::Result<ChildPage> CatalogueReads::ListChildren(const base::Context& ctx, std::string_view principalID,
                                                     int64_t parentID, const AllowedLibs& allowed, bool desc,
                                                     int64_t offset, int64_t limit) {
  auto slice = librarySliceSQL(allowed);
  const std::string where = " WHERE i.parent_id = ? AND i.deleted_at IS NULL" + slice.text;
  db::Values values{parentID};
  appendValues(values, slice.values);

  ChildPage page;
  auto st = DB().Query(ctx, "SELECT COUNT(*) FROM items i" + where);
  if (!st) return base::Fail(st.error());
  st->BindAll(values);
  if (auto r = st->One([&](const db::Row& row) { page.Total = row.Int64(0); }); !r) return base::Fail(r.error());
  if (limit == 0) return page;

  values.insert(values.begin(), std::string(principalID));
  values.emplace_back(limit);
  values.emplace_back(offset);
  auto items =
      readItems(ctx, DB(),
                itemsFromSQL() + where + (desc ? " ORDER BY i.idx DESC, i.id ASC" : " ORDER BY i.idx ASC, i.id ASC") +
                    " LIMIT ? OFFSET ?",
                values);
  if (!items) return base::Fail(items.error());
  page.Items = std::move(*items);
  return page;
}

base::Result<std::vector<ItemRow>> CatalogueReads::ItemsByCanonicalGUID(const base::Context& ctx,
                                                                        std::string_view principalID,
                                                                        std::string_view guid,
                                                                        const AllowedLibs& allowed) {
  auto slice = librarySliceSQL(allowed);
  db::Values values{std::string(principalID), std::string(guid), std::string(guid)};
  appendValues(values, slice.values);
  return readItems(ctx, DB(),
                   itemsFromSQL() + " WHERE i.deleted_at IS NULL AND i.id IN " + std::string(guidHoldersSQL) +
                       slice.text + " ORDER BY i.library_id, i.id",
                   values);
}

base::Result<std::vector<ItemRow>> CatalogueReads::EpisodesByShowGUID(const base::Context& ctx,
                                                                      std::string_view principalID,
                                                                      std::string_view showGUID, int64_t season,
                                                                      int64_t episode, const AllowedLibs& allowed) {
  auto slice = librarySliceSQL(allowed);
  db::Values values{std::string(principalID), season, episode, std::string(showGUID), std::string(showGUID)};
  appendValues(values, slice.values);
  return readItems(ctx, DB(),
                   itemsFromSQL() +
                       " WHERE i.deleted_at IS NULL AND i.metadata_type = 'episode' AND par.idx = ? AND i.idx = ?"
                       " AND gp.id IN " +
                       std::string(guidHoldersSQL) + slice.text + " ORDER BY i.library_id, i.id",
                   values);
}

}  // namespace orvo::store
