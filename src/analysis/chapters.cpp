// The chapter-still job: one JPEG per container chapter, published by renaming a finished work
// folder into place.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "analysis/detection.h"
#include "analysis/job.h"
#include "analysis/kinds.h"
#include "analysis/service.h"
#include "analyze/frames.h"
#include "analyze/part_assets.h"
#include "analyze/probe.h"
#include "base/files.h"
#include "base/paths.h"
#include "store/analysis_rows.h"
#include "store/analysis_store.h"

namespace orvo::analysis {

namespace {

constexpr std::size_t maxStills = 200;

}  // namespace

void removeAll(const std::string& path) {
  // The error_code overload keeps filesystem errors from throwing, and a path that does not exist
  // is no error, so callers can clear folders that may not be there.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Result<void> publishFolder(const std::string& work, const std::string& published) {
  // The old folder steps aside first and comes back when the new one cannot take its place, so
  // a failed publish leaves what players were served.
  std::string old = published + ".old";
  // A leftover ".old" folder with files in it would make the rename below fail, the published
  // folder would stay in place, and the new one could not take its name.
  removeAll(old);
  std::error_code ec;
  std::filesystem::rename(published, old, ec);
  // The first rename also fails when nothing has been published yet. That is no error here: it
  // only means there is no folder to bring back.
  bool hadOld = !ec;
  std::filesystem::rename(work, published, ec);
  if (ec) {
    // The code is saved before the rename back, which overwrites ec.
    int err = ec.value();
    removeAll(work);
    if (hadOld) std::filesystem::rename(old, published, ec);
    return base::Fail(base::PathError("rename", work, err));
  }
  removeAll(old);
  return {};
}

// Store errors, a work folder that cannot be made and cancellation come back as base::Fail.
// Problems with the media, or with publishing, become an Outcome with failed = 1. The counts are
// per part, not per still.
base::Result<Service::Outcome> Service::runChapters(const toolrun::ToolContext& jobCtx, const Job& job) {
  const base::Context& ctx = jobCtx.Ctx();
  auto part = jobPart(ctx, job.part.PartID);
  if (!part) return base::Fail(part.error());
  if (!*part) return Outcome{.skipped = 1, .detail = "part gone"};
  if (!(*part)->file) return Outcome{.failed = 1, .detail = recordUnopened(KindChapters, **part)};
  const store::AnalysisPart& p = (*part)->part;
  const toolrun::ToolContext tctx = (*part)->Reading(jobCtx);
  std::string hash = ParamsHash(KindChapters);
  auto chapters = d_.Store->ChaptersForPart(ctx, p.PartID);
  if (!chapters) return base::Fail(chapters.error());
  auto row = d_.Store->PartAnalysis(ctx, p.PartID, KindChapters);
  if (!row) return base::Fail(row.error());

  // Chapters come from the scan's probe; a part never analysed (or a forced job) asks the file.
  if (chapters->empty() && (!*row || job.force)) {
    // An empty chapter list is taken as the answer once the part has a row for this kind, so only
    // a first or forced run pays for a probe.
    auto probed = analyze::ProbeChapters(*d_.Tools, tctx, d_.FfprobePath, p.Path, true);
    if (!probed) {
      // A probe cut short by cancellation says nothing about the file, so it returns before a
      // failure is recorded.
      if (ctx.Done()) return base::Fail(ctx.Err());
      const std::string why = tctx.Named(probed.error().Message());
      Record(KindChapters, hash, "failed", p, why);
      return Outcome{.failed = 1, .detail = why};
    }
    if (auto r = d_.Store->ReplaceChapters(ctx, p.PartID, *probed); !r) return base::Fail(r.error());
    // The chapters are read back after storing, so the steps below work on store rows whether or
    // not a probe ran.
    chapters = d_.Store->ChaptersForPart(ctx, p.PartID);
    if (!chapters) return base::Fail(chapters.error());
  }

  if (chapters->empty()) {
    Record(KindChapters, hash, "skipped", p, "no chapters");
    Changed({std::string(KindChapters)}, p);
    return Outcome{.skipped = 1, .detail = "no chapters"};
  }
  // Status, version and parameters hash must all fit; a "failed" or "skipped" row does not stop a
  // new attempt.
  if (!job.force && *row && (*row)->Status == "ok" && (*row)->Version == Version && (*row)->ParamsHash == hash)
    return Outcome{.skipped = 1, .detail = "up to date"};

  // Chapters past the cap get no still, and the total reported as progress is the cut count.
  if (chapters->size() > maxStills) chapters->resize(maxStills);
  std::string published = analyze::ChaptersDir(d_.AssetsDir, p.PartID);
  std::string work = published + ".tmp";
  // Stills left by an interrupted run would otherwise be published along with the new ones.
  removeAll(work);
  if (auto r = base::MakeDirs(work, base::PrivateDirMode); !r) return base::Fail(r.error());

  auto total = static_cast<int64_t>(chapters->size());
  int64_t failed = 0;
  for (int64_t i = 0; i < total; ++i) {
    const store::ChapterRow& ch = (*chapters)[i];
    Tick(job, -1, i, total);
    int64_t at = chapterStillAt(ch.StartMs, ch.EndMs, p.DurationMs);
    // The name comes from the chapter's own Idx, not the loop position, so a failed still leaves a
    // gap and does not shift the names after it.
    std::string out = base::JoinPath(work, std::to_string(ch.Idx) + ".jpg");
    if (auto r = analyze::ExtractChapterFrame(*d_.Tools, tctx, d_.FfmpegPath, p.Path, at, StillWidth, true, out); !r) {
      // Cancellation drops the whole work folder, while a single frame that fails is only counted
      // and the loop goes on.
      if (ctx.Done()) {
        removeAll(work);
        return base::Fail(ctx.Err());
      }
      d_.Log.Debug(fmt::format("Analysis: chapter {} still of part {} failed: {}", ch.Idx, p.PartID,
                               tctx.Named(r.error().Message())));
      ++failed;
    }
  }
  Tick(job, -1, total, total);
  // An empty list returned earlier, so total is at least 1 here and equality means that no still
  // was made. The published folder has not been touched yet.
  if (failed == total) {
    removeAll(work);
    Record(KindChapters, hash, "failed", p, "no chapter stills could be extracted");
    return Outcome{.failed = 1, .detail = "no stills"};
  }
  // Some failed stills do not hold back the rest: with 12 chapters and 2 failures the folder is
  // published and the detail reads "10 stills, 2 failed". On a failed rename publishFolder has
  // already removed the work folder.
  if (auto r = publishFolder(work, published); !r) {
    Record(KindChapters, hash, "failed", p, "publish: " + r.error().Message());
    return Outcome{.failed = 1, .detail = r.error().Message()};
  }
  std::string detail = fmt::format("{} stills", total - failed);
  if (failed > 0) detail += fmt::format(", {} failed", failed);
  Record(KindChapters, hash, "ok", p, detail);
  d_.Log.Debug(fmt::format("Analysis: {} chapter stills for part {} ({} failed)", total - failed, p.PartID, failed));
  Changed({std::string(KindChapters)}, p);
  return Outcome{.done = 1, .found = 1, .detail = detail};
}

}  // namespace orvo::analysis
