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
// principal's few state rows carry a value: those are counted and ordered apart, and the rest
// follow the title index, each statement stopping after its share of the page. The valued
// items join the state rows inner, so that the planner can start from the principal's rows.
base::Result<std::vector<ItemRow>> CatalogueReads::splitPage(const base::Context& ctx, std::string_view principalID,
                                                             const std::string& where, const db::Values& values,
                                                             const SplitOrder& order, int64_t offset, int64_t limit) {
  auto ids = [&](const std::string& sql, int64_t lim, int64_t off, std::vector<int64_t>& out) -> base::Result<void> {
    auto st = DB().Query(ctx, sql + " LIMIT ? OFFSET ?");
    if (!st) return base::Fail(st.error());
    db::Values all = values;
    all.emplace_back(lim);
    all.emplace_back(off);
    st->BindAll(all);
    return st->Each([&](const db::Row& row) { out.push_back(row.Int64(0)); });
  };
  const std::string valuedSQL = pageIDsSQL("JOIN", where) + order.valued;
  auto counted = DB().Query(ctx, "SELECT COUNT(*) FROM (" + valuedSQL + ")");
  if (!counted) return base::Fail(counted.error());
  counted->BindAll(values);
  int64_t valued = 0;
  if (auto r = counted->One([&](const db::Row& row) { valued = row.Int64(0); }); !r) return base::Fail(r.error());
  // SQL's rules: a negative offset is none, a negative limit is no limit.
  const int64_t first = std::max<int64_t>(offset, 0);
  std::vector<int64_t> page;
  if (first < valued && limit != 0)
    if (auto r = ids(valuedSQL + " ORDER BY " + order.valuedOrder, limit, first, page); !r)
      return base::Fail(r.error());
  const int64_t left = limit < 0 ? -1 : limit - static_cast<int64_t>(page.size());
  if (left != 0)
    if (auto r = ids(pageIDsSQL("LEFT JOIN", where) + order.rest + " ORDER BY " + order.restOrder, left,
                     std::max<int64_t>(first - valued, 0), page);
        !r)
      return base::Fail(r.error());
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
