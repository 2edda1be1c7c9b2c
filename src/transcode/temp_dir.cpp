#include "transcode/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/paths.h"
#include "transcode/manager.h"

namespace orvo::transcode {
namespace {

constexpr std::string_view kPrefKey = "transcodeTempDir";

// Equal, or one inside the other, once both are resolved through their symbolic links.
bool pathOverlaps(std::string_view a, std::string_view b) {
  std::string ra = base::ResolvePath(a);
  std::string rb = base::ResolvePath(b);
  return base::PathWithin(ra, rb) || base::PathWithin(rb, ra);
}

}  // namespace

base::Result<void> ValidateTempDir(std::string_view path, std::string_view dataDir,
                                   const std::vector<std::string>& libraryFolders) {
  if (path.empty()) return {};
  if (path.front() != '/') return base::Fail("must be an absolute path");
  std::string clean = base::CleanPath(path);
  if (base::PathDir(clean) == clean) return base::Fail("cannot be the filesystem root");
  if (!dataDir.empty() && pathOverlaps(dataDir, clean)) {
    return base::Fail("cannot be inside, equal to, or contain the server data directory (" + std::string(dataDir) +
                      ") — leave empty for the default");
  }
  for (const auto& lib : libraryFolders) {
    if (lib.empty() || !pathOverlaps(lib, clean)) continue;
    return base::Fail("cannot be inside, equal to, or contain the library folder " + lib + " — never a media folder");
  }
  return {};
}

base::Result<void> ProbeTempDir(std::string_view path) {
  if (auto made = base::MkdirAll(path, 0755); !made) return base::Fail(made.error().wrap("cannot be created"));
  std::string dir = base::CleanPath(path);
  std::string name = dir + "/.orvo-write-probe-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::PathError("open", dir + "/.orvo-write-probe-*", errno).wrap("is not writable"));
  }
  static constexpr char kProbe[] = {'o', 'r', 'v', 'o'};
  ssize_t n = ::write(fd, kProbe, sizeof kProbe);
  int writeErr = n < 0 ? errno : n != ssize_t(sizeof kProbe) ? EIO : 0;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  ::unlink(name.c_str());
  if (writeErr) return base::Fail(base::PathError("write", name, writeErr).wrap("is not writable"));
  if (closeErr) return base::Fail(base::PathError("close", name, closeErr).wrap("is not writable"));
  return {};
}

DiskUsage diskFree(std::string_view path) {
  std::string p = base::CleanPath(path);
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    std::string up = base::PathDir(p);
    if (up == p) return {};
    p = std::move(up);
  }
  struct statvfs fs {};
  if (::statvfs(p.c_str(), &fs) != 0) return {};
  return {int64_t(fs.f_bavail * fs.f_frsize), int64_t(fs.f_blocks * fs.f_frsize)};
}

base::Result<std::string> Manager::validPref(const base::Context& ctx, std::string_view raw) const {
  if (raw.empty()) return std::string();
  std::vector<std::string> libraries = LibraryRoots ? LibraryRoots(ctx) : std::vector<std::string>{};
  if (auto ok = ValidateTempDir(raw, DataDir, libraries); !ok) return base::Fail(ok.error());
  return base::CleanPath(raw);
}

base::Result<std::string> Manager::prefTempDir(const base::Context& ctx) const {
  return validPref(ctx, prefs_.Str(ctx, kPrefKey, ""));
}

std::string Manager::sessionRoot(const base::Context& ctx) {
  std::string raw = prefs_.Str(ctx, kPrefKey, "");
  auto pref = validPref(ctx, raw);
  if (!pref) {
    warnTempDirOnce(raw, pref.error());
    return tempDir_;
  }
  if (pref->empty()) return tempDir_;
  if (auto ok = ProbeTempDir(*pref); !ok) {
    warnTempDirOnce(*pref, ok.error());
    return tempDir_;
  }
  return *pref;
}

struct TempDirStatus Manager::TempDirStatus(const base::Context& ctx) const {
  struct TempDirStatus s;
  s.Default = s.Effective = tempDir_;
  s.Pref = prefs_.Str(ctx, kPrefKey, "");
  if (!s.Pref.empty()) {
    auto pref = validPref(ctx, s.Pref);
    if (!pref) {
      s.Error = pref.error().message();
    } else if (auto ok = ProbeTempDir(*pref); !ok) {
      s.Error = ok.error().message();
    } else {
      s.Effective = *pref;
    }
  }
  DiskUsage du = diskFree(s.Effective);
  s.FreeBytes = du.freeBytes;
  s.TotalBytes = du.totalBytes;
  return s;
}

void Manager::warnTempDirOnce(std::string_view value, const base::Error& err) {
  std::string key = std::string(value) + "|" + err.message();
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = key != tempDirWarned_;
    tempDirWarned_ = std::move(key);
  }
  if (fresh) {
    log_.warn("transcode temp dir pref unusable — using the default",
              {{"pref", value}, {"default", tempDir_}, base::Err(err)});
  }
}

}  // namespace orvo::transcode
