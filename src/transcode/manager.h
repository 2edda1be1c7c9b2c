// The transcode manager: the one object of the transcoder, built by the run command and shared
// by the API and the analysis service.
//
// Lock order: mu_ comes before a session's lock, and a session's lock before the lock of its
// ffmpeg error-output sink. No operation takes mu_ while it holds a session's lock; sessions are
// stopped (which takes their lock and waits for ffmpeg) only after mu_ has been released, so
// stopping first takes them out of the table. "session.state" events are published while a
// session's lock is held, which is safe because publishing never blocks.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "transcode/cue_cache.h"
#include "transcode/prefs.h"
#include "transcode/records.h"
#include "transcode/segment_grid.h"
#include "transcode/temp_dir.h"

namespace orvo::events {
class Bus;
}

namespace orvo::transcode {

// All library folders from the catalogue, library by library; empty when they cannot be read.
using LibraryRootsFn = std::function<std::vector<std::string>(const base::Context&)>;

class Manager {
 public:
  // ffmpeg: the program; tempDir: the default session root; bus may be null (no events).
  Manager(std::string ffmpeg, std::string tempDir, events::Bus* bus, const PrefReader& prefs, base::Logger log);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Idle limit of a session; 0 or less means 120 s.
  std::chrono::milliseconds IdleTimeout{0};
  // The server's data directory, which a transcode folder must stay clear of.
  std::string DataDir;
  // Set by the run command; without it the library list is empty.
  LibraryRootsFn LibraryRoots;

  const std::string& tempDir() const { return tempDir_; }

  // Publishes "session.state" for a session of the decision: sessionId, state, itemId (decimal
  // text) and userId, then the extra keys, which replace base keys of the same name. Nothing
  // without a bus. Never blocks, so callers may hold a session's lock.
  void publish(std::string_view sessionId, const StoredDecision& d, std::string_view state,
               const boost::json::object& extra = {}) const;

  // Copy grid (copy_grid.cpp).

  // The segment grid of a copy-mode session from the source's Matroska keyframe index (read
  // once per file version), with the file version it was read from. No grid, with one log line,
  // when the file cannot be read, is not Matroska or its index is unusable: the session then
  // uses the predicted grid. Call it without holding mu_.
  std::pair<std::shared_ptr<const SegmentGrid>, CueKey> copyGridFor(const std::string& path, int videoIndex,
                                                                    int64_t durationMs);

  // Transcode folder (temp_dir.cpp).

  // The folder for a new session: the preferred folder when it is valid and writable (created
  // when missing), else the default root with one warning per distinct failure.
  std::string sessionRoot(const base::Context& ctx);
  // The cleaned "transcodeTempDir" when set and valid; empty when unset.
  base::Result<std::string> prefTempDir(const base::Context& ctx) const;
  // The default, preferred and effective folder with its free space; creates a valid preferred
  // folder; logs nothing.
  transcode::TempDirStatus TempDirStatus(const base::Context& ctx) const;
  // WARN "transcode temp dir pref unusable — using the default" unless the same value failed
  // with the same error last time. Must not be called while holding mu_.
  void warnTempDirOnce(std::string_view value, const base::Error& err);

 private:
  base::Result<std::string> validPref(const base::Context& ctx, std::string_view raw) const;

  std::string ffmpeg_;
  std::string tempDir_;
  events::Bus* bus_;
  const PrefReader& prefs_;
  base::Logger log_;

  std::mutex mu_;              // guards tempDirWarned_
  std::string tempDirWarned_;  // "value|error" of the last temp-folder warning
  CueCache cues_;              // keyframe indexes by file version
};

}  // namespace orvo::transcode
