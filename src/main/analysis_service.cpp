#include "main/analysis_service.h"

#include <fmt/format.h>

#include "main/run_server.h"

namespace orvo::cmd {

void startAnalysis(RunServer& s) {
  AnalysisServices& a = s.analysis;
  transcode::Manager* tm = &*s.transcoder;
  analysis::Deps d;
  d.Store = &*s.st;
  d.Tools = &*s.tools;
  d.Log = *s.analysisLog;
  d.Bus = s.bus.get();
  d.FfmpegPath = s.ffmpegPath;
  d.FfprobePath = s.ffprobePath;
  d.AssetsDir = s.cfg->AssetsDir();
  d.CacheDir = s.cfg->CacheDir();
  d.DataDir = s.cfg->dataDir;
  d.Prefs = &*s.prefs;
  d.HWDecodeArgs = [tm](const base::Context& ctx, std::string_view codec, std::string_view profile, int bitDepth) {
    transcode::AnalysisDecode hw = tm->AnalysisDecodeArgs(ctx, codec, profile, bitDepth);
    return analysis::HWDecode{std::move(hw.DeviceArgs), std::move(hw.InputArgs), std::move(hw.Label), hw.OK};
  };
  d.TranscodeActive = [tm] { return tm->Active(); };
  analysis::Service* svc = &a.service.emplace(std::move(d));
  a.ready.store(svc);
  s.tasks.Spawn("analysis worker", [svc](const base::Context& ctx, TaskState&) { svc->Run(ctx); });
}

void analysisOnPartsChanged(RunServer& s, const std::vector<store::PartRef>& parts) {
  analysis::Service* svc = s.analysis.ready.load();
  if (!svc) return;
  if (int queued = svc->OnMediaAdded(s.runCtx, parts); queued > 0)
    s.analysisLog->debug(fmt::format("Analysis: {} jobs queued for {} new parts", queued, parts.size()));
}

}  // namespace orvo::cmd
