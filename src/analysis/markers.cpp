// The intro and credits job: intros from audio the episodes of a season share near their start,
// credits from audio shared near the end or else from a long run of black frames.
#include <fmt/format.h>

#include "analysis/detection.h"
#include "analysis/fp_cache.h"
#include "analysis/job.h"
#include "analysis/kinds.h"
#include "analysis/service.h"
#include "analyze/fingerprint.h"
#include "analyze/frames.h"
#include "analyze/part_assets.h"
#include "store/analysis_rows.h"
#include "store/analysis_store.h"

namespace orvo::analysis {

namespace {

// A window covers a quarter of the part, capped here at ten minutes: 24 minutes give a 6-minute
// window, 60 minutes would give 15 and are cut to 10.
constexpr int64_t maxWindowMs = 600000;
// Together with the quarter rule this leaves out parts shorter than a minute: 59 s / 4 = 14.75 s
// falls below it.
constexpr int64_t minWindowMs = 15000;
constexpr double minRunSeconds = 15;
constexpr double creditsMaxSeconds = 900;
// The largest median gap between key frames, in seconds, at which a key-frame scan that found
// nothing is still believed.
constexpr double sparseKeyframesSec = 5;

// One part of a marker job with what the job learnt about it.
struct Entry {
  Service::JobPart job;  // the part, with its file held while its tools read it
  // The stretch to fingerprint, and for credits also the stretch searched for black frames, in ms
  // from the part's start.
  FPWindow window;
  // Stays empty when fingerprinting was left out or failed, which keeps the part out of the
  // pairing.
  std::vector<uint32_t> points{};
  // Fails the part in an intro job; a credits job ignores it and falls back to black frames.
  std::optional<std::string> fpError{};
  std::optional<SharedRun> candidate{};  // startA = start in this part's points
};

std::string windowLabel(const FPWindow& w) { return clockMs(w.startMs) + "–" + clockMs(w.startMs + w.durMs); }

store::MarkerRow marker(int64_t startMs, int64_t endMs, bool final, std::string source) {
  store::MarkerRow m;
  m.StartMs = startMs;
  m.EndMs = endMs;
  m.Final = final;
  m.Source = std::move(source);
  m.Version = 1;
  return m;
}

}  // namespace

base::Result<Service::Outcome> Service::runIntro(const toolrun::ToolContext& ctx, const Job& job) {
  return runMarkers(ctx, job, KindIntro);
}

base::Result<Service::Outcome> Service::runCredits(const toolrun::ToolContext& ctx, const Job& job) {
  return runMarkers(ctx, job, KindCredits);
}

// Makes three passes: fingerprint each window, compare the parts pair by pair, then decide and
// store a result per part. Trouble with one part is recorded and the others go on; an error
// return, for a store failure or a cancellation, ends the whole job.
base::Result<Service::Outcome> Service::runMarkers(const toolrun::ToolContext& tctx, const Job& job,
                                                   std::string_view kind) {
  const base::Context& ctx = tctx.Ctx();
  const std::string hash = ParamsHash(kind);
  const bool intro = kind == KindIntro;
  std::vector<store::PartRef> refs;
  // A season job carries one of the season's parts, so the full list is asked for when the job
  // runs.
  if (job.season == 0) {
    auto ref = d_.Store->PartRefByID(ctx, job.part.PartID);
    if (!ref) return base::Fail(ref.error());
    if (*ref) refs.push_back(**ref);
  } else {
    auto season = d_.Store->SeasonPartRefs(ctx, job.season);
    if (!season) return base::Fail(season.error());
    refs = std::move(*season);
  }
  // Nothing is recorded here, as there is no part left to record it against.
  if (refs.empty()) return Outcome{.skipped = 1, .detail = "gone"};

  analyze::FPBackend backend;
  std::string fpcalc;
  {
    std::lock_guard lock(mu_);
    backend = backend_;
    fpcalc = fpcalc_;
  }
  // Holds for intros alone: a credits job with one part goes on to the black-frame search.
  if (intro && refs.size() == 1) {
    Record(kind, hash, "skipped", refs[0], "needs a sibling episode to compare against");
    return Outcome{.skipped = 1, .detail = "needs a sibling episode"};
  }
  if (intro && backend == analyze::FPBackend::None) {
    for (const auto& r : refs)
      Record(kind, hash, "skipped", r, "audio fingerprinting unavailable — ffmpeg was built without chromaprint");
    return Outcome{.skipped = static_cast<int64_t>(refs.size()), .detail = "chromaprint unavailable"};
  }

  Outcome out;
  std::vector<Entry> entries;
  for (const auto& r : refs) {
    auto part = jobPart(ctx, r.PartID);
    if (!part) return base::Fail(part.error());
    // A part that is gone or whose file was refused is passed over without a record or a count.
    if (!*part) continue;
    if (!(*part)->file) {
      ++out.failed;
      out.detail = recordUnopened(kind, **part);
      continue;
    }
    int64_t d = (*part)->part.DurationMs;
    // An unknown duration gives length 0, which the next check turns into a skip.
    int64_t length = d > 0 ? std::min(d / 4, maxWindowMs) : 0;
    if (length < minWindowMs) {
      Record(kind, hash, "skipped", (*part)->part, "too short to analyze");
      ++out.skipped;
      out.detail = "too short to analyze";
      continue;
    }
    // Intros look at the start and credits at the end: a 40-minute part has its credits window
    // from 30:00 to 40:00. The entry takes over the part's file, which the tools still need in the
    // later passes.
    entries.push_back(
        Entry{.job = std::move(**part), .window = intro ? FPWindow{0, length} : FPWindow{d - length, length}});
  }

  // Percent is reckoned on the listed parts with two passes each, so it cannot run backwards when
  // parts were left out. With 10 parts, entry 3 reports 3 * 100 / 20 = 15 in the first pass and 13
  // * 100 / 20 = 65 in the last.
  const auto listed = static_cast<int64_t>(refs.size());
  // A film's credits never use fingerprints: there is nothing to compare them with.
  if (backend != analyze::FPBackend::None && (intro || refs.size() >= 2)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      Tick(job, static_cast<int>(static_cast<int64_t>(i) * 100 / (2 * listed)), 0, 0);
      if (e.job.part.AudioRelIndex < 0) {
        e.fpError = "no audio track";
        continue;
      }
      std::string path = analyze::FingerprintPath(d_.CacheDir, e.job.part.PartID, kind);
      // The path is built from the part and the kind alone, so backend, content hash and window go
      // along for the lookup to tell a stale fingerprint by.
      auto cached = readFingerprint(path, backend, e.job.part.ContentHash, e.window);
      if (cached) {
        e.points = std::move(*cached);
      } else {
        auto points =
            analyze::Fingerprint(*d_.Tools, e.job.Reading(tctx), d_.FfmpegPath, backend, fpcalc, e.job.part.Path,
                                 e.job.part.AudioRelIndex, e.window.startMs, e.window.durMs, true);
        if (!points) {
          // A cancelled tool ends in an error too; checking this first keeps a cancellation from
          // being taken for a fault of the part.
          if (ctx.Done()) return base::Fail(ctx.Err());
          e.fpError = e.job.Reading(tctx).Named(points.error().Message());
          d_.Log.Debug(
              fmt::format("Analysis: fingerprinting '{}' for {} failed: {}", e.job.part.Title, kind, *e.fpError));
          continue;
        }
        e.points = std::move(*points);
        // A failed write is no failure of the part: the points are in memory and this run goes on
        // with them.
        if (auto w = writeFingerprint(path, backend, e.job.part.ContentHash, e.window, e.points); !w)
          d_.Log.Debug("fingerprint cache write failed", {{"path", path}, base::Err(w.error())});
      }
      d_.Log.Debug(fmt::format("Analysis: fingerprinted '{}' for {} — {} points from {}", e.job.part.Title, kind,
                               e.points.size(), windowLabel(e.window)));
    }
  }

  // Every part keeps the longest run it shares with any other; on equal lengths the first pair.
  for (std::size_t x = 0; x < entries.size(); ++x) {
    if (entries[x].points.empty()) continue;
    // Starting at x + 1 compares each pair once, and the run is then offered to both sides; 10
    // fingerprinted episodes make 45 comparisons.
    for (std::size_t y = x + 1; y < entries.size(); ++y) {
      if (entries[y].points.empty()) continue;
      if (ctx.Done()) return base::Fail(ctx.Err());
      auto run = FindSharedRun(entries[x].points, entries[y].points, minRunSeconds);
      if (!run) continue;
      // Each part stores its own start as startA, whichever side of the pair it was on, because
      // the last pass reads startA and length alone.
      auto offer = [&](Entry& e, int64_t start) {
        if (!e.candidate || e.candidate->length < run->length) e.candidate = SharedRun{start, 0, run->length};
      };
      offer(entries[x], run->startA);
      offer(entries[y], run->startB);
    }
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    const store::AnalysisPart& p = e.job.part;
    Tick(job, static_cast<int>((listed + static_cast<int64_t>(i)) * 100 / (2 * listed)), 0, 0);
    std::optional<store::MarkerRow> found;
    std::string text;
    if (intro) {
      // Without a fingerprint there is no other way to an intro, so the part fails. A part that
      // was compared but matched nothing is a normal result and ends as "ok" without a marker.
      if (e.fpError) {
        Record(kind, hash, "failed", p, *e.fpError);
        ++out.failed;
        continue;
      }
      if (e.candidate) {
        Span s = introMarker(e.candidate->startA, e.candidate->length);
        found = marker(s.startMs, s.endMs, false, "chromaprint");
        text = fmt::format("intro {}–{}", clockMs(s.startMs), clockMs(s.endMs));
      } else {
        text = "no shared intro found";
      }
    } else {
      double durationSec = static_cast<double>(p.DurationMs) / 1000;
      if (e.candidate) {
        // Points count from the start of the window, so the window's offset is added to get a time
        // in the part: a run 60 s into a window that begins at 1800 s starts at 1860 s.
        double start =
            static_cast<double>(e.candidate->startA) * PointSeconds + static_cast<double>(e.window.startMs) / 1000;
        // A start within the last second is not used; found then stays empty and the black-frame
        // search gets its turn.
        if (start < durationSec - 1 && durationSec - start <= creditsMaxSeconds) {
          found = marker(secondsToMs(start), p.DurationMs, true, "chromaprint");
          text = fmt::format("credits from {} (shared audio)", clockMs(found->StartMs));
        }
      }
      if (!found) {
        auto black = blackCredits(e.job.Reading(tctx), p, e.window);
        if (!black) {
          if (ctx.Done()) return base::Fail(ctx.Err());
          Record(kind, hash, "failed", p, e.job.Reading(tctx).Named(black.error().Message()));
          ++out.failed;
          continue;
        }
        if (*black) {
          // The result is taken as seconds from the start of the part, with no window offset added
          // here.
          found = marker(secondsToMs(**black), p.DurationMs, true, "blackframe");
          text = fmt::format("credits from {} (black frames)", clockMs(found->StartMs));
        } else {
          text = "no credits found";
        }
      }
    }
    // An empty list goes to the store as well, so that a marker from an earlier run does not
    // outlast a run that finds nothing.
    std::vector<store::MarkerRow> rows;
    if (found) rows.push_back(*found);
    // The decision stands once made: a cancellation now must not leave the markers half-replaced.
    if (auto r = d_.Store->ReplaceMarkers(ctx.WithoutCancel(), p.PartID, kind, rows); !r) return base::Fail(r.error());
    Record(kind, hash, "ok", p, text);
    d_.Log.Debug(fmt::format("Analysis: {} of '{}' — {}", kind, p.Title, text));
    Changed({std::string(kind)}, p);
    ++out.done;
    if (out.detail.empty()) out.detail = text;
    if (found) ++out.found;
  }
  Tick(job, 100, 0, 0);
  // Replaces the text of a single part with a count for the season, such as "8 of 10 episodes".
  // The total includes episodes that were skipped or failed.
  if (job.season > 0 && out.found > 0) out.detail = fmt::format("{} of {} episodes", out.found, refs.size());
  return out;
}

// Returns the start of the credits in seconds, or empty when no black run qualifies. Key frames
// are tried first because decoding them alone is far cheaper. With key frames 2 s apart an empty
// result stands; with a median gap of 10 s, or fewer than two frames, the same window is read
// again in full.
base::Result<std::optional<double>> Service::blackCredits(const toolrun::ToolContext& ctx,
                                                          const store::AnalysisPart& part, const FPWindow& w) {
  auto frames = analyze::BlackFrames(*d_.Tools, ctx, d_.FfmpegPath, part.Path, w.startMs, w.durMs, true, true);
  if (!frames) return base::Fail(frames.error());
  auto found = creditsFromBlackFrames(*frames);
  // Sparse or missing key frames can hide a black run: look at every frame then.
  if (!found && (analyze::MedianGap(*frames) > sparseKeyframesSec || frames->size() < 2)) {
    frames = analyze::BlackFrames(*d_.Tools, ctx, d_.FfmpegPath, part.Path, w.startMs, w.durMs, false, true);
    if (!frames) return base::Fail(frames.error());
    found = creditsFromBlackFrames(*frames);
  }
  return found;
}

}  // namespace orvo::analysis
