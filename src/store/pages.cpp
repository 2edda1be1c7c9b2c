// Library pages, children and lookups by canonical GUID.
#include <algorithm>
#include <functional>
#include <memory>

#include "store/browse_caches.h"
#include "store/browse_filter.h"
#include "store/catalogue_reads.h"
#include "store/item_query.h"
#include "store/item_rows.h"
#include "store/order_prefix.h"

namespace orvo::store {

namespace {

// Pages from this offset on are slices of a kept prefix of their order (keptPrefixIDs).
constexpr int64_t kKeptPrefixFrom = 1000;

// Whether an order reads the principal's state: its runs come from the principal's rows.
bool orderReadsUserState(const ItemOrder& order) {
  return order.Key == "played" || order.Key == "playCount" || order.Key == "userRating";
}

// The ids of items that hold the GUID as their own or as their match's canonical GUID
// (the GUID is bound twice).
constexpr std::string_view guidHoldersSQL =
    "(SELECT id FROM items WHERE guid = ? UNION SELECT item_id FROM item_metadata_state WHERE provider_guid = ?)";

// The ids of a library page under the condition where, with the principal's row of the table
// (of item state, or of a show's kept state) joined as st (one mark before where's: the
// principal id).
std::string pageIDsSQL(const std::string& where, std::string_view table = "user_item_state",
                       std::string_view itemColumn = "item_id") {
  return "SELECT i.id FROM items i LEFT JOIN " + std::string(table) + " st ON st." + std::string(itemColumn) +
         " = i.id AND st.principal_id = ? WHERE" + where;
}

// The numbers at positions [first, end) of the ids' shuffle, each id's key above its index:
// the ids come in ascending order, so these numbers order as (key, id) does, and each compares
// as one word.
std::vector<uint64_t> shuffleSlice(const std::vector<int64_t>& ids, uint32_t seed, std::size_t first, std::size_t end) {
  const std::size_t n = ids.size();
  auto keyed = [&](std::size_t i) { return uint64_t{shuffleKey(ids[i], seed)} << 32 | i; };
  std::vector<uint64_t> out;
  if (first == end) return out;
  if (end * 8 <= n) {
    // A few of many: the smallest so far in a heap, which most numbers leave after one comparison
    // with its largest; no array of every key.
    out.reserve(end);
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t k = keyed(i);
      if (out.size() < end) {
        out.push_back(k);
        std::push_heap(out.begin(), out.end());
      } else if (k < out.front()) {
        std::pop_heap(out.begin(), out.end());
        out.back() = k;
        std::push_heap(out.begin(), out.end());
      }
    }
    std::sort_heap(out.begin(), out.end());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
    return out;
  }
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = keyed(i);
  const auto from = out.begin() + static_cast<std::ptrdiff_t>(first);
  const auto to = out.begin() + static_cast<std::ptrdiff_t>(end);
  std::nth_element(out.begin(), from, out.end());
  std::partial_sort(from, to, out.end());
  out.erase(to, out.end());
  out.erase(out.begin(), from);
  return out;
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
  auto ids = LibraryPageIDs(ctx, principalID, libraryID, allowed, filter, order, offset, limit);
  if (!ids) return base::Fail(ids.error());
  return readItemsInOrder(ctx, Items(), principalID, *ids);
}

base::Result<std::vector<int64_t>> CatalogueReads::LibraryPageIDs(const base::Context& ctx,
                                                                  std::string_view principalID, int64_t libraryID,
                                                                  const AllowedLibs& allowed, const ItemFilter* filter,
                                                                  const ItemOrder& order, int64_t offset,
                                                                  int64_t limit) {
  auto where = browseWhere(libraryID, allowed, filter, principalID);
  const std::string from = pageIDsSQL(where.text);
  db::Values values{std::string(principalID)};
  appendValues(values, where.values);
  if (order.Key == "random")
    return shuffledIDs(ctx, from, values, filterReadsUserState(filter), order.Seed, offset, limit);
  const std::string_view libraryType = filter ? std::string_view(filter->LibraryType) : std::string_view();
  auto orderBy = orderSQL(order, libraryType, principalID);
  db::Values orderValues = values;
  appendValues(orderValues, orderBy.values);
  const std::string ordered = from + " ORDER BY " + orderBy.text;
  const auto split = splitOrder(order, libraryType);
  // The ids of the order from an offset on, at most a limit of them (negative: no limit).
  auto idsFrom = [&](int64_t skip, int64_t count) -> base::Result<std::vector<int64_t>> {
    if (split) return splitIDs(ctx, where.text, values, *split, skip, count);
    db::Values bounded = orderValues;
    bounded.emplace_back(count);
    bounded.emplace_back(skip);
    auto st = DB().Query(ctx, ordered + " LIMIT ? OFFSET ?");
    if (!st) return base::Fail(st.error());
    st->BindAll(bounded);
    std::vector<int64_t> ids;
    if (auto r = st->Each([&](const db::Row& row) { ids.push_back(row.Int64(0)); }); !r) return base::Fail(r.error());
    return ids;
  };
  if (offset < kKeptPrefixFrom) return idsFrom(offset, limit);
  // The plain statement names the order, also where the ids come in runs.
  PrefixOrder kept{std::string(principalID),
                   from,
                   values,
                   orderBy.text,
                   orderBy.values,
                   filterReadsUserState(filter) || orderReadsUserState(order)};
  return keptPrefixIDs(ctx, StatementKey(ordered, orderValues), kept, offset, limit, idsFrom);
}

// A page this deep walked its order from the start, item by item, and the next page walked it
// again. The ids up to twice the page's end are kept, so the pages after it down to that depth
// are slices of them, and a deeper page reads twice as far again: the first deep page costs at
// most twice its walk. A write moves the kept ids along the logs of changed items (a player's
// progress reports, a scan), which costs a few comparisons per item it names, instead of a walk
// of the order from its start.
base::Result<std::vector<int64_t>> CatalogueReads::keptPrefixIDs(const base::Context& ctx, const std::string& key,
                                                                 const PrefixOrder& order, int64_t offset,
                                                                 int64_t limit, const PrefixReader& read) {
  // A page with no limit (or one past any library) reads the whole order.
  constexpr int64_t kWhole = int64_t{1} << 40;
  const int64_t end = limit < 0 || limit >= kWhole ? -1 : offset + limit;
  auto covers = [&](const OrderPrefix& p) {
    return p.whole || (end >= 0 && static_cast<int64_t>(p.ids.size()) >= end);
  };
  const uint64_t generation = DB().WriteGeneration();
  std::shared_ptr<const OrderPrefix> prefix;
  if (auto kept = caches_->orderPrefixes.Latest(key); kept && covers(*kept->second)) {
    prefix = std::move(kept->second);
    if (kept->first != generation) {
      // Written since: followed in one snapshot, taken after the generation, so what it holds
      // is at least that generation's state.
      auto tx = DB().begin(ctx);
      if (!tx) return base::Fail(tx.error());
      auto followed = followOrderPrefix(*tx, *prefix, order);
      if (!followed) return base::Fail(followed.error());
      prefix.reset();
      if (*followed) {
        prefix = std::make_shared<const OrderPrefix>(std::move(**followed));
        caches_->orderPrefixes.Put(key, generation, generation, prefix);
      }
    }
  }
  if (!prefix || !covers(*prefix)) {
    // The logs' positions first: a write that lands during the reads is followed later.
    OrderLogPositions at;
    {
      auto conn = DB().Conn(ctx);
      if (!conn) return base::Fail(conn.error());
      auto positions = orderLogPositions(*conn);
      if (!positions) return base::Fail(positions.error());
      at = *positions;
    }
    const int64_t reach = end < 0 ? -1 : 2 * end;
    auto ids = read(0, reach);
    if (!ids) return base::Fail(ids.error());
    auto fresh = std::make_shared<OrderPrefix>();
    fresh->whole = reach < 0 || static_cast<int64_t>(ids->size()) < reach;
    fresh->ids = std::move(*ids);
    fresh->browseSeq = at.browseSeq;
    fresh->orderSeq = at.orderSeq;
    caches_->orderPrefixes.Put(key, generation, DB().WriteGeneration(), fresh);
    prefix = std::move(fresh);
  }
  const auto& ids = prefix->ids;
  const auto first = std::min<std::size_t>(ids.size(), static_cast<std::size_t>(offset));
  const auto last = end < 0 ? ids.size() : std::min<std::size_t>(ids.size(), static_cast<std::size_t>(end));
  return std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(first),
                              ids.begin() + static_cast<std::ptrdiff_t>(std::max(first, last)));
}

// The shuffle's keys come from the ids alone, so the ids a statement matches are read once per
// catalogue state and each page is ordered here: a key computed in SQL for every item of the
// library, then sorted there, cost a whole-library pass on every page. Only the page's share of
// the shuffle is put in order (a selection, linear in the library): most seeds are asked for
// once, so sorting and keeping a seed's whole shuffle cost more time and memory than it saved.
base::Result<std::vector<int64_t>> CatalogueReads::shuffledIDs(const base::Context& ctx, const std::string& idSQL,
                                                               const db::Values& values, bool userState, uint32_t seed,
                                                               int64_t offset, int64_t limit) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto ids = keptIDs(ctx, DB(), caches_->matchingIDs, idSQL, values, userState, true);
  if (!ids) return base::Fail(ids.error());
  // SQL's rules: a negative offset is none, a negative limit is no limit.
  const auto& matching = **ids;
  const std::size_t n = matching.size();
  const std::size_t first = std::min<std::size_t>(n, static_cast<std::size_t>(std::max<int64_t>(offset, 0)));
  const std::size_t end = limit < 0 ? n : first + std::min<std::size_t>(n - first, static_cast<std::size_t>(limit));
  std::vector<int64_t> page;
  page.reserve(end - first);
  for (uint64_t k : shuffleSlice(matching, seed, first, end)) page.push_back(matching[k & 0xffffffffu]);
  return page;
}

// Sorted whole, such an order sorted every item of the library for each page, though only the
// principal's few state rows carry a value: the runs of valued items are read from the
// principal's state rows in the order of their index, the rest follows the title index, and
// each statement stops after its share of the page. A run is counted only when the page starts
// past its end, so a first page counts nothing.
base::Result<std::vector<int64_t>> CatalogueReads::splitIDs(const base::Context& ctx, const std::string& where,
                                                            const db::Values& values, const SplitOrder& split,
                                                            int64_t offset, int64_t limit) {
  // The principal's rows first, or the items (CROSS JOIN keeps the first outer), the principal's
  // mark first either way.
  const std::string table(split.table), itemColumn(split.itemColumn);
  auto runSQL = [&](const OrderRun& run) {
    if (!run.stateRows) return pageIDsSQL(where, table, itemColumn) + run.condition;
    if (split.itemsFirst)
      return "SELECT i.id FROM items i CROSS JOIN " + table + " st ON st." + itemColumn +
             " = i.id AND st.principal_id = ? WHERE" + where + run.condition;
    return "SELECT i.id FROM " + table + " st CROSS JOIN items i ON i.id = st." + itemColumn +
           " WHERE st.principal_id = ? AND" + where + run.condition;
  };
  const auto& order = split.runs;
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
  return page;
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
      readItems(ctx, Items(),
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
  return readItems(ctx, Items(),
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
  return readItems(ctx, Items(),
                   itemsFromSQL() +
                       " WHERE i.deleted_at IS NULL AND i.metadata_type = 'episode' AND par.idx = ? AND i.idx = ?"
                       " AND gp.id IN " +
                       std::string(guidHoldersSQL) + slice.text + " ORDER BY i.library_id, i.id",
                   values);
}

}  // namespace orvo::store
