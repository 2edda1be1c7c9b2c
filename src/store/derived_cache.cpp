#include "store/derived_cache.h"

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

base::Result<IDList> keptIDs(const base::Context& ctx, db::Pool& pool, DerivedCache<IDList>& cache,
                             const std::string& sql, const db::Values& values) {
  const uint64_t generation = pool.writeGeneration();
  const std::string key = StatementKey(sql, values);
  if (auto kept = cache.get(key, generation)) return std::move(*kept);
  auto read = std::make_shared<std::vector<int64_t>>();
  auto st = pool.query(ctx, sql);
  if (!st) return base::Fail(st.error());
  st->bindAll(values);
  if (auto r = st->each([&](const db::Row& row) { read->push_back(row.int64(0)); }); !r) return base::Fail(r.error());
  IDList ids = std::move(read);
  cache.put(key, generation, pool.writeGeneration(), ids);
  return ids;
}

}  // namespace orvo::store
