// One part's own file identified again for a play: where the file is now, its stamp, hashes and
// probe, under the scan's rules, recorded on that part alone. Nothing else of its folder or
// library is looked at, added, matched or removed: that stays the work of the scans the folder
// watcher queues once the library has been quiet.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "analyze/part_assets.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "scanner/core.h"
#include "scanner/extensions.h"
#include "scanner/hashes.h"
#include "scanner/probe_stage.h"
#include "store/part_refresh.h"

namespace orvo::scanner {

namespace {

// Whether a file modified at mtimeNs (Unix ns) was written to within the settle time: a time in
// the future, beyond it, tells nothing.
bool writtenLately(int64_t mtimeNs) {
  const int64_t age = base::NowMs() * 1'000'000 - mtimeNs;
  const int64_t settle = std::chrono::duration_cast<std::chrono::nanoseconds>(SettleTime).count();
  return age > -settle && age < settle;
}

// The video file in path's folder that is the recorded file (the same device and inode) under
// another name, as a rename within its folder leaves it; hidden names are passed over as the walk
// passes them. Empty when there is none.
std::string renamedInFolder(const std::string& path, const base::FileStamp& recorded) {
  const std::string folder = base::PathDir(path);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
  if (!d) return {};
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.starts_with('.') || !IsVideoExt(base::LowerASCII(base::PathExt(name)))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (uint64_t(st.st_dev) == recorded.Dev && uint64_t(st.st_ino) == recorded.Ino) return base::JoinPath(folder, name);
  }
  return {};
}

}  // namespace

base::Result<std::optional<store::PartRef>> Core::ReidentifyPart(const base::Context& ctx, int64_t partID) {
  // An on-demand probe of the part waits for this, and the other way round.
  PartLocks::Held held(partLocks, partID);
  auto started = std::chrono::steady_clock::now();
  // Whatever its probe version: the part as it stands.
  auto read = deps.Store.ProbeJobByPart(ctx, partID, INT_MAX);
  if (!read) return base::Fail(read.error());
  if (!*read) return base::Fail(base::Error(fmt::format("part {} is gone", partID), &base::ErrLibraryFileMissing));
  const store::ProbeJob& job = **read;
  base::Logger log = Logger();

  // The part's path, or its very file renamed within the folder.
  std::string path = job.Path;
  const base::FileRule rule = base::FileRule::Media(kept, job.Locations);
  auto file = base::LibraryFile::Open(path, rule);
  if (!file && file.error().Is(base::ErrLibraryFileMissing) && job.Catalogued.Identified()) {
    if (std::string renamed = renamedInFolder(job.Path, job.Catalogued); !renamed.empty()) {
      path = std::move(renamed);
      file = base::LibraryFile::Open(path, rule);
    }
  }
  if (!file) return base::Fail(file.error());
  // The new name on the write transaction, unless another part has it (a second name of the
  // file, catalogued as such): the part's own file is then gone, and that part plays it.
  auto takeName = [&](db::Tx& tx, const store::ProbedFile& f) -> base::Result<void> {
    if (path == job.Path) return {};
    auto other = store::PathOfAnotherPartTx(tx, path, partID);
    if (!other) return base::Fail(other.error());
    if (*other)
      return base::Fail(
          base::Error(fmt::format("part {}: {} is another part's file", partID, path), &base::ErrLibraryFileMissing));
    return deps.Store.MovePartTx(ctx, tx, partID, f);
  };
  // The write transaction, or none when a scan recorded the part otherwise, moved it or removed
  // it since it was read here: what the scan recorded stands, and the play opens the part as the
  // catalogue holds it now.
  auto beginAsRead = [&]() -> base::Result<std::optional<db::Tx>> {
    auto tx = deps.Store.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    auto same = store::PartAsReadTx(*tx, partID, job.Path, job.Catalogued, job.ContentHash);
    if (!same) return base::Fail(same.error());
    if (!*same) return std::optional<db::Tx>();
    return std::optional<db::Tx>(std::move(*tx));
  };
  const base::FileStamp now = file->Stamp();
  if (now == job.Catalogued && job.ProbeVersion >= analyze::ProbeVersionComplete) {
    // Recorded meanwhile, or the same file under a new name, which keeps what its probe found.
    if (path == job.Path) return std::nullopt;
    store::ProbedFile moved;
    moved.Path = path;
    moved.SizeBytes = now.SizeBytes;
    moved.MtimeNs = now.MtimeNs;
    moved.Found = {now, base::PathDir(file->RealPath())};
    auto tx = beginAsRead();
    if (!tx) return base::Fail(tx.error());
    if (!*tx) return std::nullopt;
    if (auto r = takeName(**tx, moved); !r) return base::Fail(r.error());
    if (auto r = (*tx)->Commit(); !r) return base::Fail(r.error());
    log.Info(fmt::format("Scanner: part {} '{}' renamed to '{}' — recorded for a play", partID, job.Path, path));
    return std::nullopt;
  }

  auto hashes = Hashes(path, now.SizeBytes, base::FileRule::Media(kept, job.Locations, now));
  if (!hashes) {
    if (hashes.error().Is(base::ErrLibraryFileChanged))
      return base::Fail(Unsettled(path, "it changed while it was read"));
    return base::Fail(hashes.error());
  }
  // A file of other content (the hash covers the size) written to lately may still be on its way:
  // it is taken once still. The same content with a new time is a touch.
  const bool newContent = hashes->contentHash != job.ContentHash;
  if (newContent && writtenLately(now.MtimeNs))
    return base::Fail(Unsettled(path, "it was written to in the last " + base::FormatDuration(SettleTime)));

  // Probed afresh, as a scan probes a part whose file it identified again.
  store::ProbeJob probe = job;
  probe.Path = path;
  probe.Catalogued = now;
  probe.ProbeVersion = 0;
  auto probed = ProbePart(toolrun::ContextWithLogger(ctx, log), probe);
  if (!probed) {
    const base::Error& err = probed.error();
    if (err.Is(base::ErrLibraryFileChanged)) return base::Fail(Unsettled(path, "it changed while it was probed"));
    if (ctx.Done() || err.Is(base::ErrLibraryFileMissing) || err.Is(base::ErrLibraryFileRefused))
      return base::Fail(err);
    return base::Fail(base::Error(err.Message(), &ErrPartNotMedia));
  }

  store::ProbedFile found;
  found.Path = path;
  found.SizeBytes = now.SizeBytes;
  found.MtimeNs = now.MtimeNs;
  found.ContentHash = hashes->contentHash;
  found.MovieHash = hashes->movieHash;
  found.Found = probed->file;
  auto tx = beginAsRead();
  if (!tx) return base::Fail(tx.error());
  if (!*tx) return std::nullopt;
  if (newContent) {
    // Another film's file moved over this one ("mv B.mkv A.mkv"): a scan moves that film's part
    // here, keeping what was set on it; refreshed in place, this part would take its content and
    // the scan would then remove the other as gone. Left to a scan of the folder, which the play
    // asks for.
    auto others = store::PathsOfContentTx(**tx, job.LibraryID, found.ContentHash, partID);
    if (!others) return base::Fail(others.error());
    for (const std::string& other : *others) {
      struct stat st {};
      if (::lstat(other.c_str(), &st) != 0 && errno == ENOENT)
        return base::Fail(Unsettled(path, "another film's file was moved here — the scan of its folder records it"));
    }
  }
  if (auto r = takeName(**tx, found); !r) return base::Fail(r.error());
  if (auto r = store::RefreshPartTx(**tx, partID, job.ItemID, found, newContent, nowMillis()); !r)
    return base::Fail(r.error());
  if (auto r = deps.Store.ApplyProbeTx(ctx, **tx, probe, probed->file, probed->res, false, true); !r)
    return base::Fail(r.error());
  if (auto r = (*tx)->Commit(); !r) return base::Fail(r.error());
  if (newContent) analyze::RemovePartAssets(deps.AssetsDir, deps.CacheDir, partID);
  log.Info(fmt::format("Scanner: part {} '{}' changed on disk — identified again for a play in {:.2f} sec{}", partID,
                       displayTitleOf(job),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                       newContent ? ", its analysis outputs are dropped" : ""));
  log.Debug(mediaInfoLine(probed->res, job));
  return partRefOf(job.LibraryID, job);
}

}  // namespace orvo::scanner
