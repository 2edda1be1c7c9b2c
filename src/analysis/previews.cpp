// The preview-sheet job: sprite sheets of thumbnails every 10 s, published by renaming a
// finished work folder into place, with the manifest row clients read.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "analysis/job.h"
#include "analysis/kinds.h"
#include "analysis/service.h"
#include "analyze/part_assets.h"
#include "analyze/tiles.h"
#include "base/paths.h"
#include "base/text.h"
#include "store/analysis_rows.h"
#include "store/analysis_store.h"

namespace orvo::analysis {

namespace {

// This is 2 GiB. The cast comes before the shift because the value does not fit in a 32-bit int.
constexpr uint64_t minFreeBytes = uint64_t(1) << 31;
constexpr std::string_view softwareSuffix = " (hardware decode failed; software fallback)";

}  // namespace

// The size of a JPEG from its frame header, reading segment headers only.
base::Result<std::pair<int, int>> imageSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: no such file", path));
  // Gives 0 to 255, or -1 at the end of the file. Without the step through unsigned char, a 0xFF
  // byte could come out as -1 where char is signed and look like the end.
  auto byte = [&]() -> int {
    char c;
    return in.get(c) ? static_cast<unsigned char>(c) : -1;
  };
  // A JPEG begins with the start-of-image marker FF D8.
  if (byte() != 0xFF || byte() != 0xD8) return base::Fail(fmt::format("{}: not a JPEG file", path));
  for (;;) {
    int b = byte();
    while (b == 0xFF) b = byte();  // fill bytes before a marker
    if (b < 0) break;
    int marker = b;
    int hi = byte(), lo = byte();
    if (hi < 0 || lo < 0) break;
    // The length is big-endian and counts its own two bytes: 00 43 means 67, of which 65 are left
    // to skip.
    int len = hi << 8 | lo;
    // C0 to CF are the start-of-frame markers, except C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic coding conditioning), which carry no image size.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      byte();  // precision
      // The header holds the height before the width, while the pair returned is width first.
      int h = byte() << 8;
      h |= byte();
      int w = byte() << 8;
      w |= byte();
      // One check covers the reads above, since a failed read leaves the stream in a failed state.
      if (!in) break;
      return std::pair{w, h};
    }
    // A smaller length cannot cover its own two bytes, and the seek would move backwards or not at
    // all.
    if (len < 2) break;
    in.seekg(len - 2, std::ios::cur);
  }
  return base::Fail(fmt::format("{}: no frame header", path));
}

// Trouble with the part itself comes back as a failed or skipped Outcome; an error is kept for
// store failures and cancellation.
base::Result<Service::Outcome> Service::runPreviews(const toolrun::ToolContext& jobCtx, const Job& job) {
  const base::Context& ctx = jobCtx.Ctx();
  auto part = jobPart(ctx, job.part.PartID);
  if (!part) return base::Fail(part.error());
  if (!*part) return Outcome{.skipped = 1, .detail = "part gone"};
  if (!(*part)->file) return Outcome{.failed = 1, .detail = recordUnopened(KindPreviews, **part)};
  const store::AnalysisPart& p = (*part)->part;
  const toolrun::ToolContext tctx = (*part)->Reading(jobCtx);
  const analyze::TileSpec spec{TileIntervalMs, TileWidth, TileCols, TileRows, TileQuality};
  std::string hash = ParamsHash(KindPreviews);
  // A stored result counts as current only if it was "ok" with the same version and parameter
  // hash. If the lookup itself fails, the sheets are simply made again.
  if (!job.force) {
    auto row = d_.Store->PartAnalysis(ctx, p.PartID, KindPreviews);
    if (row && *row && (*row)->Status == "ok" && (*row)->Version == Version && (*row)->ParamsHash == hash)
      return Outcome{.skipped = 1, .detail = "up to date"};
  }
  // The duration divides the progress below and bounds the thumbnail count, so it must be
  // positive.
  if (p.DurationMs < 1) {
    Record(KindPreviews, hash, "skipped", p, "unknown duration");
    return Outcome{.skipped = 1, .detail = "unknown duration"};
  }
  // When the free space cannot be determined the job goes on.
  if (auto free = diskFree(d_.AssetsDir); free && *free < minFreeBytes) {
    Record(KindPreviews, hash, "failed", p, "low disk space");
    return Outcome{.failed = 1, .detail = "low disk space"};
  }

  std::string published = analyze::PreviewsDir(d_.AssetsDir, p.PartID);
  std::string work = published + ".tmp";
  // The work folder has a fixed name per part, so sheets left by an interrupted run would
  // otherwise mix with the new ones.
  removeAll(work);
  auto hw = hwInput(ctx, p);
  // The time reached is turned into percent, so 90 s of 10 minutes gives 15. It stops at 99
  // because the sheets still have to be measured and published after the last frame.
  auto progress = [&](double t) {
    auto pct = static_cast<int64_t>(t * 1000 * 100 / static_cast<double>(p.DurationMs));
    Tick(job, static_cast<int>(std::clamp<int64_t>(pct, 0, 99)), 0, 0);
  };
  auto sheets =
      analyze::GenerateTiles(*d_.Tools, tctx, d_.FfmpegPath, p.Path, p.DurationMs, work, hw, spec, true, progress);
  std::string suffix;
  // A failure with hardware decoding gets one more try in software, from an empty work folder. A
  // cancelled job gets none, as its error says nothing about the hardware.
  if (!sheets && hw && !ctx.Done()) {
    warnHW(hw->Label, p.VideoCodec, tctx.Named(sheets.error().Message()));
    removeAll(work);
    sheets = analyze::GenerateTiles(*d_.Tools, tctx, d_.FfmpegPath, p.Path, p.DurationMs, work, std::nullopt, spec,
                                    true, progress);
    suffix = softwareSuffix;
  }
  if (!sheets) {
    // Removed before the cancellation check, so that a cancelled job leaves no half-filled folder
    // either.
    removeAll(work);
    if (ctx.Done()) return base::Fail(ctx.Err());
    const std::string why = tctx.Named(sheets.error().Message());
    Record(KindPreviews, hash, "failed", p, why);
    return Outcome{.failed = 1, .detail = why};
  }
  // The spec sets a width but no height for a tile, so the real tile size is worked out from the
  // first sheet. This comes before publishing, so a sheet that cannot be read never replaces the
  // published folder.
  auto size = imageSize(base::JoinPath(work, "tile-0.jpg"));
  if (!size) {
    removeAll(work);
    Record(KindPreviews, hash, "failed", p, "unreadable tile sheet: " + size.error().Message());
    return Outcome{.failed = 1, .detail = size.error().Message()};
  }
  if (auto r = publishFolder(work, published); !r) {
    Record(KindPreviews, hash, "failed", p, "publish: " + r.error().Message());
    return Outcome{.failed = 1, .detail = r.error().Message()};
  }

  int64_t perSheet = spec.Cols * spec.Rows;
  // Rounds up, so a last partial interval counts: 95 s at one frame per 10 s gives 10. The last
  // sheet may be partly filled, so with room for 100 tiles on one sheet the count is still 10.
  int64_t byDuration = (p.DurationMs + spec.IntervalMs - 1) / spec.IntervalMs;
  auto count = static_cast<int>(std::min<int64_t>(*sheets * perSheet, byDuration));
  store::PreviewsRow row{.PartID = p.PartID,
                         .IntervalMs = static_cast<int>(spec.IntervalMs),
                         .Width = size->first / static_cast<int>(spec.Cols),
                         .Height = size->second / static_cast<int>(spec.Rows),
                         .TileCols = static_cast<int>(spec.Cols),
                         .TileRows = static_cast<int>(spec.Rows),
                         .Count = count,
                         .GeneratedAt = nowMs()};
  // The sheets are published: they get their row even when the job is being cancelled.
  if (auto r = d_.Store->SetPreviews(ctx.WithoutCancel(), row); !r) return base::Fail(r.error());
  d_.Log.Debug(
      fmt::format("Analysis: wrote {} preview sheets ({} frames) for part {}{}", *sheets, count, p.PartID, suffix));
  std::string detail = fmt::format("{} thumbnails in {} sheets{}", count, *sheets, suffix);
  Record(KindPreviews, hash, "ok", p, detail);
  Changed({std::string(KindPreviews)}, p);
  return Outcome{.done = 1, .found = 1, .detail = detail};
}

}  // namespace orvo::analysis
