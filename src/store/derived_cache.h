// Values derived from the catalogue (facet counts), kept while the catalogue's write generation
// stays where it was when they were computed: any committed write empties the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

// A key naming a statement with its bound values exactly (text values are length-prefixed, so
// no two lists give one key).
std::string StatementKey(std::string_view sql, const db::Values& values);

template <class V>
class DerivedCache {
 public:
  explicit DerivedCache(std::size_t maxEntries) : maxEntries_(maxEntries) {}

  // The value kept under key, when it was computed at generation.
  std::optional<V> get(const std::string& key, uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Keeps a value computed from reads that all began at generation computedAt; kept only when
  // no write committed until generation now was read, which the caller does after its reads.
  void put(const std::string& key, uint64_t computedAt, uint64_t now, V value) {
    if (computedAt != now) return;
    std::lock_guard lock(mu_);
    if (computedAt != generation_) {
      entries_.clear();
      generation_ = computedAt;
    }
    if (entries_.size() >= maxEntries_) entries_.clear();
    entries_.insert_or_assign(key, std::move(value));
  }

 private:
  const std::size_t maxEntries_;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, V> entries_;
};

// The ids an id statement returns, in its order, shared by the readers of one catalogue state.
using IDList = std::shared_ptr<const std::vector<int64_t>>;

// The ids (first column) of an id statement, from cache when no write has committed since they
// were read, else read now and kept.
base::Result<IDList> keptIDs(const base::Context& ctx, db::Pool& pool, DerivedCache<IDList>& cache,
                             const std::string& sql, const db::Values& values);

}  // namespace orvo::store
