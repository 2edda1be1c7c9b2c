/*
 * Names the dynamic range of a video stream and derives the signal of its base layer. RangeOf
 * first works out the transfer, then decides whether the stream counts as Dolby Vision, and
 * finally checks that the base layer matches the variant found. RangeSignal expects the name and
 * HDR flag that RangeOf produced for the same stream. The names are compared as exact text, so a
 * renamed range must change everywhere it is tested.
 */
#include "decision/range.h"

#include "base/text.h"

namespace orvo::decision {

namespace {

bool oneOf(int v, std::initializer_list<int> set) {
  for (int x : set)
    if (v == x) return true;
  return false;
}

// The Dolby Vision range of profile p with base-layer compatibility c; empty when the profile is
// none that the server handles.
VideoRange doViRange(int p, int c, bool hdrAny) {
  if (p == 5) return {"DOVI", true};
  if (p == 7) return {"DOVIWithEL", true};
  if (p != 8 && p != 10) return {};
  switch (c) {
    // Compatibility 0 is valid alone only for profile 10; with profile 8 it leaves the switch and
    // ends as "DOVIInvalid", as does id 6 for both profiles.
    case 0:
      if (p == 10) return {"DOVI", true};
      break;
    case 1: return {"DOVIWithHDR10", true};
    case 2: return {"DOVIWithSDR", false};
    case 4: return {"DOVIWithHLG", true};
  }
  return {"DOVIInvalid", hdrAny};
}

}  // namespace

VideoRange RangeOf(const VideoStream* video) {
  if (!video) return {"Unknown", false};
  const std::string t = base::LowerASCII(video->ColorTransfer);
  bool pq = t == "smpte2084";
  bool hlg = t == "arib-std-b67";
  // The guess sets only pq and leaves t empty, so it can yield "HDR10" but cannot satisfy the
  // base-layer check further down.
  if (t.empty()) {
    // Older probes did not record the transfer: static metadata, or a 10-bit HEVC profile,
    // betrays PQ.
    if (video->HDRMetadata) pq = true;
    else if (video->ProbeVersion < 2 && video->Codec == "hevc")
      pq = video->Profile.find("Main 10") != std::string::npos;
  }

  const auto& dv = video->DV;
  bool dvProfileOK = dv && oneOf(dv->Profile, {5, 7, 8, 10});
  bool dvCompatOK = dv && dv->RPU && dv->BL && oneOf(dv->BLCompatID, {0, 1, 2, 4, 6});
  const std::string tag = base::LowerASCII(video->CodecTag);
  bool dvTag = tag == "dovi" || tag == "dvh1" || tag == "dvhe" || tag == "dav1";
  // Either a complete configuration or a Dolby Vision sample-entry tag is enough to go on;
  // everything else is named by its transfer alone.
  if (!(dvProfileOK && dvCompatOK) && !dvTag) {
    if (pq && video->HDR10Plus) return {"HDR10Plus", true};
    if (pq) return {"HDR10", true};
    if (hlg) return {"HLG", true};
    return {"SDR", false};
  }

  const bool hdrAny = pq || hlg;
  VideoRange r = doViRange(dv ? dv->Profile : 0, dv ? dv->BLCompatID : 0, hdrAny);
  // The name is empty when the tag alone led here and the profile is not 5, 7, 8 or 10.
  if (r.Name.empty()) return {"SDR", false};

  // The base layer must carry what the range promises; the transfer must be recorded, not inferred.
  std::string_view expected = r.Name == "DOVIWithHLG"                               ? "arib-std-b67"
                              : r.Name == "DOVIWithEL" || r.Name == "DOVIWithHDR10" ? "smpte2084"
                                                                                    : "";
  const bool bt2020 =
      base::LowerASCII(video->ColorSpace) == "bt2020nc" && base::LowerASCII(video->ColorPrimaries) == "bt2020";
  // Profile 8 with id 1 promises an HDR10 base, so a recorded HLG transfer turns it into
  // "DOVIInvalid", still HDR because hlg is set. Variants with no expected transfer skip this
  // check.
  if (!expected.empty() && !(bt2020 && t == expected)) return {"DOVIInvalid", hdrAny};

  // Runs after the base-layer check, which knows only the names without the suffix. Other variants
  // keep their name even when HDR10+ metadata was found.
  if (video->HDR10Plus) {
    if (r.Name == "DOVIWithEL") r.Name = "DOVIWithELHDR10Plus";
    else if (r.Name == "DOVIWithHDR10") r.Name = "DOVIWithHDR10Plus";
  }
  return r;
}

std::string RangeSignal(const VideoStream* video, std::string_view range, bool hdr) {
  // Tested before any name, so "DOVIWithSDR" and a "DOVIInvalid" without HDR both signal "SDR".
  if (!video || !hdr) return "SDR";
  if (range == "HLG" || range == "DOVIWithHLG") return "HLG";
  if (range == "DOVIInvalid") return base::EqualFold(video->ColorTransfer, "arib-std-b67") ? "HLG" : "PQ";
  return "PQ";
}

bool IsDoViRange(std::string_view range) { return range.size() >= 4 && range.starts_with("DOVI"); }

bool HasHDR10Plus(std::string_view range) {
  return range == "HDR10Plus" || range == "DOVIWithHDR10Plus" || range == "DOVIWithELHDR10Plus";
}

const std::vector<std::string>& DefaultVideoRanges() {
  // A function-local static lives until the program ends, so Profile::VideoRanges can pass the
  // reference on.
  static const std::vector<std::string> ranges = {"SDR",           "HDR10",
                                                  "HDR10Plus",     "HLG",
                                                  "DOVIWithHDR10", "DOVIWithHDR10Plus",
                                                  "DOVIWithHLG",   "DOVIWithSDR",
                                                  "DOVIWithEL",    "DOVIWithELHDR10Plus",
                                                  "DOVIInvalid"};
  return ranges;
}

}  // namespace orvo::decision
