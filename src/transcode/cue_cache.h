// The keyframe indexes read so far, one per file version, so a file's Cues are read once. The
// cache is bounded by its entries and by the keyframe times it holds in all; the least recently
// used entries go first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace orvo::transcode {

// One version of a file: path, modification time (ns since the Unix epoch) and size.
struct CueKey {
  std::string path;
  int64_t mtime = 0;
  int64_t size = 0;
  auto operator<=>(const CueKey&) const = default;
};

// The outcome of one reading: the keyframe times, or the error (a failure is cached too).
struct CueEntry {
  std::shared_ptr<const std::vector<int64_t>> cues;
  std::optional<base::Error> err;
  int64_t seq = 0;  // use stamp
};

class CueCache {
 public:
  // At most maxEntries entries and maxTimes keyframe times in all.
  explicit CueCache(std::size_t maxEntries = 64, std::size_t maxTimes = std::size_t(1) << 20)
      : maxEntries_(maxEntries), maxTimes_(maxTimes) {}

  // The entry for key, now the most recently used.
  std::optional<CueEntry> Get(const CueKey& key);
  // Stores entry under key (replacing one there) and evicts the least recently used entries
  // beyond the bounds. A list larger than maxTimes on its own is not stored.
  void Put(const CueKey& key, CueEntry entry);

  std::size_t size() const;

 private:
  static std::size_t timesOf(const CueEntry& e) { return e.cues ? e.cues->size() : 0; }

  const std::size_t maxEntries_;
  const std::size_t maxTimes_;
  mutable std::mutex mu_;
  int64_t seq_ = 0;
  std::size_t times_ = 0;
  std::map<CueKey, CueEntry> m_;
};

}  // namespace orvo::transcode
