/*
 * Writes the master and media playlists as plain text. Master announces one variant from the
 * figures in the plan. Variant first settles the segment count and target duration, from the grid
 * or from the plain duration, and then emits one entry per segment. Both append the same escaped
 * token query to their URIs, and neither keeps state between calls.
 */
#include "transcode/playlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/encoding.h"

namespace orvo::transcode {

namespace {

// "?token=" and the token escaped as a URL query component (a space becomes "+").
std::string tokenQuery(std::string_view token) { return "?token=" + base::QueryEscape(token); }

// A quoted attribute value, with double quotes and backslashes escaped.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Master(const decision::Plan& plan, std::string_view token) {
  // The target rate wins, then the source's, then 8000 kbps. The factor 1100 below turns kbps into
  // bits per second with 10% to spare: 8000 video and 192 audio give 8,992,000.
  int64_t video = plan.TargetBitrateKbps   ? plan.TargetBitrateKbps
                  : plan.SourceBitrateKbps ? plan.SourceBitrateKbps
                                           : 8000;
  std::string line =
      fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}", int64_t(plan.AudioBitrateKbps) * 1000 + video * 1100);
  int w = plan.TargetWidth, h = plan.TargetHeight;
  // If either target side is missing, both come from the source, so the two sizes are not mixed.
  if (w == 0 || h == 0) w = plan.SourceWidth, h = plan.SourceHeight;
  if (w > 0 && h > 0) line += fmt::format(",RESOLUTION={}x{}", w, h);
  if (plan.FrameRate > 0) line += fmt::format(",FRAME-RATE={:.3f}", plan.FrameRate);
  line += ",VIDEO-RANGE=" + (plan.OutputRange.empty() ? std::string("SDR") : plan.OutputRange);
  std::string codecs = plan.VideoCodecTag;
  if (!plan.AudioCodecTag.empty()) codecs += (codecs.empty() ? "" : ",") + plan.AudioCodecTag;
  if (!codecs.empty()) line += ",CODECS=" + quoted(codecs);
  if (!plan.SupplementalCodecs.empty()) line += ",SUPPLEMENTAL-CODECS=" + quoted(plan.SupplementalCodecs);
  return "#EXTM3U\n#EXT-X-VERSION:7\n" + line + "\nv0/index.m3u8" + tokenQuery(token) + "\n";
}

std::string Variant(const SegmentGrid* grid, int64_t durationMs, int segSec, bool copy, std::string_view token) {
  // Segment i of the grid lasts to the next bound, the last one to the source's end.
  auto gridSegMs = [&](int i) {
    int64_t end = i + 1 < grid->Count() ? grid->BoundsMs[std::size_t(i) + 1] : durationMs;
    return std::max<int64_t>(1, end - grid->BoundsMs[std::size_t(i)]);
  };
  int count = 1;
  int64_t target = int64_t(segSec) * (copy ? 2 : 1);
  if (grid) {
    count = grid->Count();
    int64_t longest = 1;
    for (int i = 0; i < count; ++i) longest = std::max(longest, gridSegMs(i));
    // Rounded up to whole seconds so that no segment exceeds the target: 6006 ms gives 7.
    target = std::max<int64_t>(1, (longest + 999) / 1000);
  } else if (durationMs >= 1 && segSec >= 1) {
    int64_t segMs = int64_t(segSec) * 1000;
    // Rounded up, so a remainder gets its own segment: 10,500 ms in 4 s segments makes 3, the last
    // one 2.5 s long.
    count = int(std::max<int64_t>(1, (durationMs + segMs - 1) / segMs));
  }
  std::string query = tokenQuery(token);
  std::string out;
  out.reserve(std::size_t(count) * 48 + 128);
  out += fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4{}\"\n",
      target, query);
  for (int i = 0; i < count; ++i) {
    double sec;
    if (grid) {
      sec = double(gridSegMs(i)) / 1000;
    } else {
      sec = std::min(double(segSec), double(durationMs) / 1000 - double(i) * segSec);
      // A duration of 0 still lists one segment, which gets a length above zero here.
      if (sec <= 0) sec = 0.001;
    }
    fmt::format_to(std::back_inserter(out), "#EXTINF:{:.6f},\nseg-{}.m4s{}\n", sec, i, query);
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace orvo::transcode
