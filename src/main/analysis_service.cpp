/*
 * Builds the analysis service from the run command's objects, starts its worker task and passes
 * changed media parts to it. The ready pointer links the two functions: it stays null until the
 * service is built, and parts reported before then are not queued here.
 */
#include "main/analysis_service.h"

#include <fmt/format.h>

#include "main/foundation.h"
#include "main/playback.h"

namespace orvo::cmd {

void startAnalysis(Foundation& f, Playback& p, base::Tasks& tasks) {
  AnalysisServices& a = p.analysis;
  transcode::Manager* tm = &*p.transcoder;
  analysis::Deps d;
  d.Store = &*f.st;
  d.Tools = &*f.tools;
  d.Log = *f.analysisLog;
  d.Bus = f.bus.get();
  d.FfmpegPath = f.ffmpegPath;
  d.FfprobePath = f.ffprobePath;
  d.AssetsDir = f.cfg->AssetsDir();
  d.CacheDir = f.cfg->CacheDir();
  d.Kept = f.kept.get();
  d.Prefs = &*f.prefs;
  // Both hooks keep the raw pointer tm, so the transcoder must stay in place for as long as the
  // service may call them.
  d.HWDecodeArgs = [tm](const base::Context& ctx, std::string_view codec, std::string_view profile, int bitDepth) {
    transcode::AnalysisDecode hw = tm->AnalysisDecodeArgs(ctx, codec, profile, bitDepth);
    return analysis::HWDecode{std::move(hw.DeviceArgs), std::move(hw.InputArgs), std::move(hw.Label), hw.OK};
  };
  d.TranscodeActive = [tm] { return tm->Active(); };
  analysis::Service* svc = &a.service.emplace(std::move(d));
  // Stored only after emplace has finished, so a thread that loads a non-null pointer sees a
  // complete service. The worker keeps the same pointer, so the optional must not be emplaced
  // again or reset while either is in use.
  a.ready.store(svc);
  tasks.Spawn("analysis worker", [svc](const base::Context& ctx, base::TaskState&) { svc->Run(ctx); });
}

void analysisOnPartsChanged(const Foundation& f, AnalysisServices& a, const std::vector<store::PartRef>& parts) {
  analysis::Service* svc = a.ready.load();
  if (!svc) return;
  if (int queued = svc->OnMediaAdded(f.runCtx, parts); queued > 0)
    f.analysisLog->Debug(fmt::format("Analysis: {} jobs queued for {} new parts", queued, parts.size()));
}

}  // namespace orvo::cmd
