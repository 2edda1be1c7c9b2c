#include "store/derived_cache.h"

#include <algorithm>

#include <fmt/format.h>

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

base::Result<uint64_t> keptGeneration(const base::Context& ctx, db::Pool& pool, bool userState) {
  if (userState) return pool.WriteGeneration();
  return browseGeneration(ctx, pool);
}

base::Result<IDList> keptIDs(const base::Context& ctx, db::Pool& pool, DerivedCache<IDList>& cache,
                             const std::string& sql, const db::Values& values, bool userState, bool ascending) {
  auto generation = keptGeneration(ctx, pool, userState);
  if (!generation) return base::Fail(generation.error());
  const std::string key = StatementKey(sql, values);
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
