/*
 * Turns the keyframe times of a source file into the segment grid of a copy-mode session. The
 * times come from the cue cache or, on a miss, from the file itself, and the outcome of that read
 * goes into the cache before it is judged. The grid is rebuilt on every call because it also
 * depends on the duration.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "transcode/manager.h"
#include "transcode/mkv_cues.h"

namespace orvo::transcode {

std::pair<std::shared_ptr<const SegmentGrid>, CueKey> Manager::CopyGridFor(const std::string& path, int videoIndex,
                                                                           int64_t durationMs,
                                                                           const std::string& readAs) {
  const std::string& read = readAs.empty() ? path : readAs;
  struct stat st {};
  if (::stat(read.c_str(), &st) != 0) {
    log_.Warn("copy-mode grid: stat failed — predicted 6s grid, A/V drift possible",
              {{"path", path}, base::Err(base::PathError("stat", path, errno))});
    // Without a stat no file version is known, so the key is empty here; the failures further down
    // return the real key.
    return {nullptr, {}};
  }
  // The key names path even when the bytes come from readAs. A new modification time or size makes
  // a new key, so the index of the earlier version is no longer found.
  CueKey key{path, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t(st.st_size)};
  auto entry = cues_.Get(key);
  if (!entry) {
    // Read outside the cache's lock: two sessions starting on a new file may both read it.
    auto cues = ReadMKVCues(read, videoIndex);
    entry.emplace();
    if (cues) {
      entry->cues = std::make_shared<const std::vector<int64_t>>(std::move(*cues));
    } else {
      entry->err = cues.error();
    }
    cues_.Put(key, *entry);
  }
  if (entry->err) {
    if (entry->err->Is(errNotMatroska)) {
      log_.Debug("copy-mode grid: non-matroska source — predicted 6s grid", {{"path", path}});
    } else {
      log_.Warn("copy-mode session without keyframe index — predicted 6s grid, A/V drift possible",
                {{"path", path}, base::Err(*entry->err)});
    }
    return {nullptr, key};
  }
  auto grid = BuildCopyGrid(*entry->cues, durationMs);
  if (!grid) {
    log_.Warn("copy-mode keyframe index unusable — predicted 6s grid, A/V drift possible",
              {{"path", path}, {"cues", int64_t(entry->cues->size())}});
    return {nullptr, key};
  }
  log_.Debug("copy-mode segment grid", {{"path", path}, {"segments", grid->Count()}});
  return {std::make_shared<const SegmentGrid>(std::move(*grid)), key};
}

}  // namespace orvo::transcode
