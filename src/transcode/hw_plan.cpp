/*
 * Decides how much of a transcode a device takes on and how to step down after a failure. planHW
 * combines the device's verified flags with the source's properties, and Demoted then gives up
 * on-device filtering before decoding, keeping encoding longest. Tier names the result, and
 * tierOrSoftware covers the case without a plan.
 */
#include "transcode/hw_plan.h"

#include "base/text.h"

namespace orvo::transcode {

std::string HWPlan::Tier() const {
  if (Decode && Filters && Encode) return "full";
  if (Decode && Encode) return "hybrid";
  if (Encode) return "encode";
  if (Decode) return "decode";
  return "";
}

std::optional<HWPlan> HWPlan::Demoted() const {
  if (Filters) return HWPlan{Device, Decode, false, Encode};
  if (Decode && Encode) return HWPlan{Device, false, false, Encode};
  return std::nullopt;
}

std::string tierOrSoftware(const std::optional<HWPlan>& plan) { return plan ? plan->Tier() : "software"; }

bool hwDecodable(const Device& d, const decision::Plan& plan) {
  std::string profile = base::LowerASCII(plan.SourceVideoProfile);
  if (plan.SourceVideoCodec == "h264") {
    if (plan.SourceBitDepth > 8) return false;
    // The profile text is checked as well as the bit depth, so "High 10" is refused even if the
    // depth reads 8.
    for (std::string_view bad : {"10", "4:2:2", "4:4:4", "422", "444"})
      if (profile.find(bad) != std::string::npos) return false;
    return true;
  }
  if (plan.SourceVideoCodec == "hevc")
    return d.DecodeHEVC && plan.SourceBitDepth <= 10 && (profile.empty() || profile == "main" || profile == "main 10");
  return false;
}

bool hwToneMappable(std::string_view kind, std::string_view transfer) {
  if (kind == "qsv" || kind == "vaapi") return transfer == "smpte2084";
  if (kind == "nvenc") return transfer == "smpte2084" || transfer == "arib-std-b67";
  return false;
}

std::optional<HWPlan> planHW(const Device* d, const decision::Plan* plan, bool encodeAllowed) {
  if (!d || !plan || plan->VideoCodec == "copy") return std::nullopt;
  bool encode = encodeAllowed && d->H264;
  bool decode = d->Decode && hwDecodable(*d, *plan);
  bool toneMapOK = !plan->ToneMap || (d->ToneMap && plan->SourceVideoRange != "DOVI" &&
                                      hwToneMappable(d->Kind, plan->SourceColorTransfer));
  // The chain has no subtitle step, so a selected subtitle stream (index 0 or above) brings
  // filtering back to system memory.
  bool filters = decode && encode && d->Scale && plan->SubtitleStreamIndex < 0 && toneMapOK;
  if (!decode && !encode) return std::nullopt;
  return HWPlan{d, decode, filters, encode};
}

}  // namespace orvo::transcode
