// The transcode manager: the one object of the transcoder, built by the run command and shared
// by the API and the analysis service.
//
// Lock order: mu_ comes before a session's lock, and a session's lock before the lock of its
// ffmpeg error-output sink. No operation takes mu_ while it holds a session's lock; sessions are
// stopped (which takes their lock and waits for ffmpeg) only after mu_ has been released, so
// stopping first takes them out of the table. "session.state" events are published while a
// session's lock is held, which is safe because publishing never blocks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "transcode/prefs.h"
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
};

}  // namespace orvo::transcode
