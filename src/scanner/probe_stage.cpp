// The "analyzing" stage: parts below the current probe version probed on a pool of workers and
// stored in batches; and the on-demand probe of one part before playback.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/library_file.h"
#include "base/paths.h"
#include "base/worker_pool.h"
#include "scanner/batches.h"
#include "scanner/core.h"
#include "scanner/probe_stage.h"

namespace orvo::scanner {

namespace {

// One probe result on its way to the database.
struct Analyzed {
  // The job as planned, kept beside the result: its path, version and HasStreams flag still decide
  // after the probe what is stored, reported and given a poster.
  store::ProbeJob job;
  analyze::Result res;
  store::PartFile file;
  // Workers push the element with this empty; add sets it as the result arrives, and the
  // "scan.analyzed" event carries it.
  std::chrono::system_clock::time_point at{};
};

// Stores one result on the open transaction: chapters only for a part without embedded streams
// or one due for a probe afresh (version 0: its file changed in place), earlier key-frame facts
// kept from version 2 on (merged into the result's streams).
base::Result<void> applyProbe(store::Store& st, const base::Context& ctx, db::Tx& tx, const store::ProbeJob& job,
                              const store::PartFile& file, analyze::Result& res) {
  // The first flag keeps earlier key-frame facts, the second writes chapters. With streams already
  // stored, version 0 gives false and true, version 1 gives false and false, version 2 gives true
  // and false. Without streams the second flag is true at any version.
  return st.ApplyProbeTx(ctx, tx, job, file, res, job.ProbeVersion >= 2, !job.HasStreams || job.ProbeVersion == 0);
}

}  // namespace

std::string displayTitleOf(const store::ProbeJob& job) {
  if (job.MetadataType == "episode") {
    // Two digits are the least width, not a limit: episode 5 prints as E05 and episode 120 as
    // E120.
    return fmt::format("{} S{:02d}E{:02d}", job.ShowTitle, job.SeasonIdx, job.EpisodeIdx);
  }
  return job.Year ? fmt::format("{} ({})", job.Title, *job.Year) : job.Title;
}

store::PartRef partRefOf(int64_t libraryID, const store::ProbeJob& job) {
  store::PartRef ref;
  ref.PartID = job.PartID;
  ref.ItemID = job.ItemID;
  ref.LibraryID = libraryID;
  ref.Episode = job.MetadataType == "episode";
  // For other types the season and episode fields keep the defaults of a fresh PartRef.
  if (ref.Episode) {
    ref.SeasonID = job.SeasonID;
    ref.SeasonIdx = job.SeasonIdx;
    ref.EpisodeIdx = job.EpisodeIdx;
  }
  ref.Title = displayTitleOf(job);
  return ref;
}

std::string mediaInfoLine(const analyze::Result& res, const store::ProbeJob& job) {
  double fps = 0;
  int64_t channels = 0;
  // The first stream of each kind with a nonzero value wins. A video stream without a frame rate
  // is passed over for the next one, and 0 is printed when none has a value.
  for (const mediafacts::ProbedStream& s : res.Streams) {
    if (fps == 0 && s.Type == "video" && s.FrameRate != 0) fps = s.FrameRate;
    if (channels == 0 && s.Type == "audio" && s.Channels != 0) channels = s.Channels;
  }
  return fmt::format(
      "[MI] part {} '{}': [{} {}/{}] Duration: {}ms, {}x{} {:.3f}fps, bitrate={}kbps, audio channels={}, {} streams, "
      "{} "
      "chapters",
      job.PartID, displayTitleOf(job), res.Container, res.VideoCodec, res.AudioCodec, res.DurationMs, res.Width,
      res.Height, fps, res.Bitrate / 1000, channels, res.Streams.size(), res.Chapters.size());
}

// With 16 CPUs and 3 jobs the smallest of 16, 8 and 3 gives 3 workers. A CPU count of 0, which
// hardware_concurrency returns when it cannot tell, is taken as 1.
int probeWorkers(bool lowPriority, std::size_t jobs, unsigned cpus) {
  if (lowPriority) return 1;
  std::size_t n = std::min<std::size_t>({std::max(cpus, 1u), 8, jobs});
  // Zero jobs would bring the minimum down to 0, so the result is raised to one worker.
  return static_cast<int>(std::max<std::size_t>(n, 1));
}

// Probes one file and returns its facts without writing them. The library stage and the on-demand
// probe share it, and each stores the result in its own transaction.
base::Result<Core::PartProbe> Core::ProbePart(const toolrun::ToolContext& ctx, const store::ProbeJob& job) {
  // ffprobe opens the checked descriptor, not the path: it reads the file the walk recorded,
  // whatever link is swapped in meanwhile. That file, still itself at its path once read, is
  // what the part is from then on.
  auto file = base::LibraryFile::Open(job.Path, base::FileRule::Media(kept, job.Locations, job.Catalogued));
  if (!file) return base::Fail(file.error());
  toolrun::ToolContext input = ctx.WithInput(file->Input());
  // The limit of 2 is the one applyProbe uses to keep earlier key-frame facts. The two must change
  // together, or a plain probe would be merged as a carried one.
  auto res = job.ProbeVersion < 2
                 ? analyze::Probe(deps.Tools, input, deps.FfprobePath, file->ToolPath(), lowPriority)
                 : analyze::ProbeCarry(deps.Tools, input, deps.FfprobePath, file->ToolPath(), lowPriority);
  if (!res) {
    const base::Error& err = res.error();
    // Only the message is rewritten; kind and code are carried over, so a caller can still tell
    // errors apart by them.
    return base::Fail(base::Error(file->Named(err.Message()), err.Kind(), err.Code()));
  }
  // This has to follow the probe, since a check made earlier would miss a file replaced during the
  // read. On failure the result is dropped and nothing is stored.
  if (auto same = file->Recheck(job.Path); !same) return base::Fail(same.error());
  return PartProbe{std::move(*res), {file->Stamp(), base::PathDir(file->RealPath())}};
}

// Workers run ProbePart and push results into a bounded queue; drainBatches hands them to add and
// flush, which collect and store them. A file that cannot be probed is counted and skipped, while
// a database error ends the stage.
base::Result<void> Core::AnalyzeLibrary(const base::Context& ctx, const store::Library& library,
                                        std::string_view subtree, ScanState& st, Stats& stats) {
  base::Logger log = Logger();
  auto started = std::chrono::steady_clock::now();
  const IdentifiedMap& ids = st.ids;
  // The list read beside the walk serves only while the catalogue's write generation is unchanged;
  // otherwise the parts are queried again. Either way due is a separate list, so the filter below
  // leaves st.probeDue as it was.
  base::Result<std::vector<store::ProbeJob>> due =
      st.probeDue && st.readGeneration == deps.Store.CatalogueGeneration()
          ? *st.probeDue
          : deps.Store.PartsNeedingProbe(ctx, library.ID, analyze::ProbeVersionComplete, subtree);
  if (!due) return base::Fail(due.error());
  // Parts kept for a location this scan found out of reach cannot be probed now; they wait for
  // a scan that finds their files again.
  std::erase_if(*due, [&](const store::ProbeJob& job) {
    return std::any_of(stats.UnreachableLocations.begin(), stats.UnreachableLocations.end(),
                       [&](const std::string& loc) { return base::PathWithin(loc, job.Path); });
  });
  std::vector<ArtJob>& posters = st.posterJobs;
  // Leaves before the first progress report, so this stage stays silent when nothing is due.
  if (due->empty()) return {};
  const int64_t total = static_cast<int64_t>(due->size());
  ReportProgress(library.ID, "analyzing", 0, total, "");
  const int workers = probeWorkers(lowPriority, due->size(), std::thread::hardware_concurrency());
  log.Debug(fmt::format("Scanner: analyzing {} parts of library {} with {} workers", total, library.ID, workers));

  base::Context wctx = ctx.WithCancel();
  toolrun::ToolContext tctx = toolrun::ContextWithLogger(wctx, log);
  base::BoundedQueue<Analyzed> results(stageBatchSize);
  std::atomic<int64_t> failed{0};
  // Declared after the queue, the counter and the tool context, so it is destroyed before them:
  // the worker function refers to all three.
  base::WorkerPool<store::ProbeJob, Analyzed> pool(wctx, *due, workers, results, [&](const store::ProbeJob& job) {
    auto res = ProbePart(tctx, job);
    if (!res) {
      // Once the context has ended, a probe error is put down to the cancellation and is neither
      // counted nor reported as a skipped file.
      if (wctx.Done()) return true;
      // Nothing is stored for a failed part, so it stays below the current version and is due
      // again. The counter is atomic because several workers may raise it at once.
      ++failed;
      log.Warn(
          fmt::format("Scanner: analysis of '{}' failed — retried next scan: {}", job.Path, res.error().Message()));
      ReportItemEvent({"scan.skipped", library.ID, 0, std::string(base::PathBase(job.Path)), job.Path, 0, {}});
      return true;
    }
    return results.Push(wctx, Analyzed{job, std::move(res->res), std::move(res->file), {}});
  });

  int64_t probed = 0;
  std::vector<Analyzed> batch;
  // Neither add nor flush takes a lock around the batch, posters or stats, so they must not run at
  // the same time as each other.
  auto add = [&](Analyzed a) {
    ++probed;
    a.at = std::chrono::system_clock::now();
    ReportProgress(library.ID, "analyzing", probed, total, displayTitleOf(a.job));
    batch.push_back(std::move(a));
    return batch.size();
  };
  // Writes the batch in one transaction; Commit is reached only when every result was applied. An
  // empty batch opens no transaction.
  auto flush = [&]() -> base::Result<void> {
    if (batch.empty()) return {};
    auto tx = deps.Store.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    for (Analyzed& a : batch) {
      if (auto r = applyProbe(deps.Store, ctx, *tx, a.job, a.file, a.res); !r) {
        return base::Fail(r.error().Wrap("analyze " + a.job.Path));
      }
    }
    if (auto r = tx->Commit(); !r) return r;
    // This second pass waits for the commit, so that events, changed parts and poster jobs name
    // only stored results.
    for (Analyzed& a : batch) {
      auto known = ids.find(a.job.PartID);
      // A part counts as changed when this scan committed it or it had no streams before. One with
      // streams, probed again merely for a newer version, is left out.
      if (known != ids.end() || !a.job.HasStreams) stats.ChangedParts.push_back(partRefOf(library.ID, a.job));
      bool created = known != ids.end() && known->second.created;
      // Posters are wanted for items new in this scan or parts probed for the first time, and not
      // for episodes. A changed file of an existing item that already had streams gets no job.
      if (a.job.MetadataType != "episode" && (created || !a.job.HasStreams)) {
        posters.push_back({a.job.ItemID, a.job.Path, a.file.Stamp, a.res.AttachedPicIndex, a.res.DurationMs});
      }
      log.Debug(mediaInfoLine(a.res, a.job));
      ReportItemEvent({"scan.analyzed", library.ID, a.job.ItemID, displayTitleOf(a.job), a.job.Path, 0, a.at});
    }
    batch.clear();
    return {};
  };
  if (auto r = drainBatches(results, stageBatchDelay, stageBatchSize, add, flush); !r) return base::Fail(r.error());

  // Failed parts do not advance the count: with 100 due and 3 failed the reports stop at 97, and
  // this one closes the stage at 100 of 100.
  ReportProgress(library.ID, "analyzing", total, total, "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log.Info(fmt::format("Scanner: analyze stage took {:.2f} sec — {} parts probed, {} failed, {} poster jobs", secs,
                       probed, failed.load(), posters.size()));
  // A cancelled scan ends with an error even when the drain returned none. Batches committed
  // before that stay stored.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return {};
}

// Probes and stores one part outside a scan: it adds no changed part or poster job and sends no
// item event.
base::Result<void> Core::AnalyzePart(const base::Context& ctx, int64_t partID) {
  // Held until the commit is done, with the job read under it, so a second call for the same part
  // sees the first one's result instead of probing again.
  PartLocks::Held held(partLocks, partID);
  auto job = deps.Store.ProbeJobByPart(ctx, partID, analyze::ProbeVersionComplete);
  if (!job) return base::Fail(job.error());
  // No job means the part has nothing left to probe, which counts as success.
  if (!*job) return {};
  base::Logger log = Logger();
  log.Debug(fmt::format("Scanner: analyzing part {} '{}' on demand", partID, displayTitleOf(**job)));
  auto probed = ProbePart(toolrun::ContextWithLogger(ctx, log), **job);
  if (!probed) return base::Fail(probed.error());
  auto tx = deps.Store.BeginWrite(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = applyProbe(deps.Store, ctx, *tx, **job, probed->file, probed->res); !r) return r;
  return tx->Commit();
}

}  // namespace orvo::scanner
