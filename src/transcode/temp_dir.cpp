/*
 * Settles which folder sessions write under: the preference if it passes a path check and then a
 * write probe, else tempDir_. validPref does the first check and leaves the folder untouched;
 * SessionRoot and TempDirStatus add the probe, which may create it. Neither fails on a bad
 * preference: one logs it, the other reports its message.
 */
#include "transcode/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/folders.h"
#include "base/paths.h"
#include "transcode/manager.h"

namespace orvo::transcode {

base::Result<void> ValidateTempDir(std::string_view path, std::string_view dataDir,
                                   const std::vector<std::string>& libraryFolders) {
  return base::ValidateServerFolder(path, dataDir, libraryFolders);
}

base::Result<void> ProbeTempDir(std::string_view path) { return base::ProbeWritableDir(path, base::PrivateDirMode); }

base::Result<std::string> Manager::validPref(const base::Context& ctx, std::string_view raw) const {
  if (raw.empty()) return std::string();
  // With no LibraryRoots callback set, the path is checked against the data directory alone.
  std::vector<std::string> libraries = LibraryRoots ? LibraryRoots(ctx) : std::vector<std::string>{};
  if (auto ok = ValidateTempDir(raw, DataDir, libraries); !ok) return base::Fail(ok.error());
  return base::CleanPath(raw);
}

base::Result<std::string> Manager::PrefTempDir(const base::Context& ctx) const {
  return validPref(ctx, prefs_.Get(ctx, prefs::kTranscodeTempDir));
}

std::string Manager::SessionRoot(const base::Context& ctx) {
  std::string raw = prefs_.Get(ctx, prefs::kTranscodeTempDir);
  auto pref = validPref(ctx, raw);
  if (!pref) {
    WarnTempDirOnce(raw, pref.error());
    return tempDir_;
  }
  if (pref->empty()) return tempDir_;
  if (auto ok = ProbeTempDir(*pref); !ok) {
    WarnTempDirOnce(*pref, ok.error());
    return tempDir_;
  }
  return *pref;
}

transcode::TempDirStatus Manager::TempDirStatus(const base::Context& ctx) const {
  transcode::TempDirStatus s;
  // Effective leaves the default only once both checks pass, so an Error comes with the default
  // folder in effect, and its space is what gets measured below.
  s.Default = s.Effective = tempDir_;
  s.Pref = prefs_.Get(ctx, prefs::kTranscodeTempDir);
  if (!s.Pref.empty()) {
    auto pref = validPref(ctx, s.Pref);
    if (!pref) {
      s.Error = pref.error().Message();
    } else if (auto ok = ProbeTempDir(*pref); !ok) {
      s.Error = ok.error().Message();
    } else {
      s.Effective = *pref;
    }
  }
  DiskUsage du = DiskFree(s.Effective);
  s.FreeBytes = du.freeBytes;
  s.TotalBytes = du.totalBytes;
  return s;
}

// Remembers just the last value and message, so failures A, A, B, A log three warnings. The key is
// swapped under mu_, letting one of several sessions starting together log, and the log is written
// after the lock is released.
void Manager::WarnTempDirOnce(std::string_view value, const base::Error& err) {
  std::string key = std::string(value) + "|" + err.Message();
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = key != tempDirWarned_;
    tempDirWarned_ = std::move(key);
  }
  if (fresh) {
    log_.Warn("transcode temp dir pref unusable — using the default",
              {{"pref", value}, {"default", tempDir_}, base::Err(err)});
  }
}

}  // namespace orvo::transcode
