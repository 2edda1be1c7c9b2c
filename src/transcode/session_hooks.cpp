// The manager's side of its sessions: the tools and filters a run uses, the session table, and
// the two hooks of the analysis service.
#include "transcode/manager.h"
#include "transcode/session.h"

namespace orvo::transcode {

// Any other name, the empty one included, gets the last pair, so a caller needs no error path.
std::pair<std::string, int> qualityPreset(std::string_view quality) {
  if (quality == "speed") return {"superfast", 23};
  if (quality == "quality") return {"medium", 19};
  if (quality == "max") return {"slow", 18};
  return {"veryfast", 21};
}

// StopAll runs before the members are destroyed, while the table, lock and log it uses still
// exist.
Manager::~Manager() { StopAll(); }

std::string Manager::SwToneMap() const {
  const transcode::Probed& p = Probed();
  if (p.tonemapx) return "tonemapx";
  if (p.zscale) return "zscale";
  return "";
}

// The first match in the order tested wins; an option listed as hevc_metadata:remove_dovi is
// handed on as hevc_metadata=remove_dovi=1. Empty means that nothing fits the codec.
std::string Manager::DoViStripFilter(std::string_view codec) const {
  const FfInventory& bsfs = Inv();
  if (codec == "hevc") {
    if (bsfs.bsfOpts.contains("hevc_metadata:remove_dovi")) return "hevc_metadata=remove_dovi=1";
    if (bsfs.bsfs.contains("dovi_split")) return "dovi_split=mode=bl";
    if (bsfs.bsfs.contains("dovi_rpu")) return "dovi_rpu=strip=1";
  } else if (codec == "av1") {
    if (bsfs.bsfOpts.contains("av1_metadata:remove_dovi")) return "av1_metadata=remove_dovi=1";
    if (bsfs.bsfs.contains("dovi_rpu")) return "dovi_rpu=strip=1";
  }
  return "";
}

std::string Manager::Hdr10PlusStripFilter(std::string_view codec) const {
  const FfInventory& bsfs = Inv();
  if (codec == "hevc" && bsfs.bsfOpts.contains("hevc_metadata:remove_hdr10plus"))
    return "hevc_metadata=remove_hdr10plus=1";
  if (codec == "av1" && bsfs.bsfOpts.contains("av1_metadata:remove_hdr10plus"))
    return "av1_metadata=remove_hdr10plus=1";
  return "";
}

void Manager::AddSession(std::shared_ptr<transcode::Session> s) {
  std::lock_guard lock(mu_);
  // std::move is only a cast, so s->ID is read before the assignment empties s. A session already
  // under that ID is replaced.
  sessions_[s->ID] = std::move(s);
}

// Drops the table's reference without stopping the session; StartSession's failure paths call
// Abandon themselves. An unknown id does nothing.
void Manager::RemoveSession(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

bool Manager::Active() {
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_)
    if (s->Encoding()) return true;
  return false;
}

AnalysisDecode Manager::AnalysisDecodeArgs(const base::Context& ctx, std::string_view codec, std::string_view profile,
                                           int bitDepth) {
  if (!HW() || !prefs_.Get(ctx, prefs::kTranscodeHwAccel)) return {};
  const Device* d = PickDevice(prefs_.Get(ctx, prefs::kTranscodeHwDevice));
  if (!d || !d->Decode) return {};
  // hwDecodable judges a plan, so one is made up from the stream's three facts; a refusal returns
  // the empty value, as a missing device does.
  decision::Plan facts;
  facts.SourceVideoCodec = codec;
  facts.SourceVideoProfile = profile;
  facts.SourceBitDepth = bitDepth;
  if (!hwDecodable(*d, facts)) return {};
  return {hwGlobalArgs(*d), hwDecodeArgs(*d, false), d->Label, true};
}

}  // namespace orvo::transcode
