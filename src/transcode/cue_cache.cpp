/*
 * Stamps an entry from one shared counter on every hit and store, so eviction is a linear scan for
 * the smallest stamp.
 */
#include "transcode/cue_cache.h"

#include <algorithm>

namespace orvo::transcode {

std::optional<CueEntry> CueCache::Get(const CueKey& key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  it->second.seq = ++seq_;
  return it->second;
}

void CueCache::Put(const CueKey& key, CueEntry entry) {
  if (timesOf(entry) > maxTimes_) return;
  std::lock_guard lock(mu_);
  entry.seq = ++seq_;
  times_ += timesOf(entry);
  auto [it, added] = m_.try_emplace(key, entry);
  if (!added) {
    // The new times are already counted: replacing a list of 300 by one of 200 takes its share
    // from 300 to 500, then to 200.
    times_ -= timesOf(it->second);
    it->second = std::move(entry);
  }
  while (m_.size() > maxEntries_ || times_ > maxTimes_) {
    auto oldest = std::ranges::min_element(m_, {}, [](const auto& kv) { return kv.second.seq; });
    times_ -= timesOf(oldest->second);
    m_.erase(oldest);
  }
}

std::size_t CueCache::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace orvo::transcode
