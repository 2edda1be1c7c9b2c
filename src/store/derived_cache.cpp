#include "store/derived_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "store/item_query.h"

namespace orvo::store {

std::string StatementKey(std::string_view sql, const db::Values& values) {
  std::string key(sql);
  for (const auto& v : values) {
    if (std::holds_alternative<std::nullptr_t>(v)) key += "|n";
    else if (const auto* i = std::get_if<int64_t>(&v)) key += fmt::format("|i{}", *i);
    else if (const auto* d = std::get_if<double>(&v)) key += fmt::format("|d{}", *d);
    else {
      const auto& t = std::get<std::string>(v);
      key += fmt::format("|s{}:", t.size()) + t;
    }
  }
  return key;
}

base::Result<uint64_t> browseGeneration(const base::Context& ctx, db::Pool& pool) {
  auto st = pool.Query(ctx, "SELECT max(seq) FROM browse_changes");
  if (!st) return base::Fail(st.error());
  uint64_t seq = 0;
  if (auto r = st->One([&](const db::Row& row) { seq = static_cast<uint64_t>(row.Int64(0)); }); !r)
    return base::Fail(r.error());
  return seq;
}

base::Result<LogBounds> browseLogBounds(db::Tx& tx) {
  // Each bound on its own reads one end of the key; both in one SELECT read the whole log.
  auto st = tx.Query("SELECT (SELECT min(seq) FROM browse_changes), (SELECT max(seq) FROM browse_changes)");
  if (!st) return base::Fail(st.error());
  LogBounds b;
  auto r = st->One([&](const db::Row& row) {
    b.first = row.Int64(0);
    b.last = row.Int64(1);
  });
  if (!r) return base::Fail(r.error());
  return b;
}

base::Result<uint64_t> keptGeneration(const base::Context& ctx, db::Pool& pool, bool userState) {
  if (userState) return pool.WriteGeneration();
  return browseGeneration(ctx, pool);
}

namespace {

// Changed items read again one by one up to this many; more are read afresh with the rest.
constexpr std::size_t kMaxFollowedIDs = 2000;

// The ids of a statement bound to values, appended to out.
base::Result<void> readIDs(db::Conn& conn, const std::string& sql, const db::Values& values,
                           std::vector<int64_t>& out) {
  auto st = conn.Prepare(sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(values);
  return st->Each([&](const db::Row& row) { out.push_back(row.Int64(0)); });
}

// The kept ascending ids brought up to the browse log's position in tx's snapshot, or none when
// the log no longer reaches back to them, names a change of no single item, or names too many.
base::Result<std::optional<std::vector<int64_t>>> followIDs(db::Tx& tx, const std::string& sql,
                                                            const db::Values& values, uint64_t keptAt,
                                                            const std::vector<int64_t>& kept, int64_t first) {
  using Followed = std::optional<std::vector<int64_t>>;
  if (first > static_cast<int64_t>(keptAt) + 1) return Followed{};
  std::vector<int64_t> changed;
  {
    auto st = tx.Query("SELECT DISTINCT item_id FROM browse_changes WHERE seq > ? ORDER BY item_id",
                       static_cast<int64_t>(keptAt));
    if (!st) return base::Fail(st.error());
    if (auto r = st->Each([&](const db::Row& row) { changed.push_back(row.Int64(0)); }); !r)
      return base::Fail(r.error());
  }
  if (changed.size() > kMaxFollowedIDs || (!changed.empty() && changed.front() == 0)) return Followed{};
  std::vector<int64_t> matching;
  if (!changed.empty()) {
    db::Values all = values;
    for (int64_t id : changed) all.emplace_back(id);
    if (auto r = readIDs(tx, sql + " AND i.id IN (" + marks(changed.size()) + ")", all, matching); !r)
      return base::Fail(r.error());
    std::sort(matching.begin(), matching.end());
  }
  // Written through plain iterators into room made first: a library's ids pass through twice,
  // and an inserter would check the vector's room at every one.
  std::vector<int64_t> unchanged(kept.size());
  unchanged.erase(std::set_difference(kept.begin(), kept.end(), changed.begin(), changed.end(), unchanged.begin()),
                  unchanged.end());
  std::vector<int64_t> out(unchanged.size() + matching.size());
  std::merge(unchanged.begin(), unchanged.end(), matching.begin(), matching.end(), out.begin());
  return Followed(std::move(out));
}

// Ascending ids of the catalogue alone: kept ones followed along the browse log, else all read.
base::Result<IDList> followedIDs(const base::Context& ctx, db::Pool& pool, DerivedCache<IDList>& cache,
                                 const std::string& key, const std::string& sql, const db::Values& values) {
  auto tx = pool.begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto bounds = browseLogBounds(*tx);
  if (!bounds) return base::Fail(bounds.error());
  const auto [first, last] = *bounds;
  const auto at = static_cast<uint64_t>(last);
  auto kept = cache.Latest(key);
  if (kept && kept->first == at) return std::move(kept->second);
  std::optional<std::vector<int64_t>> ids;
  if (kept && kept->first < at) {
    auto followed = followIDs(*tx, sql, values, kept->first, *kept->second, first);
    if (!followed) return base::Fail(followed.error());
    ids = std::move(*followed);
  }
  if (!ids) {
    ids.emplace();
    if (auto r = readIDs(*tx, sql, values, *ids); !r) return base::Fail(r.error());
    if (!std::is_sorted(ids->begin(), ids->end())) std::sort(ids->begin(), ids->end());
  }
  IDList out = std::make_shared<const std::vector<int64_t>>(std::move(*ids));
  // Read in one snapshot at the log's position: kept under it, whatever committed since.
  cache.Put(key, at, at, out);
  return out;
}

}  // namespace

base::Result<IDList> keptIDs(const base::Context& ctx, db::Pool& pool, DerivedCache<IDList>& cache,
                             const std::string& sql, const db::Values& values, bool userState, bool ascending) {
  const std::string key = StatementKey(sql, values);
  if (ascending && !userState) return followedIDs(ctx, pool, cache, key, sql, values);
  auto generation = keptGeneration(ctx, pool, userState);
  if (!generation) return base::Fail(generation.error());
  if (auto kept = cache.Get(key, *generation)) return std::move(*kept);
  auto read = std::make_shared<std::vector<int64_t>>();
  auto st = pool.Query(ctx, sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(values);
  if (auto r = st->Each([&](const db::Row& row) { read->push_back(row.Int64(0)); }); !r) return base::Fail(r.error());
  // Sorted here: ORDER BY would often make the statement sort what an index gives nearly sorted.
  if (ascending && !std::is_sorted(read->begin(), read->end())) std::sort(read->begin(), read->end());
  IDList ids = std::move(read);
  auto after = keptGeneration(ctx, pool, userState);
  if (!after) return base::Fail(after.error());
  cache.Put(key, *generation, *after, ids);
  return ids;
}

}  // namespace orvo::store
