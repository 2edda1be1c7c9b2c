// The manager's start-up probes, its per-session hardware plan and its capability report.
#include "transcode/manager.h"

#include <chrono>

namespace orvo::transcode {

namespace {

using namespace std::chrono_literals;

// Bounds the quick version check in ConfirmKept.
constexpr auto versionLimit = 10s;

// Any one of three bitstream filter features is enough to remove Dolby Vision, while HDR10+
// removal depends on a single option of hevc_metadata.
decision::StripCaps stripCaps(const Probed& p) {
  return {.DoVi = p.inv.bsfOpts.contains("hevc_metadata:remove_dovi") || p.inv.bsfs.contains("dovi_split") ||
                  p.inv.bsfs.contains("dovi_rpu"),
          .HDR10Plus = p.inv.bsfOpts.contains("hevc_metadata:remove_hdr10plus")};
}

// tonemapx is tested first because it offers bt2390 on top of the zscale list; with neither filter
// the list is empty.
std::vector<std::string> toneMapAlgorithms(const Probed& p) {
  if (p.tonemapx) return {"hable", "mobius", "reinhard", "bt2390"};
  if (p.zscale) return {"hable", "mobius", "reinhard"};
  return {};
}

}  // namespace

toolrun::ToolOutput Manager::RunOutput(const toolrun::ToolContext& ctx, const std::vector<std::string>& args) const {
  return tools_.Run(ctx, false, ffmpeg_, args);
}

// The new reading replaces the features but carries over the devices already found. A kept
// inventory that still needs checking is moved to unconfirmed_, where ConfirmKept picks it up, and
// is not published with the rest.
void Manager::ProbeFilters(const base::Context& ctx) {
  transcode::Probed p = probeFilters(ctx, tools_, ffmpeg_, log_);
  p.hw = HW();
  unconfirmed_ = std::exchange(p.unconfirmed, std::nullopt);
  publishProbed(std::move(p));
}

// Works on a copy of the published features and needs their inventory to choose candidates, so
// ProbeFilters or Adopt has to come first.
void Manager::ProbeHW(const base::Context& ctx, std::string_view root) {
  transcode::Probed p = Probed();
  p.hw = probeHW(ctx, tools_, ffmpeg_, p.inv, log_, root);
  publishProbed(std::move(p));
}

void Manager::Adopt(transcode::Probed p) {
  unconfirmed_ = std::exchange(p.unconfirmed, std::nullopt);
  publishProbed(std::move(p));
}

// Earlier versions stay in the vector, so references from before a swap remain valid. Each object
// sits behind its own unique_ptr and does not move when the vector grows. The pointer is stored
// last, with release order, so that a reader loading it with acquire sees a finished object.
void Manager::publishProbed(transcode::Probed p) {
  std::lock_guard lock(mu_);
  probedVersions_.push_back(std::make_unique<const transcode::Probed>(std::move(p)));
  probed_.store(probedVersions_.back().get(), std::memory_order_release);
}

// Checks a kept inventory at most once, since the exchange empties unconfirmed_. An equal version
// output settles it cheaply; otherwise the filters are read again and published only if something
// changed.
void Manager::ConfirmKept(const base::Context& ctx) {
  if (!unconfirmed_) return;
  KeptCheck kept = *std::exchange(unconfirmed_, std::nullopt);
  // A reading that ran out of time has nothing worth confirming, so it goes straight to the full
  // read.
  if (!kept.outOfTime) {
    auto version = RunOutput(toolrun::ContextWithLogger(ctx.WithTimeout(versionLimit), log_), {"-version"});
    if (ctx.Done()) return;
    if (!version.err && version.output == kept.versionOutput) {
      log_.Debug("kept ffmpeg inventory confirmed", {{"file", kept.file}});
      return;
    }
  }
  // The identity is taken before the reading, so a binary replaced meanwhile does not get the old
  // reading filed under its new identity.
  std::optional<FileIdentity> binary = identify(ffmpeg_);
  FilterReading r = readFilters(ctx, tools_, ffmpeg_, log_, InventoryCheck);
  if (ctx.Done()) return;
  if (binary && !kept.file.empty()) keepReading(kept.file, *binary, r, log_);
  // A reading that ran out of time again says nothing of ffmpeg: what is in use stays.
  if (auto late = outOfTime(r)) {
    log_.Warn(kept.outOfTime ? "ffmpeg inventory ran out of time again — software only until a restart"
                             : "ffmpeg inventory check ran out of time — the kept inventory stays in use",
              {base::Err(*late)});
    return;
  }
  // This reference outlives the later publish, because publishProbed does not discard old
  // versions.
  const transcode::Probed& was = Probed();
  // A failed version call gives an empty version and a failed inventory an empty one, so features
  // that rest on the inventory switch off.
  transcode::Probed now = featuresOf(r.version.err ? "" : versionOf(r.version.output), r.inv.value_or(FfInventory{}));
  if (now.ffmpegVersion == was.ffmpegVersion && now.inv == was.inv) return;
  std::vector<base::Attr> attrs{
      {"version", now.ffmpegVersion}, {"zscale", now.zscale}, {"tonemapx", now.tonemapx}, {"libass", now.textBurn}};
  if (!r.inv) attrs.push_back(base::Err(r.inv.error()));
  log_.Log(r.inv ? base::level::Info : base::level::Warn,
           kept.outOfTime ? "ffmpeg inventory read on a second try — its features swapped in"
                          : "ffmpeg changed since its inventory was kept — its features replaced",
           std::move(attrs));
  // The devices were verified with this ffmpeg already; they are looked for again only when
  // its features, which decide the candidates and their tests, changed.
  now.hw = now.inv == was.inv ? was.hw : probeHW(ctx, tools_, ffmpeg_, now.inv, log_);
  // A cancelled context makes device tests fail, so their result must not replace the devices in
  // use.
  if (ctx.Done()) return;
  publishProbed(std::move(now));
}

const Device* Manager::PickDevice(std::string_view id) {
  const std::optional<HWCaps>& hw = HW();
  if (!hw) return nullptr;
  if (id.empty()) return hw->Auto();
  if (const Device* d = hw->ByID(id)) return d;
  // Only the last missing id is remembered: the requests a, a, b warn twice, and a, b, a three
  // times. The lock covers this exchange, and the logging happens after it is released.
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    warn = missingDevWarned_ != id;
    missingDevWarned_ = id;
  }
  if (warn)
    log_.Warn("transcodeHwDevice names a device the probe did not verify — using Auto", {{"device", std::string(id)}});
  return hw->Auto();
}

// No value means software: for a copied video, before devices are known, with acceleration
// switched off, or when planHW finds nothing for the device to do.
std::optional<HWPlan> Manager::HwPlanFor(const base::Context& ctx, const decision::Plan* plan) {
  if (!plan || plan->VideoCodec == "copy" || !HW() || !prefs_.Get(ctx, prefs::kTranscodeHwAccel)) return std::nullopt;
  const Device* d = PickDevice(prefs_.Get(ctx, prefs::kTranscodeHwDevice));
  if (!d) return std::nullopt;
  return planHW(d, plan, prefs_.Get(ctx, prefs::kTranscodeHwEncode));
}

decision::StripCaps Manager::StripCaps() const { return stripCaps(Probed()); }

std::vector<std::string> Manager::ToneMapAlgorithms() const { return toneMapAlgorithms(Probed()); }

transcode::Capabilities Manager::Capabilities(const base::Context& ctx) {
  const transcode::Probed& p = Probed();
  transcode::Capabilities c;
  c.FFmpegVersion = p.ffmpegVersion;
  c.FFmpegPath = ffmpeg_;
  if (p.hw) c.Devices = p.hw->Devices;
  c.ToneMapping = p.zscale || p.tonemapx;
  // Software is the starting answer; the active device may raise it to hardware at the end.
  c.ToneMapMode = c.ToneMapping ? "software" : "";
  c.ToneMapAlgorithms = toneMapAlgorithms(p);
  c.SubtitleBurnIn = p.textBurn;
  c.TempDir = TempDirStatus(ctx);
  auto strip = stripCaps(p);
  c.DoViStrip = strip.DoVi;
  c.HDR10PlusStrip = strip.HDR10Plus;
  c.DoViToneMap = p.tonemapx;
  // Both early returns leave Active unset, while the device list and software features are still
  // reported.
  if (!prefs_.Get(ctx, prefs::kTranscodeHwAccel)) return c;
  const Device* d = PickDevice(prefs_.Get(ctx, prefs::kTranscodeHwDevice));
  if (!d) return c;
  const Recipe* r = vendorRecipe(d->Kind);
  // Decoding alone can keep a device active, so the encoder name stays empty when encoding is
  // switched off.
  bool encode = prefs_.Get(ctx, prefs::kTranscodeHwEncode) && d->H264 && r;
  c.Active = ActiveHW{d->ID, d->Label, encode ? std::string(r->encoder) : "", d->Decode, d->ToneMap};
  // Tone mapping on the device counts even when ffmpeg has neither software filter.
  if (d->ToneMap) {
    c.ToneMapping = true;
    c.ToneMapMode = "hardware";
  }
  return c;
}

}  // namespace orvo::transcode
