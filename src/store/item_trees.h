// What a page of items is completed with and only scans, matches and subtitle downloads write:
// each item's media versions with their parts and streams, its genres and its provider ratings.
// Every browse page, search and hub reads them for each of its items, and they are most of
// what such a read costs, so the ones read last are kept until the next commit that writes one
// of their tables; the items' own columns and user state are read afresh every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "db/db.h"
#include "store/item_rows.h"

namespace orvo::store {

class ItemTrees {
 public:
  // Keeps up to maxItems trees (none with 0).
  explicit ItemTrees(std::size_t maxItems) : maxItems_(maxItems) {}

  // The generation the kept trees follow: it moves with every committed write to their tables.
  static uint64_t Generation(const db::Pool& pool);

  // Completes the items whose trees are kept at generation; answers the positions of the others.
  std::vector<std::size_t> Fill(std::vector<ItemRow>& items, uint64_t generation);
  // Keeps the trees of items, read after generation computedAt was taken; kept only when it is
  // still the generation now, which the caller takes after its reads.
  void Keep(const std::vector<ItemRow>& items, uint64_t computedAt, uint64_t now);

  // For tests: hook runs after each read of trees, between the reads and the generation that
  // stamps them, so that a write can commit exactly there. Set before any read; none by default.
  void SetAfterReads(std::function<void()> hook) { afterReads_ = std::move(hook); }
  // Runs that hook, if set.
  void AfterReads() const {
    if (afterReads_) afterReads_();
  }

 private:
  struct Tree {
    std::vector<MediaRow> media;
    std::vector<std::string> genres;
    std::vector<ItemRating> ratings;
  };
  const std::size_t maxItems_;
  std::mutex mu_;
  uint64_t generation_ = 0;  // of every kept tree
  std::unordered_map<int64_t, std::shared_ptr<const Tree>> trees_;
  std::function<void()> afterReads_;
};

// Where item reads read from: the catalogue and the trees kept of it.
struct ItemSource {
  db::Pool& pool;
  ItemTrees& trees;
};

}  // namespace orvo::store
