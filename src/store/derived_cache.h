// Values derived from the catalogue (facet counts, letter counts, browse totals), each kept with
// the generation it was computed at and given out only while the caller's generation is the same.
// Each key has one kind of generation: the position of the browse log (browseGeneration) for
// answers of the catalogue alone, the pool's write generation for answers that also depend on
// user state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  std::optional<V> Get(const std::string& key, uint64_t generation) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
    return it->second.value;
  }

  // The value kept under key with the generation it was computed at, whatever the generation
  // is now: for a caller that brings an older value up itself.
  std::optional<std::pair<uint64_t, V>> Latest(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return std::pair{it->second.generation, it->second.value};
  }

  // Keeps a value computed from reads that all began at generation computedAt; kept only when
  // nothing that moves the generation committed until now was read, which the caller does
  // after its reads.
  void Put(const std::string& key, uint64_t computedAt, uint64_t now, V value) {
    if (computedAt != now) return;
    std::lock_guard lock(mu_);
    if (entries_.size() >= maxEntries_ && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(key, Entry{computedAt, std::move(value)});
  }

 private:
  struct Entry {
    uint64_t generation;
    V value;
  };
  const std::size_t maxEntries_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The position of the catalogue's log of browse changes (browse_changes): it moves with every
// committed write that can change a library browser's answers, and with no other.
base::Result<uint64_t> browseGeneration(const base::Context& ctx, db::Pool& pool);

// The first and last positions of the browse log in a transaction's snapshot.
struct LogBounds {
  int64_t first = 0, last = 0;
};
base::Result<LogBounds> browseLogBounds(db::Tx& tx);

// The generation that a kept answer of a statement follows: the browse log's position, or the
// pool's write generation when the answer also depends on user state.
base::Result<uint64_t> keptGeneration(const base::Context& ctx, db::Pool& pool, bool userState);

// The ids an id statement returns, in its order, shared by the readers of one catalogue state.
using IDList = std::shared_ptr<const std::vector<int64_t>>;

// The ids (first column) of an id statement, from cache while its generation (keptGeneration)
// stays where it was when they were read, else read now and kept; in ascending order when
// ascending is set, whatever order the statement gave. Ascending ids of the catalogue alone
// follow the browse log: after a write of a few items only those are read again, through the
// statement with the condition on i.id that it ends in, and put in or taken out.
base::Result<IDList> keptIDs(const base::Context& ctx, db::Pool& pool, DerivedCache<IDList>& cache,
                             const std::string& sql, const db::Values& values, bool userState, bool ascending = false);

}  // namespace orvo::store
