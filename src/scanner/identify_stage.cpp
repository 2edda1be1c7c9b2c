// The "scanning" stage: new and changed files identified and hashed on a pool of workers, then
// committed in batches, with show and season containers and moved files recognised by content.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "analyze/part_assets.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "scanner/batches.h"
#include "scanner/core.h"
#include "store/part_refresh.h"

namespace orvo::scanner {

namespace {

std::string idList(const std::vector<int64_t>& ids) {
  std::vector<std::string> parts;
  for (int64_t id : ids) parts.push_back(std::to_string(id));
  return base::FormatList(parts);
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
// worker, and 16 processors into eight.
int scanWorkers(bool lowPriority) {
  if (lowPriority) return 1;
  unsigned cpus = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cpus, 1u, 8u));
}

// Workers run IdentifyOne and push each Probed into a bounded queue; drainBatches gets add, which
// collects a batch, and flush, which writes it in one transaction. Those two share batch,
// containers, st and stats without a lock, so they must run one at a time, and the workers must
// keep out of that state, st.disks excepted.
base::Result<void> Core::identifyStage(const base::Context& ctx, const store::Library& library,
                                       const std::vector<FoundFile>& changed, ScanState& st, Stats& stats) {
  base::Logger log = Logger();
  const int64_t total = static_cast<int64_t>(changed.size());
  ReportProgress(library.ID, "scanning", 0, total, "");
  if (changed.empty()) return {};
  const int workers = scanWorkers(lowPriority);
  log.Debug(fmt::format("Scanner: identifying {} files with {} worker{}", total, workers,
                        lowPriority ? " (low priority)" : "s"));

  // Governs the workers and their pushes; the writes in flush run under ctx itself.
  base::Context wctx = ctx.WithCancel();
  base::BoundedQueue<Probed> results(stageBatchSize);
  // Atomic because several workers add to it. It counts files whose name could not be parsed; one
  // that could not be read gets the same event and a warning instead.
  std::atomic<int64_t> skipped{0};

  auto skip = [&](const FoundFile& f) {
    ReportItemEvent({"scan.skipped", library.ID, 0, std::string(base::PathBase(f.path)), f.path, 0, {}});
  };
  // Declared after the locals its callback refers to, so it is destroyed before the queue, the
  // counter and skip. A skipped file still returns true; false can come only from Push.
  base::WorkerPool<FoundFile, Probed> pool(wctx, changed, workers, results, [&](const FoundFile& f) {
    auto r = IdentifyOne(library, f);
    if (!r) {
      // Once the stage is cancelled, a failure is neither logged nor reported as a skip.
      if (wctx.Done()) return true;
      log.Warn(fmt::format("Scanner: could not identify '{}': {}", f.path, r.error().Message()));
      skip(f);
      return true;
    }
    if (!*r) {
      ++skipped;
      skip(f);
      return true;
    }
    store::PartFile& found = (*r)->file.Found;
    // Looked up by the real folder, links resolved, so a linked file is placed by where its bytes
    // are.
    hostinfo::DiskPlace place = st.disks->Of(found.RealDir);
    found.Disk = std::move(place.Disk);
    found.DiskDir = std::move(place.Dir);
    return results.Push(wctx, std::move(**r));
  });

  // The show and season ids of each season met in this scan: SeasonGUID -> (show, season).
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> containers;
  std::vector<Probed> batch;

  auto add = [&](Probed rec) {
    ++stats.FilesProbed;
    rec.at = std::chrono::system_clock::now();
    ReportProgress(library.ID, "scanning", stats.FilesProbed, total,
                   displayTitle(rec.file, rec.show ? &*rec.show : nullptr));
    batch.push_back(std::move(rec));
    return batch.size();
  };

  // What the probe stage learns of a part this batch wrote.
  auto identifiedOf = [&](const Probed& rec, int64_t partID, int64_t itemID, std::string title, bool created) {
    Identified idf;
    idf.ref.PartID = partID;
    idf.ref.ItemID = itemID;
    idf.ref.LibraryID = library.ID;
    // flush sets ParentID to the season's id before it calls this, and SeasonID relies on that
    // order.
    if (rec.show) {
      idf.ref.SeasonID = rec.file.ParentID;
      idf.ref.SeasonIdx = rec.show->Season;
      idf.ref.EpisodeIdx = rec.file.Idx.value_or(0);
      idf.ref.Episode = true;
    }
    idf.ref.Title = std::move(title);
    idf.created = created;
    return idf;
  };

  // Writes the batch and commits, and only then fills st.ids, removes asset files and reports
  // events, so no event or file removal refers to rows that failed to commit. On an error the
  // batch is kept while containers, st.missingByHash and stats may already have changed, so a
  // failed flush cannot simply be called again.
  auto flush = [&]() -> base::Result<void> {
    if (batch.empty()) return {};
    auto tx = deps.Store.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    std::vector<ItemEvent> events;
    std::vector<Identified> made;
    std::vector<int64_t> replaced;
    std::vector<int64_t> stale;  // parts refreshed in place with new content
    for (Probed& rec : batch) {
      store::ProbedFile& file = rec.file;
      std::string title = displayTitle(file, rec.show ? &*rec.show : nullptr);
      if (rec.show) {
        // The first file of a season has its containers ensured in the store; later files, in this
        // batch or a following one, take the ids from the map.
        auto it = containers.find(rec.show->SeasonGUID);
        if (it == containers.end()) {
          auto ids = deps.Store.EnsureShowPath(ctx, *tx, library.ID, *rec.show);
          if (!ids) return base::Fail(ids.error().Wrap("show path " + file.Path));
          if (ids->ShowCreated) {
            ++stats.ItemsAdded;
            log.Debug(fmt::format("Scanner: created show '{}' (item {})", rec.show->ShowTitle, ids->ShowID));
          }
          it = containers.emplace(rec.show->SeasonGUID, std::pair{ids->ShowID, ids->SeasonID}).first;
        }
        file.ParentID = it->second.second;
      }
      // A file without sidecars gets an empty list here, and the subtitle replacement below still
      // runs with it.
      const auto& subs = st.sidecars[file.Path];
      // Three outcomes follow. Take a known path stored with hash A: A again, or a B that no
      // missing file had, refreshes the part in place; a B that belongs to a missing file is a
      // move. An unknown path is a move if its hash is among the missing, otherwise an upsert.
      auto gone = st.missingByHash.find(file.ContentHash);

      // A file whose path is unchanged stays its part and item, whatever happened to its content
      // or times, so every user's state and the item's match stay; only the part's facts are
      // refreshed (probed afresh). Only a gone file's content arriving here makes it a move.
      if (auto here = st.known.find(file.Path);
          here != st.known.end() && (here->second.ContentHash == file.ContentHash || gone == st.missingByHash.end())) {
        const store::PartStat& p = here->second;
        const bool contentChanged = p.ContentHash != file.ContentHash;
        if (auto r = store::RefreshPartTx(*tx, p.PartID, p.ItemID, file, contentChanged, nowMillis()); !r)
          return base::Fail(r.error().Wrap("upsert " + file.Path));
        if (file.ParentID > 0) {
          if (auto r = deps.Store.PlaceItemTx(ctx, *tx, p.ItemID, file.ParentID, file.Idx); !r)
            return base::Fail(r.error().Wrap("upsert " + file.Path));
        }
        if (auto r = deps.Store.ReplaceExternalSubtitlesTx(ctx, *tx, p.PartID, subs); !r) {
          return base::Fail(r.error().Wrap("upsert " + file.Path));
        }
        made.push_back(identifiedOf(rec, p.PartID, p.ItemID, title, false));
        // The part keeps its id, so assets stored under that id would go on describing the old
        // content.
        if (contentChanged) stale.push_back(p.PartID);
        ++stats.ItemsUpdate;
        log.Debug(fmt::format("Scanner: '{}' changed in place — keeping part {} (item {}){}", file.Path, p.PartID,
                              p.ItemID, contentChanged ? ", its analysis outputs are dropped" : ""));
        events.push_back({"scan.item", library.ID, p.ItemID, title, "", 0, rec.at});
        continue;
      }

      if (gone != st.missingByHash.end()) {
        // A copy, because erasing gone below would leave a reference dangling while p is still
        // needed for the second erase, the log and the event.
        store::PartStat p = gone->second;
        // A file moved over another known file replaces that file's part first, so the two never
        // share a path.
        if (auto there = st.known.find(file.Path); there != st.known.end() && there->second.PartID != p.PartID) {
          if (auto del = deps.Store.DeletePartMediaTx(ctx, *tx, there->second.PartID); !del)
            return base::Fail(del.error().Wrap("upsert " + file.Path));
          // Its assets go after the commit, and a non-empty list triggers the check for items left
          // without media.
          replaced.push_back(there->second.PartID);
        }
        if (auto r = deps.Store.MovePartTx(ctx, *tx, p.PartID, file); !r)
          return base::Fail(r.error().Wrap("upsert " + file.Path));
        if (file.ParentID > 0) {
          if (auto r = deps.Store.PlaceItemTx(ctx, *tx, p.ItemID, file.ParentID, file.Idx); !r)
            return base::Fail(r.error().Wrap("upsert " + file.Path));
        }
        if (auto r = deps.Store.ReplaceExternalSubtitlesTx(ctx, *tx, p.PartID, subs); !r) {
          return base::Fail(r.error().Wrap("upsert " + file.Path));
        }
        // Both records of the missing part go, so one vanished file accounts for one arrival and
        // is no longer listed as missing. No Identified entry is made for a move, whose content
        // hash is the one already stored.
        st.missingByHash.erase(gone);
        std::erase_if(st.missing, [&](const store::PartStat& m) { return m.PartID == p.PartID; });
        ++stats.ItemsUpdate;
        log.Debug(fmt::format("Scanner: '{}' moved from '{}' — keeping part {} (item {})", file.Path, p.Path, p.PartID,
                              p.ItemID));
        events.push_back({"scan.item", library.ID, p.ItemID, title, "", 0, rec.at});
        continue;
      }

      auto up = deps.Store.UpsertProbedFile(ctx, *tx, library.ID, deps.ServerID, file);
      if (!up) return base::Fail(up.error().Wrap("upsert " + file.Path));
      if (auto r = deps.Store.ReplaceExternalSubtitlesTx(ctx, *tx, up->PartID, subs); !r) {
        return base::Fail(r.error().Wrap("upsert " + file.Path));
      }
      made.push_back(identifiedOf(rec, up->PartID, up->ItemID, title, up->Created));
      replaced.insert(replaced.end(), up->ReplacedPartIDs.begin(), up->ReplacedPartIDs.end());
      log.Debug(fmt::format("Scanner: {} '{}' (item {}, part {}) from '{}'", up->Created ? "added" : "updated", title,
                            up->ItemID, up->PartID, file.Path));
      if (!up->ReplacedPartIDs.empty()) {
        log.Debug(fmt::format("Scanner: part {} replaced parts {} — their analysis outputs are dropped", up->PartID,
                              idList(up->ReplacedPartIDs)));
      }
      // A new item raises item.added and then scan.item; an existing one raises scan.item alone.
      if (up->Created) {
        ++stats.ItemsAdded;
        events.push_back({"item.added", library.ID, up->ItemID, title, "", 0, rec.at});
      } else {
        ++stats.ItemsUpdate;
      }
      events.push_back({"scan.item", library.ID, up->ItemID, title, "", 0, rec.at});
    }
    // A replaced media row may have been its item's last one: that film or episode leaves the
    // catalogue with the same commit, so it never stays live without anything to play.
    int64_t trashed = 0;
    if (!replaced.empty()) {
      auto n = deps.Store.TrashMedialessItemsTx(ctx, *tx);
      if (!n) return base::Fail(n.error());
      trashed = *n;
    }
    if (auto r = tx->Commit(); !r) return r;
    log.Verbose(fmt::format("Scanner: committed a batch of {} files", batch.size()));
    if (trashed > 0) {
      stats.ItemsRemove += trashed;
      log.Debug(fmt::format("Scanner: {} items left without media by replaced parts moved to the trash", trashed));
    }
    batch.clear();
    // std::move is only a cast here; the move happens inside the assignment, after PartID has been
    // read as the key.
    for (Identified& idf : made) st.ids[idf.ref.PartID] = std::move(idf);
    for (int64_t partID : replaced) analyze::RemovePartAssets(deps.AssetsDir, deps.CacheDir, partID);
    for (int64_t partID : stale) analyze::RemovePartAssets(deps.AssetsDir, deps.CacheDir, partID);
    for (ItemEvent& ev : events) ReportItemEvent(std::move(ev));
    return {};
  };

  auto drained = drainBatches(results, stageBatchDelay, stageBatchSize, add, flush);
  // Taken from the workers' counter after the drain, also when drained holds an error.
  stats.FilesSkipped = skipped.load();
  return drained;
}

}  // namespace orvo::scanner
