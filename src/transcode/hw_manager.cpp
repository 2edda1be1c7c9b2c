// The manager's start-up probes, its per-session hardware plan and its capability report.
#include "transcode/manager.h"

namespace orvo::transcode {

toolrun::ToolOutput Manager::runOutput(const toolrun::ToolContext& ctx, const std::vector<std::string>& args) const {
  return tools_.run(ctx, false, ffmpeg_, args);
}

void Manager::ProbeFilters(const base::Context& ctx) {
  Probed p = probeFilters(ctx, tools_, ffmpeg_, log_);
  p.hw = std::move(hw_);
  Adopt(std::move(p));
}

void Manager::ProbeHW(const base::Context& ctx, std::string_view root) {
  hw_ = probeHW(ctx, tools_, ffmpeg_, inv_, log_, root);
}

void Manager::Adopt(Probed p) {
  ffmpegVersion_ = std::move(p.ffmpegVersion);
  inv_ = std::move(p.inv);
  zscale_ = p.zscale;
  tonemapx_ = p.tonemapx;
  textBurn_ = p.textBurn;
  hw_ = std::move(p.hw);
}

const Device* Manager::pickDevice(std::string_view id) {
  if (!hw_) return nullptr;
  if (id.empty()) return hw_->Auto();
  if (const Device* d = hw_->ByID(id)) return d;
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    warn = missingDevWarned_ != id;
    missingDevWarned_ = id;
  }
  if (warn)
    log_.warn("transcodeHwDevice names a device the probe did not verify — using Auto", {{"device", std::string(id)}});
  return hw_->Auto();
}

std::optional<HWPlan> Manager::hwPlanFor(const base::Context& ctx, const decision::Plan* plan) {
  if (!plan || plan->VideoCodec == "copy" || !hw_ || !prefs_.Bool(ctx, "transcodeHwAccel", true)) return std::nullopt;
  const Device* d = pickDevice(prefs_.Str(ctx, "transcodeHwDevice", ""));
  if (!d) return std::nullopt;
  return planHW(d, plan, prefs_.Bool(ctx, "transcodeHwEncode", true));
}

decision::StripCaps Manager::StripCaps() const {
  return {.DoVi = inv_.bsfOpts.contains("hevc_metadata:remove_dovi") || inv_.bsfs.contains("dovi_split") ||
                  inv_.bsfs.contains("dovi_rpu"),
          .HDR10Plus = inv_.bsfOpts.contains("hevc_metadata:remove_hdr10plus")};
}

std::vector<std::string> Manager::ToneMapAlgorithms() const {
  if (tonemapx_) return {"hable", "mobius", "reinhard", "bt2390"};
  if (zscale_) return {"hable", "mobius", "reinhard"};
  return {};
}

transcode::Capabilities Manager::Capabilities(const base::Context& ctx) {
  transcode::Capabilities c;
  c.FFmpegVersion = ffmpegVersion_;
  c.FFmpegPath = ffmpeg_;
  if (hw_) c.Devices = hw_->Devices;
  c.ToneMapping = SupportsToneMap();
  c.ToneMapMode = c.ToneMapping ? "software" : "";
  c.ToneMapAlgorithms = ToneMapAlgorithms();
  c.SubtitleBurnIn = textBurn_;
  c.TempDir = TempDirStatus(ctx);
  auto strip = StripCaps();
  c.DoViStrip = strip.DoVi;
  c.HDR10PlusStrip = strip.HDR10Plus;
  c.DoViToneMap = tonemapx_;
  if (!prefs_.Bool(ctx, "transcodeHwAccel", true)) return c;
  const Device* d = pickDevice(prefs_.Str(ctx, "transcodeHwDevice", ""));
  if (!d) return c;
  const Recipe* r = vendorRecipe(d->Kind);
  bool encode = prefs_.Bool(ctx, "transcodeHwEncode", true) && d->H264 && r;
  c.Active = ActiveHW{d->ID, d->Label, encode ? std::string(r->encoder) : "", d->Decode, d->ToneMap};
  if (d->ToneMap) {
    c.ToneMapping = true;
    c.ToneMapMode = "hardware";
  }
  return c;
}

}  // namespace orvo::transcode
