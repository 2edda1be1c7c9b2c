/*
 * Serves the media, genres and ratings of items from memory for as long as one generation of their
 * tables holds. A caller takes Generation, calls Fill, reads the trees at the positions it
 * returns, takes Generation again and passes both values to Keep. The mutex guards the map and its
 * generation; the trees themselves are shared and constant.
 */
#include "store/item_trees.h"

namespace orvo::store {

uint64_t ItemTrees::Generation(const db::Pool& pool) {
  return pool.TablesGeneration({"media", "parts", "streams", "taggings", "tags", "item_ratings"});
}

std::vector<std::size_t> ItemTrees::Fill(std::vector<ItemRow>& items, uint64_t generation) {
  std::vector<std::size_t> missing;
  std::vector<std::shared_ptr<const Tree>> found(items.size());
  {
    std::lock_guard lock(mu_);
    if (generation == generation_)
      for (std::size_t k = 0; k < items.size(); ++k)
        if (auto it = trees_.find(items[k].ID); it != trees_.end()) found[k] = it->second;
  }
  // Copied outside the lock; a tree is never changed once kept.
  for (std::size_t k = 0; k < items.size(); ++k) {
    // With another generation nothing was looked up, so every position lands here as missing.
    if (!found[k]) {
      missing.push_back(k);
      continue;
    }
    ItemRow& it = items[k];
    it.Media = found[k]->media;
    it.Genres = found[k]->genres;
    it.Ratings = found[k]->ratings;
    // The item's library is its own column, read afresh.
    for (auto& m : it.Media)
      for (auto& p : m.Parts) p.LibraryID = it.LibraryID;
  }
  return missing;
}

void ItemTrees::Keep(const std::vector<ItemRow>& items, uint64_t computedAt, uint64_t now) {
  // Unequal generations mean a write committed around the reads, so the trees may mix two states.
  if (computedAt != now || items.empty() || items.size() > maxItems_) return;
  std::vector<std::shared_ptr<const Tree>> made;
  made.reserve(items.size());
  for (const auto& it : items) made.push_back(std::make_shared<const Tree>(Tree{it.Media, it.Genres, it.Ratings}));
  std::lock_guard lock(mu_);
  if (computedAt < generation_) return;  // trees of a later state are kept already
  // With maxItems_ 100, 90 kept trees and 20 new ones clear the map first, even where ids
  // coincide.
  if (computedAt != generation_ || trees_.size() + items.size() > maxItems_) trees_.clear();
  generation_ = computedAt;
  for (std::size_t k = 0; k < items.size(); ++k) trees_.insert_or_assign(items[k].ID, std::move(made[k]));
}

}  // namespace orvo::store
