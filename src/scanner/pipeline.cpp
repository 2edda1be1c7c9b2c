// The scan of one library: the run record, the phases in their order, the in-place repairs of
// unchanged parts, the local-asset import over the walked files and the poster frame grabs.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "analyze/frames.h"
#include "base/files.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "scanner/core.h"
#include "scanner/hashes.h"
#include "scanner/local_assets.h"
#include "scanner/metadata.h"
#include "store/local_assets.h"

namespace orvo::scanner {

namespace {

// The number of fixes reconcileUnchanged commits in one transaction.
constexpr std::size_t repairChunk = 50;
// Unchanged parts with fewer bytes than this are not read to fill in an absent movie hash; a file
// of exactly this size is.
constexpr int64_t movieHashMinSize = 131072;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The path with its symbolic links resolved; the part below the deepest existing folder is kept
// as written (it cannot hold a link that does not exist yet).
std::string resolveExisting(const std::string& clean) {
  // Climbs from the full path towards the root until realpath succeeds, moving each name it drops
  // to the front of rest. If /media/films links to /mnt/a and holds no "new" folder,
  // /media/films/new/x fails twice, then resolves to /mnt/a and returns /mnt/a/new/x.
  std::string p = clean;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return rest.empty() ? std::string(buf) : base::JoinPath(buf, rest);
    // Without this stop the loop would never end, since the parent of "/" or "." is no shorter
    // path to try.
    if (p == "/" || p == ".") return clean;
    std::string_view name = base::PathBase(p);
    rest = rest.empty() ? std::string(name) : std::string(name) + "/" + rest;
    p = base::PathDir(p);
  }
}

// One repair of an unchanged part: a new sidecar set and/or a backfilled movie hash.
struct PartFix {
  int64_t partID = 0;
  int64_t itemID = 0;
  std::string path;
  // Kept apart from subs because an empty set is a valid replacement: it clears the stored
  // subtitles of a part whose sidecars are gone.
  bool replaceSubs = false;
  std::vector<store::ExternalSubtitle> subs;
  std::string movieHash;
};

}  // namespace

int64_t nowMillis() { return base::NowMs(); }

// A cancelled context can surface as some other failure from the work it interrupted. Such an
// error is given the cancellation's kind, with its own message kept behind the cause, so that Scan
// records the run as cancelled and not as failed. No error stays no error, even when the context
// is done by now.
std::optional<base::Error> cancelledErr(const base::Context& ctx, std::optional<base::Error> err) {
  if (!err || !ctx.Done()) return err;
  base::Error cause = ctx.Err();
  if (err->Is(*cause.Kind())) return err;
  return base::Error(cause.Message() + ": " + err->Message(), cause.Kind());
}

// Maps a requested folder to the spelling it has below a configured location. With location
// /media/films linked to /mnt/a, a request for /mnt/a/Alien returns /media/films/Alien, so that
// paths keep the location's form. The first location that contains the folder wins, and an empty
// request stays empty, meaning no restriction.
base::Result<std::string> Core::ScanSubtree(const store::Library& library, std::string_view subtree) const {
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

// Brackets the staged scan with a run record. A bad subtree is rejected before the run is opened
// and so leaves no record; once it is open, success, failure and cancellation alike go through
// FinishScanRun.
ScanOutcome Core::Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree) {
  auto sub = ScanSubtree(library, subtree);
  if (!sub) return {std::nullopt, sub.error()};
  auto runID = deps.Store.StartScanRun(ctx, library.ID);
  if (!runID) return {std::nullopt, runID.error()};
  base::Logger log = Logger();
  log.Debug(fmt::format("Scan run {} opened for library {} '{}'", *runID, library.ID, library.Title));

  Stats stats;
  std::optional<base::Error> err = cancelledErr(ctx, Scan(ctx, library, *sub, stats));
  std::string outcome = "ok";
  if (err) {
    outcome =
        (err->Is(base::ErrCanceled) || err->Is(base::ErrDeadlineExceeded)) ? "cancelled" : "failed: " + err->Message();
  }
  log.Debug(fmt::format("Scan run {} closed — {} files seen, {} probed, {} added, {} updated, {} removed ({})", *runID,
                        stats.FilesSeen, stats.FilesProbed, stats.ItemsAdded, stats.ItemsUpdate, stats.ItemsRemove,
                        outcome));
  // The record must be closed after a cancellation too, so these writes use a context that no
  // longer follows the caller's. A failure to write it is only logged and does not change the
  // outcome of the scan.
  base::Context closeCtx = ctx.WithoutCancel();
  if (auto r = deps.Store.FinishScanRun(closeCtx, *runID, stats.FilesSeen, stats.FilesProbed, stats.ItemsAdded,
                                        stats.ItemsUpdate, stats.ItemsRemove, err);
      !r) {
    log.Warn(fmt::format("Recording scan run {} failed: {}", *runID, r.error().Message()));
  } else if (!stats.UnreachableLocations.empty()) {
    // A finished run still tells that some of its library was out of reach.
    std::string note =
        fmt::format("locations unreachable, their parts kept: {}", base::FormatList(stats.UnreachableLocations));
    if (auto n = deps.Store.NoteScanRun(closeCtx, *runID, note); !n) {
      log.Warn(fmt::format("Recording scan run {} failed: {}", *runID, n.error().Message()));
    }
  }
  // The counts are returned beside an error as well, because work done before the failure may
  // already be committed.
  return {std::move(stats), std::move(err)};
}

// Runs the stages in a fixed order over one ScanState, each using what earlier ones left there:
// commitChanged works from st.changed, reconcileUnchanged and recordDisks from st.unchanged. Up to
// AnalyzeLibrary the first error ends the scan, so removeMissing is not reached after a failed or
// cancelled commit.
std::optional<base::Error> Core::Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree,
                                      Stats& stats) {
  // Read once here and kept on the object, so the poster grabs in artworkStage use the value this
  // scan started with.
  lowPriority = deps.Prefs.Get(ctx, prefs::kScannerLowPriority);
  ScanState st;
  // One disk table serves the whole scan; a supplied factory takes the place of the default mount
  // table.
  st.disks = deps.Disks ? deps.Disks() : std::make_unique<hostinfo::MountTable>();
  if (auto r = walkAndRead(ctx, library, subtree, st, stats); !r) return r.error();
  tieSidecars(subtree, st);
  detectChanges(st);
  if (auto r = reportUnchanged(ctx, library, st); !r) return r.error();
  findMissing(library, subtree, st, stats);
  if (auto r = commitChanged(ctx, library, st, stats); !r) return r.error();
  if (auto r = reconcileUnchanged(ctx, library, st, stats); !r) return r.error();
  if (auto r = recordDisks(ctx, st); !r) return r.error();
  if (auto r = removeMissing(ctx, library, st, stats); !r) return r.error();
  if (auto r = AnalyzeLibrary(ctx, library, subtree, st, stats); !r) return r.error();
  // From here a cancellation only cuts the remaining stages short: the scan still succeeds.
  if (!ctx.Done()) {
    // Must come before artworkStage, which consults st.localPosters to leave out items that have
    // artwork of their own.
    if (auto r = importLocalAssets(ctx, library, st, stats); !r) return r.error();
  }
  artworkStage(ctx, library, st);
  if (!ctx.Done() && metadata) metadata->MatchLibrary(ctx, library, stats);
  return std::nullopt;
}

base::Result<void> Core::commitChanged(const base::Context& ctx, const store::Library& library, ScanState& st,
                                       Stats& stats) {
  auto started = std::chrono::steady_clock::now();
  if (auto r = identifyStage(ctx, library, st.changed, st, stats); !r) return r;
  ReportProgress(library.ID, "scanning", stats.FilesProbed, static_cast<int64_t>(st.changed.size()), "");
  Logger().Info(
      fmt::format("Scanner: scanning stage took {:.2f} sec — {} files identified, {} added, {} updated, {} "
                  "skipped",
                  secondsSince(started), stats.FilesProbed, stats.ItemsAdded, stats.ItemsUpdate, stats.FilesSkipped));
  // Reports a cancellation as an error even when the stage itself ended without one, so Scan does
  // not go on to the later stages with part of the changes unhandled.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return {};
}

// Works in two passes: the first compares and hashes without a transaction open, the second writes
// the collected fixes in chunks. Slow file reads therefore never hold up a write transaction.
base::Result<void> Core::reconcileUnchanged(const base::Context& ctx, const store::Library& library,
                                            const ScanState& st, Stats& stats) {
  base::Logger log = Logger();
  auto started = std::chrono::steady_clock::now();
  // Stands in for an absent entry on either side of the comparison, so a part without sidecars and
  // without stored subtitles compares equal and needs no fix.
  static const std::vector<store::ExternalSubtitle> none;
  std::vector<PartFix> fixes;
  for (const auto& [f, part] : st.unchanged) {
    const store::PartStat& ps = *part;
    // Most unchanged parts need nothing: a fix is only made for one that does.
    const std::vector<store::ExternalSubtitle>* want = &none;
    if (!st.sidecars.empty()) {
      if (auto assoc = st.sidecars.find(f->path); assoc != st.sidecars.end()) want = &assoc->second;
    }
    auto stored = st.storedSubs.find(ps.PartID);
    const auto& have = stored == st.storedSubs.end() ? none : stored->second;
    // Compares whole vectors, so an added, removed or altered entry counts as a change, and so
    // does a different order.
    const bool replaceSubs = *want != have;
    std::string movieHash;
    if (ps.MovieHash.empty() && f->size >= movieHashMinSize) {
      // A failed hash is no error here. movieHash stays empty, nothing is stored for it, and a
      // later scan that finds the part unchanged tries again.
      if (auto h = Hashes(f->path, f->size, base::FileRule::Media(kept, library.Locations, f->Stamp())))
        movieHash = h->movieHash;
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
    log.Debug(fmt::format("Scanner: '{}' (part {}): {}", fix.path, fix.partID, detail));
    fixes.push_back(std::move(fix));
  }
  // 120 fixes are written as 50, 50 and 20. Cancellation is checked between chunks, and an error
  // or a cancellation leaves the chunks already committed in place.
  for (std::size_t at = 0; at < fixes.size(); at += repairChunk) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto tx = deps.Store.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    int64_t updated = 0;
    for (std::size_t i = at; i < std::min(fixes.size(), at + repairChunk); ++i) {
      const PartFix& fix = fixes[i];
      if (fix.replaceSubs) {
        if (auto r = deps.Store.ReplaceExternalSubtitlesTx(ctx, *tx, fix.partID, fix.subs); !r) return r;
        // Only a new subtitle set touches the item and counts as an update; a backfilled hash is
        // written without either.
        if (auto r = deps.Store.TouchItemTx(ctx, *tx, fix.itemID); !r) return r;
        ++updated;
      }
      if (!fix.movieHash.empty()) {
        if (auto r = deps.Store.SetPartMovieHashTx(ctx, *tx, fix.partID, fix.movieHash); !r) return r;
      }
    }
    if (auto r = tx->Commit(); !r) return r;
    // Added after the commit, so the statistics never include updates of a chunk that failed.
    stats.ItemsUpdate += updated;
  }
  if (!fixes.empty()) {
    log.Info(fmt::format("Scanner: reconciled {} unchanged parts in place in {:.2f} sec", fixes.size(),
                         secondsSince(started)));
  }
  return {};
}

base::Result<void> Core::recordDisks(const base::Context& ctx, const ScanState& st) {
  // Found where they were recorded, their disk is here: parts recorded before disks were told
  // apart by their identity get it now, and a disk now seen otherwise (bound anew) is recorded.
  std::vector<store::PartDisk> disks;
  for (const auto& [f, part] : st.unchanged) {
    // The stored real folder spares resolving links again; only parts without one have theirs
    // worked out from the path.
    hostinfo::DiskPlace now =
        st.disks->Of(part->RealDir.empty() ? base::ResolvePath(base::PathDir(f->path)) : part->RealDir);
    // An empty disk means the table could not tell, and then what is recorded stays. A part is
    // also left out when both disk and folder match the record, so the list holds only real
    // differences.
    if (now.Disk.empty() || (now.Disk == part->Disk && now.Dir == part->DiskDir)) continue;
    disks.push_back({part->PartID, std::move(now.Disk), std::move(now.Dir)});
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  return deps.Store.SetPartDisks(ctx, disks);
}

base::Result<void> Core::importLocalAssets(const base::Context& ctx, const store::Library& library, ScanState& st,
                                           Stats& stats) {
  const WalkResult& walked = st.walked;
  // What was read beside the walk, unless this scan (or anyone) has written since.
  const bool current = st.readGeneration == deps.Store.CatalogueGeneration();
  // Holds the trees read anew when the catalogue has moved on. It is declared at this level
  // because all may point into it until the end of the method.
  std::optional<store::PartTrees> reread;
  if (!current) {
    auto trees = deps.Store.PartsWithHierarchy(ctx, library.ID);
    if (!trees) return base::Fail(trees.error());
    reread = std::move(*trees);
  }
  const store::PartTrees* all = current ? &st.trees : &*reread;
  // This pass's parts: in a full scan of an unchanged library every part, which need no copy.
  std::size_t walkedParts = 0;
  // Counts first, so the trees are copied only if some part of the library was not walked.
  for (const FoundFile& f : walked.found) walkedParts += all->contains(f.path) ? 1 : 0;
  store::PartTrees some;
  // If 3 of 1000 catalogued parts were walked, only those 3 are copied. Walked files without a
  // catalogue entry are passed over.
  if (walkedParts < all->size()) {
    for (const FoundFile& f : walked.found) {
      if (auto it = all->find(f.path); it != all->end()) some.emplace(it->first, it->second);
    }
  }
  const store::PartTrees& pass = walkedParts < all->size() ? some : *all;
  // Gets both this pass's parts and all the library's parts. The asset rows belong to the same
  // early read as st.trees, so once that is out of date a null is passed in their place.
  auto posters = applyLocalAssets(*this, deps.Store, ctx, library, pass, *all, walked.listing, locationRoots(library),
                                  stats, current ? &st.assetRows : nullptr);
  if (!posters) return base::Fail(posters.error());
  st.localPosters = std::move(*posters);
  return {};
}

// Returns no error: a failed grab is logged and counted, and the loop goes on with the next job. A
// cancellation ends the loop early but still reaches the summary, so its numbers cover the jobs
// handled so far.
void Core::artworkStage(const base::Context& ctx, const store::Library& library, const ScanState& st) {
  const std::vector<ArtJob>& jobs = st.posterJobs;
  if (deps.FfmpegPath.empty() || jobs.empty()) return;
  base::Logger log = Logger();
  auto started = std::chrono::steady_clock::now();
  log.Debug(fmt::format("Scanner: artwork stage — {} frame-grab posters to extract", jobs.size()));
  int64_t total = static_cast<int64_t>(jobs.size());
  ReportProgress(library.ID, "artwork", 0, total, "");
  toolrun::ToolContext tctx = toolrun::ContextWithLogger(ctx, log);
  int64_t handled = 0, made = 0, failed = 0, skipped = 0;
  for (const ArtJob& job : jobs) {
    if (ctx.Done()) break;
    ++handled;
    // Local artwork takes precedence, so the video is not even opened for such an item.
    if (st.localPosters.contains(job.itemID)) {
      log.Verbose(fmt::format("Scanner: item {} has a local poster — skipping the frame grab", job.itemID));
      ++skipped;
      continue;
    }
    // Written beside its final name and moved into place, so a failed grab never costs the
    // item a poster it had.
    std::string dir = base::JoinPath(base::JoinPath(deps.AssetsDir, "items"), std::to_string(job.itemID));
    std::string out = base::JoinPath(dir, "poster.jpg");
    std::string tmp = base::JoinPath(dir, "poster.tmp.jpg");
    // The opened file stays alive in source until the extraction is done, since the tool reads
    // through its input and path. A file that cannot be opened becomes an error result and takes
    // the same failure path as a failed grab.
    auto source = base::LibraryFile::Open(job.path, base::FileRule::Media(kept, library.Locations, job.catalogued));
    auto r = source ? analyze::ExtractPoster(deps.Tools, tctx.WithInput(source->Input()), deps.FfmpegPath,
                                             source->ToolPath(), job.attachedPicIndex, job.durationMs, lowPriority, tmp)
                    : base::Result<void>(base::Fail(source.error()));
    // The rename runs only after a successful grab, and its own failure turns the result into an
    // error, so the job is counted as failed.
    if (r && ::rename(tmp.c_str(), out.c_str()) != 0) {
      // The message is built before unlink, which could overwrite errno.
      r = base::Fail(fmt::format("rename {}: {}", tmp, base::ErrnoText(errno)));
      ::unlink(tmp.c_str());
    }
    if (!r) {
      const std::string why = source ? source->Named(r.error().Message()) : r.error().Message();
      log.Debug(fmt::format("Scanner: poster extraction from '{}' failed: {}", job.path, why));
      ++failed;
    } else {
      log.Debug(fmt::format("Scanner: extracted a poster for item {} from '{}'", job.itemID, job.path));
      ++made;
    }
    ReportProgress(library.ID, "artwork", handled, total, base::PathBase(job.path));
  }
  log.Info(fmt::format("Scanner: artwork stage took {:.2f} sec — {} posters, {} failed, {} skipped for local art",
                       secondsSince(started), made, failed, skipped));
}

}  // namespace orvo::scanner
