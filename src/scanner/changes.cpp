// The first phases of a scan: the walk with the catalogue read beside it, the sidecar ties, the
// sorting of walked files by change, the events of unchanged files and the search for parts
// gone from disk.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "scanner/away_disks.h"
#include "scanner/core.h"
#include "scanner/sidecars.h"

namespace orvo::scanner {

namespace {

constexpr int unchangedEventPace = 200;

// Whether the folder holds at least one file that a walk would count (hidden names skipped, no
// deeper than the walk goes); stops at the first one. Folders wait on a list rather than the
// call stack, and each is closed before the next is opened.
bool holdsAnyFile(const std::string& location) {
  std::vector<std::pair<std::string, int>> pending{{location, 0}};
  while (!pending.empty()) {
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name.empty() || name.front() == '.') continue;
      std::string path = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode)) return true;
      if (name.front() != '@' && depth < maxWalkDepth) pending.emplace_back(std::move(path), depth + 1);
    }
  }
  return false;
}

// Moves a read's rows into out; answers the read's error.
template <class T>
std::optional<base::Error> take(base::Result<T> read, T& out) {
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<void> Core::walkAndRead(const base::Context& ctx, const store::Library& library, std::string_view subtree,
                                     ScanState& st, Stats& stats) {
  // Walk, while the catalogue is read beside it on three threads of about equal work: the one
  // waits on the file system, the others on the catalogue. The stored parts on one; the part
  // tree and the local asset rows on another; the sidecar rows, the parts due for a probe and
  // (in a show library) whether any season or show is empty on a third. All but the stored
  // parts and sidecar rows serve their stages only while nothing is written before them.
  std::optional<base::Error> partsErr, assetsErr, subsErr;
  st.readGeneration = deps.Store.CatalogueGeneration();
  std::jthread partsReader([&] { partsErr = take(deps.Store.PartsByLibrary(ctx, library.ID), st.known); });
  std::jthread assetsReader([&] {
    assetsErr = take(deps.Store.PartsWithHierarchy(ctx, library.ID), st.trees);
    if (!assetsErr) assetsErr = take(deps.Store.LocalAssetsByLibrary(ctx, library.ID), st.assetRows);
  });
  std::jthread restReader([&] {
    subsErr = take(deps.Store.ExternalSubtitlesByPart(ctx, library.ID), st.storedSubs);
    if (subsErr) return;
    auto due = deps.Store.PartsNeedingProbe(ctx, library.ID, analyze::ProbeVersionComplete, subtree);
    if (due) st.probeDue = std::move(*due);
    if (library.Type != "show") return;
    if (auto empty = deps.Store.HasEmptyAncestors(ctx, library.ID)) st.emptyAncestors = *empty;
  });
  auto walked = Walk(ctx, library.ID, library.Locations, subtree, stats);
  partsReader.join();
  assetsReader.join();
  restReader.join();
  if (partsErr) return base::Fail(*partsErr);
  if (subsErr) return base::Fail(*subsErr);
  if (assetsErr) return base::Fail(*assetsErr);
  if (!walked) return base::Fail(walked.error());
  st.walked = std::move(*walked);
  return {};
}

void Core::tieSidecars(std::string_view subtree, ScanState& st) {
  // Every video of a folder, in a partial scan also the known ones not walked. Without any
  // subtitle file there is nothing to tie.
  VideoFolders folders;
  if (!st.walked.sidecars.empty()) {
    for (const FoundFile& f : st.walked.found) folders[base::PathDir(f.path)].push_back(f.path);
    if (!subtree.empty()) {
      for (const auto& [path, ps] : st.known) {
        if (!st.walked.seen.contains(path)) folders[base::PathDir(path)].push_back(path);
      }
    }
  }
  SidecarAssociation assoc = associateSidecars(folders, st.walked.sidecars);
  if (!assoc.unmatched.empty()) {
    Logger().Debug(fmt::format("Scanner: {} subtitle files have no video beside them — ignored (first '{}')",
                               assoc.unmatched.size(), assoc.unmatched.front()));
  }
  st.sidecars = std::move(assoc.byVideo);
}

void Core::detectChanges(ScanState& st) {
  // Size, modification time and which file the part is: one renamed over it (a new inode) is
  // another file, whatever its size and time, and a part without a recorded file is identified
  // afresh, never taken as unchanged by a size and time anyone can copy.
  base::Logger log = Logger();
  bool verbose = log.Enabled(base::level::Verbose);
  for (const FoundFile& f : st.walked.found) {
    auto it = st.known.find(f.path);
    if (it == st.known.end() || it->second.SizeBytes != f.size || it->second.MtimeNs != f.mtimeNs ||
        it->second.Ino == 0 || it->second.Dev != f.dev || it->second.Ino != f.ino) {
      st.changed.push_back(f);
      continue;
    }
    st.unchanged.push_back({&f, &it->second});
    if (verbose) {
      log.Verbose(fmt::format("Scanner: '{}' is unchanged (size {}, mtime {})", f.path, f.size,
                              base::FormatLocalRFC3339(f.mtimeNs / 1'000'000'000)));
    }
  }
  log.Info(fmt::format("Scanner: {} of {} files are new or changed; {} unchanged", st.changed.size(),
                       st.walked.found.size(), st.unchanged.size()));
}

base::Result<void> Core::reportUnchanged(const base::Context& ctx, const store::Library& library, const ScanState& st) {
  if (!hooks.OnItemEvent) return {};
  int n = 0;
  for (const auto& [f, part] : st.unchanged) {
    ReportItemEvent({"scan.item", library.ID, part->ItemID, PathDisplayTitle(library, *f), "", 0, {}});
    if (++n % unchangedEventPace == 0) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      ctx.Sleep(std::chrono::milliseconds(100));
    }
  }
  return {};
}

void Core::findMissing(const store::Library& library, std::string_view subtree, ScanState& st, Stats& stats) {
  // A location that held parts and now yields no file at all (an unmounted disk, an empty mount
  // point) is unreachable: its parts are kept, never trashed. So is a part whose disk is away
  // while the location yields other files (a folder made at the disk's mount point, another
  // disk mounted there).
  base::Logger log = Logger();
  AwayDisks away(st.walked, st.known, *st.disks);
  std::map<std::string, std::vector<const store::PartStat*>> goneByLocation;
  std::string under = subtree.empty() ? std::string() : base::CleanPath(subtree);
  for (const auto& [path, ps] : st.known) {
    if (st.walked.seen.contains(path)) continue;
    if (!under.empty() && !path.starts_with(under + "/")) continue;
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0) continue;
    // Only a path that no longer exists is gone. One that cannot be looked at now (a folder
    // without permission, a stale mount, a link loop) keeps its part, so that a passing fault
    // never sends items and their user state to the trash.
    if (int err = errno; err != ENOENT && err != ENOTDIR) {
      log.Debug(
          fmt::format("Scanner: '{}' cannot be checked — keeping part {}: {}", path, ps.PartID, base::ErrnoText(err)));
      continue;
    }
    // A link that is still there but leads nowhere points at a disk that is away, as an
    // unmounted location does: its part waits for the target to come back. Only removing the
    // link itself makes the file gone.
    if (::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
      log.Debug(fmt::format("Scanner: '{}' is a link whose target is out of reach — keeping part {} (item {})", path,
                            ps.PartID, ps.ItemID));
      continue;
    }
    std::string location;
    for (const std::string& loc : library.Locations) {
      if (base::PathWithin(loc, path)) {
        location = loc;
        break;
      }
    }
    goneByLocation[location].push_back(&ps);
  }
  for (const auto& [location, parts] : goneByLocation) {
    std::string cleanLoc = base::CleanPath(location);
    if (!location.empty() && !holdsAnyFile(cleanLoc)) {
      log.Warn(
          fmt::format("Scanner: library location '{}' yields no file at all — keeping its {} missing parts "
                      "(unmounted?)",
                      location, parts.size()));
      stats.UnreachableLocations.push_back(location);
      // The walk counted it when its root would not open; an empty but readable root it walked
      // itself counts here.
      if (isFolder(cleanLoc) && (under.empty() || under == cleanLoc)) ++stats.LocationsMissing;
      continue;
    }
    int64_t outOfReach = 0;
    for (const store::PartStat* ps : parts) {
      if (!location.empty() && away.OutOfReach(*ps)) {
        log.Debug(
            fmt::format("Scanner: '{}' is out of reach — keeping part {} (item {})", ps->Path, ps->PartID, ps->ItemID));
        ++outOfReach;
        continue;
      }
      log.Debug(fmt::format("Scanner: '{}' is missing from disk (part {}, item {})", ps->Path, ps->PartID, ps->ItemID));
      st.missing.push_back(*ps);
      st.missingByHash[ps->ContentHash] = *ps;
    }
    if (outOfReach > 0) {
      log.Warn(
          fmt::format("Scanner: {} missing parts of library location '{}' lay on a disk that its folders no longer "
                      "lead to — keeping them until it is back (unplugged?)",
                      outOfReach, location));
      stats.UnreachableLocations.push_back(location);
    }
  }
}

}  // namespace orvo::scanner
