// RFC 6381 codec strings and Dolby Vision compatibility brands of plans and playlists.
#pragma once

#include <string>
#include <string_view>

namespace orvo::decision {

// The codec string of a video stream: "avc1.640033", "hvc1.2.4.L153.B0", "av01.0.08M.10" ...;
// the codec name itself for a codec without a rule.
std::string VideoTag(std::string_view codec, std::string_view profile, int level, int bitDepth);
// "dvh1.08.06" ("dav1" for AV1).
std::string DoViTag(std::string_view codec, int dvProfile, int dvLevel);
// "db1p", "db4h", or empty for a range without a compatibility brand.
std::string DoViBrand(std::string_view range);
// "mp4a.40.2", "ac-3" ...; empty for an unknown codec.
std::string AudioTag(std::string_view codec);

}  // namespace orvo::decision
