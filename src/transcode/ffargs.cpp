#include "transcode/ffargs.h"

#include <fmt/format.h>

#include <filesystem>

#include "decision/subtitle_kind.h"
#include "toolrun/input_limits.h"

namespace orvo::transcode {

namespace {

using Args = std::vector<std::string>;

void append(Args& to, const Args& more) { to.insert(to.end(), more.begin(), more.end()); }

std::string join(const Args& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string kbit(int kbps) { return std::to_string(kbps) + "k"; }

// The facts of a spec that the steps below test.
struct Conditions {
  bool copy;
  const HWPlan* hw;  // only when not copy
  bool hwEncode, hwFull, vaapiUpload;
  std::string encoder;
  bool perGOP, transcodesAudio, silence, paddedAudio;
};

Conditions conditionsOf(const ArgSpec& s) {
  Conditions c{};
  const decision::Plan& p = s.Plan;
  c.copy = p.VideoCodec == "copy";
  c.hw = !c.copy && s.HW && s.HW->Device ? &*s.HW : nullptr;
  c.hwEncode = c.hw && c.hw->Encode;
  c.hwFull = c.hw && c.hw->Filters;
  c.vaapiUpload = c.hwEncode && !c.hwFull && c.hw->Device->Kind == "vaapi";
  c.encoder = "libx264";
  if (c.hwEncode)
    if (const Recipe* r = vendorRecipe(c.hw->Device->Kind)) c.encoder = r->encoder;
  c.perGOP = s.Grid != nullptr;
  c.transcodesAudio = p.AudioStreamIndex >= 0 && p.AudioCodec != "copy";
  c.silence = c.transcodesAudio && s.Audio == AudioSource::Silence;
  c.paddedAudio = c.copy && c.transcodesAudio;
  return c;
}

bool overlaysImageSubtitle(const ArgSpec& s, const Conditions& c) {
  const decision::Plan& p = s.Plan;
  return !c.copy && p.SubtitleStreamIndex >= 0 && decision::ClassifySubtitle(p.SubtitleCodec) == "image" &&
         p.SubtitleExternalPath.empty();
}

std::string algorithmOf(const decision::Plan& p) { return p.ToneMapAlgorithm.empty() ? "hable" : p.ToneMapAlgorithm; }

// The samples an audio encoder puts ahead of its first input sample, at 48 kHz: its first
// packet starts that long before the input does.
int primingSamples(std::string_view codec) {
  static constexpr std::pair<std::string_view, int> kPriming[] = {{"aac", 1024}, {"ac3", 256},  {"eac3", 256},
                                                                  {"mp3", 1105}, {"opus", 312}, {"vorbis", 1024}};
  for (auto [name, samples] : kPriming)
    if (name == codec) return samples;
  return 0;
}

// A run from the source's start trims as much from the start of the audio as its encoder
// primes, so that its first packet starts at 0, not before, and stays in step with the video.
Args primingTrim(const ArgSpec& s, const Conditions& c) {
  int samples = c.transcodesAudio && s.StartMs <= 0 ? primingSamples(s.Plan.AudioCodec) : 0;
  if (samples == 0) return {};
  return {"aresample=48000", fmt::format("atrim=start_sample={}", samples)};
}

constexpr std::string_view forcedStyle =
    ":force_style='FontName=Noto Sans Medium,Bold=500,PrimaryColour=&H00FFFFFF,OutlineColour=&H00020713,"
    "BackColour=&HCC000000,ScaledBorderAndShadow=yes'";

}  // namespace

std::string_view String(AudioSource a) { return a == AudioSource::Silence ? "silence" : "source"; }

std::string fmtSeconds(int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

std::string escapeFilterArg(std::string_view text) {
  std::string inner;
  for (char ch : text) {
    if (ch == '\\' || ch == '\'' || ch == ':') inner += '\\';
    inner += ch;
  }
  std::string out = "'";
  for (char ch : inner) {
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  return out + "'";
}

bool styleForcedSubtitle(std::string_view codec) { return codec != "ass" && codec != "ssa"; }

bool BurnsTextSubtitle(const decision::Plan& p) {
  return p.VideoCodec != "copy" && p.SubtitleStreamIndex >= 0 && decision::ClassifySubtitle(p.SubtitleCodec) != "image";
}

std::string BurntSubtitleCopy(std::string_view outDir) {
  return (std::filesystem::path(outDir).parent_path() / "subtitle.ass").string();
}

std::vector<std::string> swToneMapChain(std::string_view toneMapper, std::string_view algorithm) {
  std::string algo(algorithm.empty() ? "hable" : algorithm);
  if (toneMapper == "tonemapx")
    return {"tonemapx=tonemap=" + algo + ":desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=yuv420p"};
  if (algo == "bt2390") algo = "hable";
  return {"zscale=t=linear:npl=100",     "format=gbrpf32le", "zscale=p=bt709", "tonemap=" + algo + ":desat=0",
          "zscale=t=bt709:m=bt709:r=tv", "format=yuv420p"};
}

std::vector<std::string> colorArgs(const decision::Plan& p) {
  if (p.ToneMap) return {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
  if (p.OutputRange != "PQ" && p.OutputRange != "HLG") return {};
  std::string trc = p.SourceColorTransfer;
  if (trc.empty()) trc = p.OutputRange == "HLG" ? "arib-std-b67" : "smpte2084";
  return {"-color_primaries", p.SourceColorPrimaries.empty() ? "bt2020" : p.SourceColorPrimaries, "-color_trc", trc,
          "-colorspace",      p.SourceColorSpace.empty() ? "bt2020nc" : p.SourceColorSpace};
}

std::vector<std::string> encoderArgs(const ArgSpec& s) {
  Conditions c = conditionsOf(s);
  const decision::Plan& p = s.Plan;
  if (c.hwEncode) return hwEncoderArgs(*c.hw->Device, p.TargetBitrateKbps > 0 ? p.TargetBitrateKbps : 4000, !c.hwFull);
  Args a{"-c:v", "libx264", "-preset", s.Preset, "-crf", std::to_string(s.CRF)};
  if (p.TargetBitrateKbps > 0)
    append(a, {"-maxrate", kbit(p.TargetBitrateKbps), "-bufsize", kbit(2 * p.TargetBitrateKbps)});
  append(a, {"-profile:v", "high"});
  if (!p.TargetLevel.empty()) append(a, {"-level:v", p.TargetLevel});
  append(a, {"-pix_fmt", "yuv420p"});
  return a;
}

std::string videoFilter(const ArgSpec& s) {
  Conditions c = conditionsOf(s);
  const decision::Plan& p = s.Plan;
  if (c.hwFull) return hwFullGraph(*c.hw->Device, p.TargetWidth, p.TargetHeight, p.ToneMap, p.ToneMapAlgorithm);
  Args chain;
  if (p.ToneMap) append(chain, swToneMapChain(s.ToneMapper, algorithmOf(p)));
  if (p.TargetHeight > 0) chain.push_back(fmt::format("scale=w=-2:h={}", p.TargetHeight));
  // The session's copy, never the source or a sidecar: the filter opens its file again, probing
  // it with no format or protocol limits.
  if (BurnsTextSubtitle(p)) {
    // A run from StartMs sees its frames from 0: the filter is shown the source's times.
    const std::string shift = fmtSeconds(s.StartMs) + "/TB";
    if (s.StartMs > 0) chain.push_back("setpts=PTS+" + shift);
    std::string f = "subtitles=filename=" + escapeFilterArg(BurntSubtitleCopy(s.OutDir));
    if (styleForcedSubtitle(p.SubtitleCodec)) f += forcedStyle;
    chain.push_back(std::move(f));
    if (s.StartMs > 0) chain.push_back("setpts=PTS-" + shift);
  }
  if (c.vaapiUpload) append(chain, {"format=nv12", "hwupload"});
  return join(chain, ",");
}

std::string overlayFilter(const ArgSpec& s) {
  Conditions c = conditionsOf(s);
  const decision::Plan& p = s.Plan;
  std::string g = fmt::format("[0:{}]", p.VideoStreamIndex);
  if (p.ToneMap) g += join(swToneMapChain(s.ToneMapper, algorithmOf(p)), ",") + "[vt];[vt]";
  g += fmt::format("[0:s:{}]overlay", p.SubtitleRelIndex);
  if (p.TargetHeight > 0) g += fmt::format("[vo];[vo]scale=w=-2:h={}", p.TargetHeight);
  if (c.vaapiUpload) g += ",format=nv12,hwupload[v]";
  else if (c.hwEncode && c.hw->Device->Kind == "qsv") g += ",format=nv12[v]";
  else g += ",format=yuv420p[v]";
  return g;
}

std::vector<std::string> audioCodecArgs(const decision::Plan& p) {
  if (p.AudioStreamIndex < 0) return {};
  if (p.AudioCodec == "copy") {
    Args a{"-c:a", "copy"};
    if (p.SourceAudioCodec == "flac" || p.SourceAudioCodec == "opus") append(a, {"-strict", "-2"});
    return a;
  }
  return {"-c:a", p.AudioCodec, "-b:a", kbit(p.AudioBitrateKbps), "-ac", std::to_string(p.AudioChannels)};
}

std::vector<std::string> BuildArgs(const ArgSpec& s) {
  Conditions c = conditionsOf(s);
  const decision::Plan& p = s.Plan;
  Args a{"-nostdin", "-hide_banner"};
  if (s.Verbose) append(a, {"-loglevel", "verbose", "-nostats"});
  else append(a, {"-loglevel", "error"});
  if (c.hw) {
    append(a, hwGlobalArgs(*c.hw->Device));
    if (c.hw->Decode) append(a, hwDecodeArgs(*c.hw->Device, c.hw->Filters));
  }
  if (c.copy) append(a, {"-copyts", "-start_at_zero", "-fflags", "+genpts", "-noaccurate_seek"});
  // A grid bound is a keyframe time rounded to the ms: seeking 5 ms past it lands on that keyframe.
  if (s.StartMs > 0) append(a, {"-ss", fmtSeconds(c.perGOP ? s.StartMs + 5 : s.StartMs)});
  toolrun::AppendInput(a, toolrun::InputKind::Media, s.Input);
  if (c.silence) {
    if (!c.copy && s.StartMs < s.DurationMs) append(a, {"-t", fmtSeconds(s.DurationMs - s.StartMs)});
    append(a, {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
  }
  bool overlay = overlaysImageSubtitle(s, c);
  if (overlay) append(a, {"-filter_complex", overlayFilter(s), "-map", "[v]"});
  else if (p.VideoStreamIndex >= 0) append(a, {"-map", "0:" + std::to_string(p.VideoStreamIndex)});
  if (c.silence) append(a, {"-map", "1:a"});
  else if (p.AudioStreamIndex >= 0) append(a, {"-map", "0:" + std::to_string(p.AudioStreamIndex)});

  if (!c.copy) {
    append(a, encoderArgs(s));
    append(a, colorArgs(p));
    if (!overlay)
      if (std::string vf = videoFilter(s); !vf.empty()) append(a, {"-vf", vf});
    append(a, {"-force_key_frames", fmt::format("expr:gte(t,n_forced*{})", p.SegmentSeconds)});
    if (c.encoder == "libx264") append(a, {"-sc_threshold", "0"});
  } else {
    append(a, {"-c:v", "copy"});
    if (p.SourceVideoCodec == "hevc") append(a, {"-tag:v", p.DoViSignal == "native" ? "dvh1" : "hvc1"});
    if (!p.DoViSignal.empty()) append(a, {"-strict", "-2"});
    Args bsfs;
    if (p.StripDoVi && !s.DoViBSF.empty()) bsfs.push_back(s.DoViBSF);
    if (p.StripHDR10Plus && !s.HDR10PlusBSF.empty()) bsfs.push_back(s.HDR10PlusBSF);
    if (!bsfs.empty()) append(a, {"-bsf:v", join(bsfs, ",")});
  }
  append(a, audioCodecArgs(p));
  // A fragment's decode time cannot lie before 0: a run from the source's start drops the
  // priming packets that copied audio may carry ahead of it.
  if (s.StartMs <= 0 && p.AudioStreamIndex >= 0 && p.AudioCodec == "copy") append(a, {"-copypriorss:a", "0"});
  if (c.transcodesAudio) append(a, {"-ar", "48000"});

  Args audioFilters = primingTrim(s, c);
  if (c.silence && c.copy) {
    // Moves the silence onto the copied video's source timestamps.
    if (s.StartMs > 0) audioFilters.push_back("asetpts=PTS+" + fmtSeconds(s.StartMs) + "/TB");
  } else if (c.paddedAudio) {
    // Resampled over timestamp gaps and padded with silence up to the end of the source.
    audioFilters.push_back("aresample=async=1,apad");
  }
  if (!audioFilters.empty()) append(a, {"-af", join(audioFilters, ",")});
  if (c.copy && c.transcodesAudio && s.DurationMs > 0) append(a, {"-t", fmtSeconds(s.DurationMs)});
  // A transcode restarts its timestamps at 0 after the input seek: shifted back to source time.
  if (!c.copy && s.StartMs > 0) append(a, {"-output_ts_offset", fmtSeconds(s.StartMs)});
  // Every run keeps the source's timestamps as they are, and its fragments carry them: each
  // fragment's decode time is its first presentation time (the B-frames before it get negative
  // composition offsets), so a segment starts at its place in the playlist whichever run made it.
  append(a, {"-avoid_negative_ts", "disabled"});

  append(a, {"-f", "hls", "-hls_time", c.perGOP ? "0" : std::to_string(p.SegmentSeconds)});
  append(a, {"-hls_segment_options", c.copy ? "movflags=+frag_discont+skip_sidx+negative_cts_offsets"
                                            : "movflags=+frag_discont+negative_cts_offsets"});
  append(a, {"-hls_playlist_type", "vod", "-hls_segment_type", "fmp4", "-hls_flags", "independent_segments+temp_file",
             "-hls_fmp4_init_filename", "init.mp4", "-start_number", std::to_string(s.StartSeg),
             "-hls_segment_filename", s.OutDir + "/seg-%d.m4s", s.OutDir + "/live.m3u8"});
  return a;
}

}  // namespace orvo::transcode
