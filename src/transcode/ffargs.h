// The ffmpeg command line of one run of an HLS session: fragmented MP4 segments of a remux or
// a transcode, in software or on a hardware device, with the source's audio or with silence.
// Pure functions of their input; the list goes straight to the process start, never a shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decision/decide.h"
#include "transcode/hw_plan.h"
#include "transcode/segment_grid.h"

namespace orvo::transcode {

// Where a run's audio comes from.
enum class AudioSource { Source = 0, Silence = 1 };

// "source" or "silence".
std::string_view String(AudioSource a);

// Everything one ffmpeg run needs.
struct ArgSpec {
  std::string Input;       // the source file, read as a media container alone
  int64_t StartMs = 0;     // source time of the first segment of the run
  int64_t DurationMs = 0;  // source duration
  decision::Plan Plan;
  std::string OutDir;  // the session's v0 folder, inside the session folder that holds BurntSubtitleCopy
  int StartSeg = 0;
  const SegmentGrid* Grid = nullptr;  // copy-mode keyframe grid; null for the uniform grid
  std::string Preset;                 // x264 preset
  int CRF = 0;
  std::optional<HWPlan> HW;  // the session's hardware plan; ignored for copy runs
  std::string ToneMapper;    // "tonemapx", "zscale" or empty
  bool Verbose = false;
  AudioSource Audio = AudioSource::Source;
  std::string DoViBSF;       // strips Dolby Vision from the copied video; empty when unavailable
  std::string HDR10PlusBSF;  // strips HDR10+ metadata; empty when unavailable
};

// The arguments of the run, without the program name.
std::vector<std::string> BuildArgs(const ArgSpec& s);

// Video encoder arguments.
std::vector<std::string> encoderArgs(const ArgSpec& s);
// The -vf chain; empty when none is needed.
std::string videoFilter(const ArgSpec& s);
// The -filter_complex graph that burns an image subtitle of the source in.
std::string overlayFilter(const ArgSpec& s);
// Audio codec arguments; none without an audio stream.
std::vector<std::string> audioCodecArgs(const decision::Plan& p);
// Output colour tags.
std::vector<std::string> colorArgs(const decision::Plan& p);
// ms as seconds for ffmpeg: "60" for 60000, "73.073" for 73073, "0.005" for 5.
std::string fmtSeconds(int64_t ms);
// The software tone-mapping filters of the mapper ("tonemapx" or else zscale) for the algorithm
// ("hable" when empty; "bt2390" only through tonemapx).
std::vector<std::string> swToneMapChain(std::string_view toneMapper, std::string_view algorithm);
// A filter option value quoted for both levels ffmpeg parses a filter graph at: backslash,
// quote and colon escaped for the option parser, then the whole quoted for the graph parser.
std::string escapeFilterArg(std::string_view text);
// Whether a run of the plan burns a text subtitle in: a transcode with a subtitle stream that is
// not a picture.
bool BurnsTextSubtitle(const decision::Plan& p);
// The session's own copy of the text subtitle it burns in, in ASS, in the session folder that
// holds outDir: the one file a run's filters read, whichever stream or file the plan names.
std::string BurntSubtitleCopy(std::string_view outDir);
// Whether burned-in text subtitles of the codec get the server's style (not for ASS and SSA,
// which bring their own).
bool styleForcedSubtitle(std::string_view codec);

}  // namespace orvo::transcode
