/*
 * Answers what a client can play by searching the profile's lists. Direct-play combinations settle
 * whether a codec is known at all, and codec limits then narrow that down by level, bit depth,
 * height or channels. Names in the combinations, HLS and subtitle lists are compared without
 * regard to letter case, while the limits applied here need the exact codec name. The methods only
 * read the profile, so they can be called in any order.
 */
#include "decision/profile.h"

#include <algorithm>

#include "base/text.h"

namespace orvo::decision {

namespace {

// The limits written for exactly this codec, in order.
template <class Visit>
void forLimitsOf(const std::vector<CodecLimit>& limits, std::string_view codec, Visit&& visit) {
  // Visits every matching entry instead of stopping at the first, so several limits for one codec
  // all apply together.
  for (const CodecLimit& l : limits)
    if (l.Codec == codec) visit(l);
}

}  // namespace

VideoSupport Profile::VideoDecodable(const VideoStream* video) const {
  if (!video) return {};
  bool listed = std::any_of(DirectPlay.begin(), DirectPlay.end(),
                            [&](const DirectPlayCombo& c) { return holdsFold(c.Video, video->Codec); });
  // An unlisted codec returns before the limits are read, so this reason is never mixed with limit
  // reasons.
  if (!listed) return {false, {"video.codec.unsupported"}};
  VideoSupport s;
  forLimitsOf(CodecLimits, video->Codec, [&](const CodecLimit& l) {
    // A stream value of 0, meaning unknown, never exceeds a limit and so passes.
    if (l.MaxLevel > 0 && video->Level > l.MaxLevel) s.Reasons.push_back("video.level.exceeds.limit");
    if (l.MaxBitDepth > 0 && video->BitDepth > l.MaxBitDepth) s.Reasons.push_back("video.bitdepth.exceeds.limit");
    if (l.MaxHeight > 0 && video->Height > l.MaxHeight) s.Reasons.push_back("video.resolution.exceeds.constraint");
  });
  // Decodable starts out true in VideoSupport; it is settled here from the reasons collected, so
  // the two cannot disagree.
  s.Decodable = s.Reasons.empty();
  return s;
}

bool Profile::AudioDecodable(std::string_view codec) const {
  return std::any_of(DirectPlay.begin(), DirectPlay.end(),
                     [&](const DirectPlayCombo& c) { return holdsFold(c.Audio, codec); });
}

bool Profile::WithinAudioLimits(std::string_view codec, int channels) const {
  bool within = true;
  forLimitsOf(CodecLimits, codec, [&](const CodecLimit& l) {
    if (l.MaxChannels > 0 && channels > l.MaxChannels) within = false;
  });
  return within;
}

bool Profile::DirectPlayCombination(std::string_view container, const VideoStream* video,
                                    const AudioStream* audio) const {
  const std::string want = normalizeContainer(container);
  return std::any_of(DirectPlay.begin(), DirectPlay.end(), [&](const DirectPlayCombo& c) {
    // Both sides are normalized, so a profile that lists "mp4" also matches a file reported as
    // "mov" or "m4v".
    bool containerOK = std::any_of(c.Containers.begin(), c.Containers.end(),
                                   [&](const std::string& name) { return normalizeContainer(name) == want; });
    // All three tests look at the same combination; a video codec from one entry and an audio
    // codec from another do not add up to a match.
    return containerOK && (!video || holdsFold(c.Video, video->Codec)) && (!audio || holdsFold(c.Audio, audio->Codec));
  });
}

bool Profile::AudioCopyableInHLS(std::string_view codec) const { return holdsFold(HlsAudioCopy, codec); }

bool Profile::RendersSubtitle(std::string_view codec) const {
  return holdsFold(Subtitles.Text, codec) || holdsFold(Subtitles.Image, codec);
}

bool holdsFold(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return base::EqualFold(item, name); });
}

std::string normalizeContainer(std::string_view name) {
  const std::string n = base::LowerASCII(base::TrimSpace(name));
  if (n == "mp4" || n == "m4v" || n == "m4a" || n == "3gp" || n == "3g2" || n == "mj2") return "mov";
  if (n == "mkv" || n == "webm") return "matroska";
  if (n == "ts" || n == "m2ts" || n == "mts") return "mpegts";
  return n;
}

}  // namespace orvo::decision
