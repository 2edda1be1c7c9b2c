// The profile's questions about dynamic ranges and codec tags.
#include <algorithm>

#include "base/text.h"
#include "decision/profile.h"

namespace orvo::decision {

const std::vector<std::string>& Profile::VideoRanges(std::string_view codec) const {
  for (const CodecLimit& l : CodecLimits)
    if (!l.VideoRanges.empty() && base::EqualFold(l.Codec, codec)) return l.VideoRanges;
  return DefaultVideoRanges();
}

bool Profile::ListsRange(std::string_view codec, std::string_view range) const {
  return holdsFold(VideoRanges(codec), range);
}

RangeAllowance Profile::RangeVerdict(std::string_view codec, std::string_view range, std::string_view signal,
                                     const StripCaps& caps) const {
  const std::vector<std::string>& list = VideoRanges(codec);
  auto has = [&](std::string_view r) { return holdsFold(list, r); };
  const bool anyDV = std::any_of(list.begin(), list.end(), [](const std::string& r) { return IsDoViRange(r); });

  if (range == "SDR" || range == "Unknown" || range == "DOVIWithSDR") return {true};
  if (range == "HDR10Plus") return {has("HDR10Plus") || has("HDR10")};
  if (range == "DOVIWithHLG") return {has("DOVIWithHLG") || has("HLG")};
  if (range == "DOVIWithHDR10") return {has("DOVIWithHDR10") || has("HDR10")};
  if (range == "DOVIWithHDR10Plus") {
    if (has("DOVIWithHDR10Plus")) return {true};
    bool allowed = has("DOVIWithHDR10") || has("HDR10") || has("HDR10Plus");
    return {allowed, false, allowed && anyDV && caps.HDR10Plus};
  }
  if (range == "DOVIWithEL" || range == "DOVIWithELHDR10Plus") {
    if (has(range)) return {true};
    if (range == "DOVIWithELHDR10Plus" && has("DOVIWithEL") && caps.HDR10Plus) return {true, false, true};
    // Accepted as its HDR10 base layer only once the Dolby Vision layer is gone.
    if (has("HDR10") || has("HDR10Plus") || has("DOVIWithHDR10")) return {caps.DoVi, caps.DoVi};
    return {false};
  }
  if (range == "DOVIInvalid") {
    if (has("DOVIInvalid")) return {true};
    std::string_view base = signal == "PQ" ? "HDR10" : signal == "HLG" ? "HLG" : "SDR";
    bool ok = base == "SDR" || has(base) || (base == "HDR10" && has("HDR10Plus"));
    // A client that knows Dolby Vision would misread the broken layer: strip it.
    if (ok && anyDV) return {caps.DoVi, caps.DoVi};
    return {ok};
  }
  // "HLG", "HDR10", "DOVI" and any other name: the list decides.
  return {has(range)};
}

bool Profile::TagAllowed(std::string_view codec, std::string_view tag) const {
  if (tag.empty()) return true;
  for (const CodecLimit& l : CodecLimits)
    if (!l.Tags.empty() && base::EqualFold(l.Codec, codec)) return holdsFold(l.Tags, tag);
  return true;
}

}  // namespace orvo::decision
