// The scan of one library: the run record, the order of the stages, change and missing
// detection, the in-place repairs of unchanged parts and the poster frame grabs.
#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "analyze/frames.h"
#include "base/files.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "scanner/core.h"
#include "scanner/hashes.h"
#include "scanner/local_assets.h"
#include "scanner/sidecars.h"
#include "store/local_assets.h"

namespace orvo::scanner {

namespace {

constexpr std::size_t repairChunk = 50;
constexpr int64_t movieHashMinSize = 131072;
constexpr int unchangedEventPace = 200;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The path with its symbolic links resolved; the part below the deepest existing folder is kept
// as written (it cannot hold a link that does not exist yet).
std::string resolveExisting(const std::string& clean) {
  std::string p = clean;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return rest.empty() ? std::string(buf) : base::JoinPath(buf, rest);
    if (p == "/" || p == ".") return clean;
    std::string_view name = base::PathBase(p);
    rest = rest.empty() ? std::string(name) : std::string(name) + "/" + rest;
    p = base::PathDir(p);
  }
}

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

// One repair of an unchanged part: a new sidecar set and/or a backfilled movie hash.
struct PartFix {
  int64_t partID = 0;
  int64_t itemID = 0;
  std::string path;
  bool replaceSubs = false;
  std::vector<store::ExternalSubtitle> subs;
  std::string movieHash;
};

}  // namespace

int64_t nowMillis() { return base::NowMs(); }

std::optional<base::Error> cancelledErr(const base::Context& ctx, std::optional<base::Error> err) {
  if (!err || !ctx.done()) return err;
  base::Error cause = ctx.err();
  if (err->is(*cause.kind())) return err;
  return base::Error(cause.message() + ": " + err->message(), cause.kind());
}

base::Result<std::string> Core::scanSubtree(const store::Library& library, std::string_view subtree) const {
  if (subtree.empty()) return std::string();
  std::string clean = base::CleanPath(subtree);
  if (!clean.starts_with('/'))
    return base::Fail(fmt::format("scan subtree {} is not an absolute path", base::Quote(subtree)));
  // Compared after resolving links, so a link inside a location cannot lead the walk elsewhere.
  std::string real = resolveExisting(clean);
  for (const std::string& loc : library.Locations) {
    std::string locClean = base::CleanPath(loc);
    std::string locReal = resolveExisting(locClean);
    if (!base::PathWithin(locReal, real)) continue;
    std::optional<std::string> rel = base::RelPath(locReal, real);
    if (!rel) continue;
    if (*rel == ".") return loc;
    return base::JoinPath(locClean, *rel);
  }
  return base::Fail(
      fmt::format("scan subtree {} lies in none of the locations of library {}", base::Quote(subtree), library.ID));
}

ScanOutcome Core::Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree) {
  auto sub = scanSubtree(library, subtree);
  if (!sub) return {std::nullopt, sub.error()};
  auto runID = deps.Store.StartScanRun(ctx, library.ID);
  if (!runID) return {std::nullopt, runID.error()};
  base::Logger log = logger();
  log.debug(fmt::format("Scan run {} opened for library {} '{}'", *runID, library.ID, library.Title));

  Stats stats;
  std::optional<base::Error> err = cancelledErr(ctx, scan(ctx, library, *sub, stats));
  std::string outcome = "ok";
  if (err) {
    outcome =
        (err->is(base::ErrCanceled) || err->is(base::ErrDeadlineExceeded)) ? "cancelled" : "failed: " + err->message();
  }
  log.debug(fmt::format("Scan run {} closed — {} files seen, {} probed, {} added, {} updated, {} removed ({})", *runID,
                        stats.FilesSeen, stats.FilesProbed, stats.ItemsAdded, stats.ItemsUpdate, stats.ItemsRemove,
                        outcome));
  base::Context closeCtx = ctx.withoutCancel();
  if (auto r = deps.Store.FinishScanRun(closeCtx, *runID, stats.FilesSeen, stats.FilesProbed, stats.ItemsAdded,
                                        stats.ItemsUpdate, stats.ItemsRemove, err);
      !r) {
    log.warn(fmt::format("Recording scan run {} failed: {}", *runID, r.error().message()));
  } else if (!stats.UnreachableLocations.empty()) {
    // A finished run still tells that some of its library was out of reach.
    std::string note =
        fmt::format("locations unreachable, their parts kept: {}", base::FormatList(stats.UnreachableLocations));
    if (auto n = deps.Store.NoteScanRun(closeCtx, *runID, note); !n) {
      log.warn(fmt::format("Recording scan run {} failed: {}", *runID, n.error().message()));
    }
  }
  return {std::move(stats), std::move(err)};
}

std::optional<base::Error> Core::scan(const base::Context& ctx, const store::Library& library, std::string_view subtree,
                                      Stats& stats) {
  base::Logger log = logger();
  lowPriority = deps.Prefs.Get(ctx, prefs::kScannerLowPriority);
  ScanState st;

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
  auto walked = walk(ctx, library.ID, library.Locations, subtree, stats);
  partsReader.join();
  assetsReader.join();
  restReader.join();
  if (partsErr) return partsErr;
  if (subsErr) return subsErr;
  if (assetsErr) return assetsErr;
  if (!walked) return walked.error();

  // Sidecars: every video of a folder, in a partial scan also the known ones not walked. Without
  // any subtitle file there is nothing to tie.
  VideoFolders folders;
  if (!walked->sidecars.empty()) {
    for (const FoundFile& f : walked->found) folders[base::PathDir(f.path)].push_back(f.path);
    if (!subtree.empty()) {
      for (const auto& [path, ps] : st.known) {
        if (!walked->seen.contains(path)) folders[base::PathDir(path)].push_back(path);
      }
    }
  }
  SidecarAssociation assoc = associateSidecars(folders, walked->sidecars);
  if (!assoc.unmatched.empty()) {
    log.debug(fmt::format("Scanner: {} subtitle files have no video beside them — ignored (first '{}')",
                          assoc.unmatched.size(), assoc.unmatched.front()));
  }
  st.sidecars = std::move(assoc.byVideo);

  // Change detection: size and modification time only.
  std::vector<FoundFile> changed;
  std::vector<UnchangedFile> unchanged;
  bool verbose = log.enabled(base::level::Verbose);
  for (const FoundFile& f : walked->found) {
    auto it = st.known.find(f.path);
    if (it == st.known.end() || it->second.SizeBytes != f.size || it->second.MtimeNs != f.mtimeNs) {
      changed.push_back(f);
      continue;
    }
    unchanged.push_back({&f, &it->second});
    if (verbose) {
      log.verbose(fmt::format("Scanner: '{}' is unchanged (size {}, mtime {})", f.path, f.size,
                              base::FormatLocalRFC3339(f.mtimeNs / 1'000'000'000)));
    }
  }
  log.info(fmt::format("Scanner: {} of {} files are new or changed; {} unchanged", changed.size(), walked->found.size(),
                       unchanged.size()));

  // Unchanged events, paced.
  if (hooks.OnItemEvent) {
    int n = 0;
    for (const auto& [f, part] : unchanged) {
      itemEvent({"scan.item", library.ID, part->ItemID, pathDisplayTitle(library, *f), "", 0, {}});
      if (++n % unchangedEventPace == 0) {
        if (ctx.done()) return ctx.err();
        ctx.sleep(std::chrono::milliseconds(100));
      }
    }
  }

  // Missing detection. A location that held parts and now yields no file at all (an unmounted
  // disk, an empty mount point) is unreachable: its parts are kept, never trashed.
  std::map<std::string, std::vector<const store::PartStat*>> goneByLocation;
  std::string under = subtree.empty() ? std::string() : base::CleanPath(subtree);
  for (const auto& [path, ps] : st.known) {
    if (walked->seen.contains(path)) continue;
    if (!under.empty() && !path.starts_with(under + "/")) continue;
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0) continue;
    // Only a path that no longer exists is gone. One that cannot be looked at now (a folder
    // without permission, a stale mount, a link loop) keeps its part, so that a passing fault
    // never sends items and their user state to the trash.
    if (int err = errno; err != ENOENT && err != ENOTDIR) {
      log.debug(
          fmt::format("Scanner: '{}' cannot be checked — keeping part {}: {}", path, ps.PartID, base::ErrnoText(err)));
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
      log.warn(
          fmt::format("Scanner: library location '{}' yields no file at all — keeping its {} missing parts "
                      "(unmounted?)",
                      location, parts.size()));
      stats.UnreachableLocations.push_back(location);
      // The walk counted it when its root would not open; an empty but readable root it walked
      // itself counts here.
      if (isFolder(cleanLoc) && (under.empty() || under == cleanLoc)) ++stats.LocationsMissing;
      continue;
    }
    for (const store::PartStat* ps : parts) {
      log.debug(fmt::format("Scanner: '{}' is missing from disk (part {}, item {})", ps->Path, ps->PartID, ps->ItemID));
      st.missing.push_back(*ps);
      st.missingByHash[ps->ContentHash] = *ps;
    }
  }

  // Identification and commits.
  {
    auto started = std::chrono::steady_clock::now();
    if (auto r = identifyStage(ctx, library, changed, st, stats); !r) return r.error();
    progress(library.ID, "scanning", stats.FilesProbed, static_cast<int64_t>(changed.size()), "");
    log.info(
        fmt::format("Scanner: scanning stage took {:.2f} sec — {} files identified, {} added, {} updated, {} "
                    "skipped",
                    secondsSince(started), stats.FilesProbed, stats.ItemsAdded, stats.ItemsUpdate, stats.FilesSkipped));
    if (ctx.done()) return ctx.err();
  }

  if (auto r = reconcileUnchanged(ctx, unchanged, st, stats); !r) return r.error();
  if (auto r = removeMissing(ctx, library, st, stats); !r) return r.error();

  auto jobs = analyzeLibrary(ctx, library, subtree, st, stats);
  if (!jobs) return jobs.error();

  std::unordered_set<int64_t> localPosters;
  if (!ctx.done()) {
    if (auto r = importLocalAssets(ctx, library, *walked, st, stats, localPosters); !r) return r.error();
  }
  artworkStage(ctx, library, *jobs, localPosters);
  if (!ctx.done()) matchLibrary(ctx, library, stats);
  return std::nullopt;
}

base::Result<void> Core::reconcileUnchanged(const base::Context& ctx, const std::vector<UnchangedFile>& unchanged,
                                            const ScanState& st, Stats& stats) {
  base::Logger log = logger();
  auto started = std::chrono::steady_clock::now();
  static const std::vector<store::ExternalSubtitle> none;
  std::vector<PartFix> fixes;
  for (const auto& [f, part] : unchanged) {
    const store::PartStat& ps = *part;
    // Most unchanged parts need nothing: a fix is only made for one that does.
    const std::vector<store::ExternalSubtitle>* want = &none;
    if (!st.sidecars.empty()) {
      if (auto assoc = st.sidecars.find(f->path); assoc != st.sidecars.end()) want = &assoc->second;
    }
    auto stored = st.storedSubs.find(ps.PartID);
    const auto& have = stored == st.storedSubs.end() ? none : stored->second;
    const bool replaceSubs = *want != have;
    std::string movieHash;
    if (ps.MovieHash.empty() && f->size >= movieHashMinSize) {
      if (auto h = Hashes(f->path, f->size)) movieHash = h->movieHash;
    }
    if (!replaceSubs && movieHash.empty()) continue;
    PartFix fix{ps.PartID, ps.ItemID, f->path, replaceSubs, replaceSubs ? *want : none, std::move(movieHash)};
    std::string detail;
    if (!fix.replaceSubs) {
      detail = "moviehash backfilled";
    } else {
      detail = fmt::format("subtitle set changed ({} sidecars)", fix.subs.size());
      if (!fix.movieHash.empty()) detail += ", moviehash backfilled";
    }
    log.debug(fmt::format("Scanner: '{}' (part {}): {}", fix.path, fix.partID, detail));
    fixes.push_back(std::move(fix));
  }
  for (std::size_t at = 0; at < fixes.size(); at += repairChunk) {
    if (ctx.done()) return base::Fail(ctx.err());
    auto tx = deps.Store.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    int64_t updated = 0;
    for (std::size_t i = at; i < std::min(fixes.size(), at + repairChunk); ++i) {
      const PartFix& fix = fixes[i];
      if (fix.replaceSubs) {
        if (auto r = deps.Store.ReplaceExternalSubtitlesTx(ctx, *tx, fix.partID, fix.subs); !r) return r;
        if (auto r = deps.Store.TouchItemTx(ctx, *tx, fix.itemID); !r) return r;
        ++updated;
      }
      if (!fix.movieHash.empty()) {
        if (auto r = deps.Store.SetPartMovieHashTx(ctx, *tx, fix.partID, fix.movieHash); !r) return r;
      }
    }
    if (auto r = tx->commit(); !r) return r;
    stats.ItemsUpdate += updated;
  }
  if (!fixes.empty()) {
    log.info(fmt::format("Scanner: reconciled {} unchanged parts in place in {:.2f} sec", fixes.size(),
                         secondsSince(started)));
  }
  return {};
}

base::Result<void> Core::importLocalAssets(const base::Context& ctx, const store::Library& library,
                                           const WalkResult& walked, const ScanState& st, Stats& stats,
                                           std::unordered_set<int64_t>& localPosters) {
  // What was read beside the walk, unless this scan (or anyone) has written since.
  const bool current = st.readGeneration == deps.Store.CatalogueGeneration();
  std::optional<store::PartTrees> reread;
  if (!current) {
    auto trees = deps.Store.PartsWithHierarchy(ctx, library.ID);
    if (!trees) return base::Fail(trees.error());
    reread = std::move(*trees);
  }
  const store::PartTrees* all = current ? &st.trees : &*reread;
  // This pass's parts: in a full scan of an unchanged library every part, which need no copy.
  std::size_t walkedParts = 0;
  for (const FoundFile& f : walked.found) walkedParts += all->contains(f.path) ? 1 : 0;
  store::PartTrees some;
  if (walkedParts < all->size()) {
    for (const FoundFile& f : walked.found) {
      if (auto it = all->find(f.path); it != all->end()) some.emplace(it->first, it->second);
    }
  }
  const store::PartTrees& pass = walkedParts < all->size() ? some : *all;
  auto posters = applyLocalAssets(*this, deps.Store, ctx, library, pass, *all, walked.listing, locationRoots(library),
                                  stats, current ? &st.assetRows : nullptr);
  if (!posters) return base::Fail(posters.error());
  localPosters = std::move(*posters);
  return {};
}

void Core::artworkStage(const base::Context& ctx, const store::Library& library, const std::vector<ArtJob>& jobs,
                        const std::unordered_set<int64_t>& localPosters) {
  if (deps.FfmpegPath.empty() || jobs.empty()) return;
  base::Logger log = logger();
  auto started = std::chrono::steady_clock::now();
  log.debug(fmt::format("Scanner: artwork stage — {} frame-grab posters to extract", jobs.size()));
  int64_t total = static_cast<int64_t>(jobs.size());
  progress(library.ID, "artwork", 0, total, "");
  toolrun::ToolContext tctx = toolrun::ContextWithLogger(ctx, log);
  int64_t handled = 0, made = 0, failed = 0, skipped = 0;
  for (const ArtJob& job : jobs) {
    if (ctx.done()) break;
    ++handled;
    if (localPosters.contains(job.itemID)) {
      log.verbose(fmt::format("Scanner: item {} has a local poster — skipping the frame grab", job.itemID));
      ++skipped;
      continue;
    }
    // Written beside its final name and moved into place, so a failed grab never costs the
    // item a poster it had.
    std::string dir = base::JoinPath(base::JoinPath(deps.AssetsDir, "items"), std::to_string(job.itemID));
    std::string out = base::JoinPath(dir, "poster.jpg");
    std::string tmp = base::JoinPath(dir, "poster.tmp.jpg");
    auto source = base::CheckLibraryFile(job.path, deps.DataDir);
    auto r = source ? analyze::ExtractPoster(deps.Tools, tctx, deps.FfmpegPath, *source, job.attachedPicIndex,
                                             job.durationMs, lowPriority, tmp)
                    : base::Result<void>(base::Fail(source.error()));
    if (r && ::rename(tmp.c_str(), out.c_str()) != 0) {
      r = base::Fail(fmt::format("rename {}: {}", tmp, base::ErrnoText(errno)));
      ::unlink(tmp.c_str());
    }
    if (!r) {
      log.debug(fmt::format("Scanner: poster extraction from '{}' failed: {}", job.path, r.error().message()));
      ++failed;
    } else {
      log.debug(fmt::format("Scanner: extracted a poster for item {} from '{}'", job.itemID, job.path));
      ++made;
    }
    progress(library.ID, "artwork", handled, total, base::PathBase(job.path));
  }
  log.info(fmt::format("Scanner: artwork stage took {:.2f} sec — {} posters, {} failed, {} skipped for local art",
                       secondsSince(started), made, failed, skipped));
}

}  // namespace orvo::scanner
