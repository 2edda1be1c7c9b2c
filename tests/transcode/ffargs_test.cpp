/*
 * Checks the argument lists that BuildArgs makes from an ArgSpec, and that the real ffmpeg accepts
 * a share of them and writes the segments they ask for. A table row pairs a builder with the
 * expected text; the builders all start from transcode720, directly or through the helpers after
 * it, so a change there reaches every row. The table test first builds a row with plain paths and
 * compares text, then, for rows marked real, builds it again with awkward paths, runs it and reads
 * the init and media segments back. Both passes share one SegmentGrid by pointer, and it has to
 * match the keyframes of the generated film. Smaller tests cover the formatting of seconds, filter
 * escaping and the subtitle filter on its own.
 */
#include "transcode/ffargs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "clips.h"
#include "file_bytes.h"
#include "input_limits_text.h"
#include "media_fixtures.h"
#include "temp_dir.h"
#include "transcode/fmp4.h"
#include "transcode/mkv_cues.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The paths a row is built with: plain ones for the expected text, awkward ones for the runs
// in the real ffmpeg.
struct Env {
  // The test fills Env by position, so the order of these fields matters: four strings of one type
  // would swap without a compile error.
  std::string film;     // 40 s: video 0, audio 1, SubRip 2; a keyframe every 2 s
  std::string hdr;      // HEVC HDR10: video 0, audio 1 and 2, SubRip 3, ASS 4
  std::string sidecar;  // a SubRip file beside the film
  std::string out;      // the output folder, in the session folder that holds the subtitle's copy
  // Not owned: it points at a local of the test body, which has to outlive every ArgSpec built
  // from this Env. The rows that copy with a grid read it, some of them through StartMs, so it
  // can't be null there.
  const SegmentGrid* grid = nullptr;
};

// The grid of the film: a keyframe every 2 s, shifted by the 21 ms of AAC priming that the
// Matroska muxer moves every stream by.
SegmentGrid filmGrid() {
  SegmentGrid g;
  // The first bound stays at 0 although the muxer's shift also moves the first keyframe to 21 ms,
  // so the first segment covers the film from its very start.
  g.BoundsMs.push_back(0);
  // Gives 2021, 4021 and so on up to 38021, since 40021 would lie past the end. With the 0 in
  // front that makes 20 bounds, one for each keyframe of 40 s at one every 2 s.
  for (int64_t ms = 2021; ms < 40000; ms += 2000) g.BoundsMs.push_back(ms);
  g.DurationMs = 40000;
  return g;
}

// The reference case: software transcode of the film to 720p H.264 at 4000 kbit/s and
// AAC stereo at 160 kbit/s.
ArgSpec transcode720(const Env& e) {
  // Grid, StartSeg, StartMs, Audio and HW keep the defaults of ArgSpec here; a row that needs one
  // sets it itself. The expected texts therefore also depend on those defaults.
  ArgSpec s;
  s.Input = e.film;
  s.DurationMs = 40000;
  s.OutDir = e.out;
  s.Preset = "veryfast";
  s.CRF = 21;
  // A reference, so that the lines after it write into the spec that is returned and not into a
  // copy of its plan.
  decision::Plan& p = s.Plan;
  p.VideoStreamIndex = 0;
  p.AudioStreamIndex = 1;
  p.VideoCodec = "h264";
  p.TargetWidth = 1280;
  p.TargetHeight = 720;
  // Becomes -maxrate 4000k with a buffer of twice that, -bufsize 8000k, in the expected text.
  p.TargetBitrateKbps = 4000;
  p.TargetLevel = "4.0";
  p.AudioCodec = "aac";
  p.AudioChannels = 2;
  p.AudioBitrateKbps = 160;
  p.SourceAudioCodec = "aac";
  p.SourceVideoCodec = "h264";
  // Rows that start later have to keep StartMs at StartSeg times 6000, as in segment 12 at 72000
  // ms. The number also sets the distance of the forced keyframes, expr:gte(t,n_forced*6), without
  // which the muxer could not cut at 6 s.
  p.SegmentSeconds = 6;
  return s;
}

// A small transcode (36 lines high) that keeps the real runs cheap.
ArgSpec transcodeSmall(const Env& e) {
  ArgSpec s = transcode720(e);
  s.Plan.TargetWidth = 64;
  s.Plan.TargetHeight = 36;
  // With no level and a bitrate of 0, a libx264 list carries no -level:v, -maxrate or -bufsize.
  // The hardware rows built on this spec still expect 4000k, the rate used there when the plan
  // names none.
  s.Plan.TargetLevel.clear();
  s.Plan.TargetBitrateKbps = 0;
  return s;
}

// Both streams are copied, so the target size, bitrate and level are cleared as well. No grid is
// set: such a list cuts with -hls_time 6, while a row that adds the grid expects -hls_time 0,
// which lets the muxer cut at each keyframe.
ArgSpec remux(const Env& e) {
  ArgSpec s = transcode720(e);
  decision::Plan& p = s.Plan;
  p.VideoCodec = "copy";
  p.AudioCodec = "copy";
  p.TargetWidth = p.TargetHeight = p.TargetBitrateKbps = 0;
  p.TargetLevel.clear();
  return s;
}

// The HDR10 clip tone mapped (or not) to 36 lines by software.
ArgSpec hdrTranscode(const Env& e) {
  // Built on the small transcode, so the bitrate and level stay unset and the height is 36 unless
  // a row changes it.
  ArgSpec s = transcodeSmall(e);
  s.Input = e.hdr;
  // The length of the clip. The segment count at the end of the table test uses the same 3000 ms
  // for this input, so the two have to change together.
  s.DurationMs = 3000;
  // Only the software chain follows this choice: the nvenc row with tone mapping leaves it at
  // zscale and still expects tonemap_cuda.
  s.ToneMapper = "zscale";
  s.Plan.ToneMap = true;
  s.Plan.SourceVideoCodec = "hevc";
  s.Plan.SourceColorTransfer = "smpte2084";
  return s;
}

Device device(std::string kind, std::string path) {
  Device d;
  // The ID has to be put together before the two moves below, which leave kind and path
  // unspecified. For the first device it reads vaapi:/dev/dri/renderD128.
  d.ID = kind + ":" + path;
  d.Kind = std::move(kind);
  d.Path = std::move(path);
  return d;
}
// The devices have static lifetime because HWPlan takes their address: an ArgSpec returned by a
// row's builder still points at them.
const Device vaapi = device("vaapi", "/dev/dri/renderD128");
const Device qsv = device("qsv", "/dev/dri/renderD129");
const Device nvenc = device("nvenc", "0");

// One case of the table, filled by position. The builder is a function of Env and not a finished
// ArgSpec, because a real row is built twice with different paths. The fields from codec on are
// read only when real is set.
struct Row {
  std::string name;
  std::function<ArgSpec(const Env&)> build;
  // The arguments joined by blanks, with the paths written as (film), (hdr), (sidecar) and
  // (out), the filter-escaped path of the session's subtitle copy as (copy-escaped), and the
  // options that have the source read as a media container alone as (media).
  std::string want;
  bool real = false;  // software: run it in the real ffmpeg too
  std::string codec = "h264";
  int height = 0;  // expected output height; 0 leaves it unchecked
  // The level as ffprobe prints it for H.264, ten times the usual number: 3.0 is 30. With 0 it
  // isn't checked.
  int level = 0;
};

// Turns a list into text that is the same for both sets of paths, so one expected string serves
// the plain comparison and the real run.
std::string shown(const std::vector<std::string>& args, const Env& e) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  auto replace = [&](const std::string& from, const std::string& to) {
    // An empty text to replace is skipped, since find would match it at every position and the
    // loop would not end. The search resumes after the inserted text: in "-i /media/film.mkv" the
    // path is found at 3, becomes (film), and the search goes on at 9.
    for (std::size_t at = 0; !from.empty() && (at = out.find(from, at)) != std::string::npos; at += to.size())
      out.replace(at, from.size(), to);
  };
  replace(orvo::testing::InputLimitsText(toolrun::InputKind::Media), "(media)");
  // The filter holds the path in its escaped spelling, so that spelling is what has to be searched
  // for. In the real run the folder's name has a quote and a colon, and the raw path would not be
  // found.
  replace(escapeFilterArg(BurntSubtitleCopy(e.out)), "(copy-escaped)");
  replace(e.sidecar, "(sidecar)");
  replace(e.film, "(film)");
  replace(e.hdr, "(hdr)");
  replace(e.out, "(out)");
  return out;
}

// Shared by copy and transcode lists. temp_file has the muxer write a segment under a temporary
// name and rename it when finished, so a segment that exists under its own name is complete.
const std::string hlsTail =
    "-hls_playlist_type vod -hls_segment_type fmp4 -hls_flags independent_segments+temp_file -hls_fmp4_init_filename "
    "init.mp4";
const std::string audio160 = "-c:a aac -b:a 160k -ac 2 -ar 48000";
// A run from the source's start trims the AAC encoder's priming off the start of its input.
const std::string primingTrim = "aresample=48000,atrim=start_sample=1024";
// The preset and the CRF are those set in transcode720; a change there has to be made here too.
const std::string x264 = "-c:v libx264 -preset veryfast -crf 21";
// Follows the file name of a text subtitle that has no style of its own; ASS rows leave it out.
// The commas are covered by the quotes, otherwise the filter graph would read each as the start of
// another filter.
const std::string style =
    ":force_style='FontName=Noto Sans Medium,Bold=500,PrimaryColour=&H00FFFFFF,OutlineColour=&H00020713,"
    "BackColour=&HCC000000,ScaledBorderAndShadow=yes'";
// The tonemap filter works on linear light in floating point, so the first two steps convert to
// that and the last two go back to BT.709 in 8 bits. The curve is hable even in the row whose plan
// asks for bt2390.
const std::string zscaleChain =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
    "format=yuv420p";

// The end of a transcode's list.
std::string hls(int startSeg, std::string hlsTime = "6") {
  // The copy rows spell this part out themselves, because their movflags also hold skip_sidx and
  // their -hls_time depends on the grid.
  return "-avoid_negative_ts disabled -f hls -hls_time " + hlsTime +
         " -hls_segment_options movflags=+frag_discont+negative_cts_offsets " + hlsTail + " -start_number " +
         std::to_string(startSeg) + " -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8";
}

// The expected texts are exact, so any change in the order or wording of the options shows up
// here. Rows that need a hardware device, or a stream or length the generated clips don't have,
// are compared as text only.
std::vector<Row> rows() {
  return {
      {"software transcode to 720p from segment 0", transcode720,
       "-nostdin -hide_banner -loglevel error (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -maxrate 4000k -bufsize 8000k -profile:v high -level:v 4.0 -pix_fmt yuv420p -vf scale=w=-2:h=720 "
           "-force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"software transcode to 720p from segment 12",
       [](const Env& e) {
         // A start after 0 changes three things against the row before: -ss in front of the input,
         // -output_ts_offset to bring back the source time that seeking the input resets to 0, and
         // no priming trim.
         ArgSpec s = transcode720(e);
         s.StartSeg = 12;
         s.StartMs = 72000;
         return s;
       },
       "-nostdin -hide_banner -loglevel error -ss 72 (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -maxrate 4000k -bufsize 8000k -profile:v high -level:v 4.0 -pix_fmt yuv420p -vf scale=w=-2:h=720 "
           "-force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -output_ts_offset 72 " + hls(12),
       false},
      {"small transcode at a level from segment 4",
       [](const Env& e) {
         ArgSpec s = transcodeSmall(e);
         // Level and bitrate are set again after transcodeSmall cleared them, so this is the real
         // run that proves them: ffprobe has to report level 30.
         s.Plan.TargetLevel = "3.0";
         s.Plan.TargetBitrateKbps = 500;
         s.StartSeg = 4;
         s.StartMs = 24000;
         return s;
       },
       "-nostdin -hide_banner -loglevel error -ss 24 (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -maxrate 500k -bufsize 1000k -profile:v high -level:v 3.0 -pix_fmt yuv420p -vf scale=w=-2:h=36 "
           "-force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -output_ts_offset 24 " + hls(4),
       true, "h264", 36, 30},
      {"small transcode from segment 0 with verbose logs",
       [](const Env& e) {
         // Verbose replaces the log level and adds -nostats; the rest of the list stays as in a
         // quiet run.
         ArgSpec s = transcodeSmall(e);
         s.Verbose = true;
         return s;
       },
       "-nostdin -hide_banner -loglevel verbose -nostats (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36 -force_key_frames expr:gte(t,n_forced*6) "
           "-sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       true, "h264", 36},
      {"copy with a grid from segment 17",
       [](const Env& e) {
         ArgSpec s = remux(e);
         s.Grid = e.grid;
         s.StartSeg = 17;
         // Bound 17 of the film's grid is 2021 + 16 * 2000 = 34021 ms. The expected -ss is 34.026,
         // 5 ms later: with -noaccurate_seek ffmpeg goes back to the keyframe at or before the
         // target, and a target just past the bound can't fall to the keyframe before it.
         s.StartMs = e.grid->StartMs(17);
         return s;
       },
       "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek -ss 34.026 "
       "(media) -i "
       "(film) "
       "-map 0:0 -map 0:1 -c:v copy -c:a copy -avoid_negative_ts disabled -f hls -hls_time 0 -hls_segment_options "
       "movflags=+frag_discont+skip_sidx+negative_cts_offsets " +
           hlsTail + " -start_number 17 -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8",
       true, "h264", 36},
      {"copy without a grid from segment 5",
       [](const Env& e) {
         // Without a grid the seek target is the plain 30 s with nothing added, and the muxer cuts
         // by time.
         ArgSpec s = remux(e);
         s.StartSeg = 5;
         s.StartMs = 30000;
         return s;
       },
       "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek -ss 30 (media) "
       "-i (film) "
       "-map 0:0 -map 0:1 -c:v copy -c:a copy -avoid_negative_ts disabled -f hls -hls_time 6 -hls_segment_options "
       "movflags=+frag_discont+skip_sidx+negative_cts_offsets " +
           hlsTail + " -start_number 5 -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8",
       true, "h264", 36},
      {"copy with transcoded audio pads it to the duration",
       [](const Env& e) {
         // Only the audio is encoded. apad makes it endless, so -t 40, the whole duration, is what
         // ends the run; aresample=async=1 fills gaps in the audio's timestamps.
         ArgSpec s = remux(e);
         s.Plan.AudioCodec = "aac";
         s.Grid = e.grid;
         return s;
       },
       "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek (media) -i "
       "(film) -map "
       "0:0 "
       "-map 0:1 -c:v copy " +
           audio160 + " -af " + primingTrim +
           ",aresample=async=1,apad -t 40 -avoid_negative_ts disabled -f hls -hls_time 0 "
           "-hls_segment_options movflags=+frag_discont+skip_sidx+negative_cts_offsets " +
           hlsTail + " -start_number 0 -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8",
       true, "h264", 36},
      {"copy with silence moves it to the video's timestamps",
       [](const Env& e) {
         ArgSpec s = remux(e);
         s.Plan.AudioCodec = "aac";
         s.Grid = e.grid;
         // The silence is a second input, hence -map 1:a in place of the film's audio stream.
         s.Audio = AudioSource::Silence;
         s.StartSeg = 15;
         // Bound 15 is 30021 ms. The seek uses 30.026, but the silence is moved by the exact
         // 30.021, because with -copyts the video keeps its source timestamps while anullsrc
         // counts from 0.
         s.StartMs = e.grid->StartMs(15);
         return s;
       },
       "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek -ss 30.026 "
       "(media) -i "
       "(film) "
       "-f lavfi -i anullsrc=r=48000:cl=stereo -map 0:0 -map 1:a -c:v copy " +
           audio160 +
           " -af asetpts=PTS+30.021/TB -t 40 -avoid_negative_ts disabled -f hls -hls_time 0 -hls_segment_options "
           "movflags=+frag_discont+skip_sidx+negative_cts_offsets " +
           hlsTail + " -start_number 15 -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8",
       true, "h264", 36},
      {"transcode with silence from 120 s of 600 s",
       [](const Env& e) {
         // anullsrc has no end of its own, so its input is limited to what is left of the film:
         // 600 - 120 = 480 s. The film lasts only 40 s, so this row isn't run.
         ArgSpec s = transcodeSmall(e);
         s.Audio = AudioSource::Silence;
         s.StartSeg = 20;
         s.StartMs = 120000;
         s.DurationMs = 600000;
         return s;
       },
       "-nostdin -hide_banner -loglevel error -ss 120 (media) -i (film) -t 480 -f lavfi -i anullsrc=r=48000:cl=stereo "
       "-map 0:0 "
       "-map 1:a " +
           x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36 -force_key_frames "
           "expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -output_ts_offset 120 " + hls(20),
       false},
      {"transcode with silence from 12 s of the film",
       [](const Env& e) {
         // The same case within the length of the film: 40 - 12 = 28 s of silence, with segments 2
         // to 6.
         ArgSpec s = transcodeSmall(e);
         s.Audio = AudioSource::Silence;
         s.StartSeg = 2;
         s.StartMs = 12000;
         return s;
       },
       "-nostdin -hide_banner -loglevel error -ss 12 (media) -i (film) -t 28 -f lavfi -i anullsrc=r=48000:cl=stereo "
       "-map 0:0 "
       "-map 1:a " +
           x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36 -force_key_frames "
           "expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -output_ts_offset 12 " + hls(2),
       true, "h264", 36},
      {"no audio stream: no audio mapping, codec or rate",
       [](const Env& e) {
         ArgSpec s = transcodeSmall(e);
         // The plan still names aac, 2 channels and 160 kbit/s; the index of -1 alone has to
         // remove every audio option.
         s.Plan.AudioStreamIndex = -1;
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (film) -map 0:0 " + x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36 -force_key_frames expr:gte(t,n_forced*6) "
           "-sc_threshold 0 " +
           hls(0),
       true, "h264", 36},
      {"text subtitle from the film, burned in after scaling",
       [](const Env& e) {
         // The stream index 2 and the relative index 0 name the same stream, first among the
         // subtitles. Neither shows in the list, which reads the session's copy.
         ArgSpec s = transcodeSmall(e);
         s.Plan.SubtitleStreamIndex = 2;
         s.Plan.SubtitleRelIndex = 0;
         s.Plan.SubtitleCodec = "subrip";
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36,subtitles=filename=(copy-escaped)" + style +
           " -force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " + audio160 + " -af " + primingTrim + " " +
           hls(0),
       true, "h264", 36},
      {"text subtitle burned in from 12 s at the source's times",
       [](const Env& e) {
         // Seeking the input makes the frames count from 0, while the copy holds the source's
         // times. The filter adds 12 s before the subtitles step and takes them off after it, so
         // the encoder and -output_ts_offset see the same times as without a subtitle.
         ArgSpec s = transcodeSmall(e);
         s.Plan.SubtitleStreamIndex = 2;
         s.Plan.SubtitleRelIndex = 0;
         s.Plan.SubtitleCodec = "subrip";
         s.StartSeg = 2;
         s.StartMs = 12000;
         return s;
       },
       "-nostdin -hide_banner -loglevel error -ss 12 (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36,setpts=PTS+12/TB,subtitles=filename=(copy-escaped)" +
           style + ",setpts=PTS-12/TB -force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " + audio160 +
           " -output_ts_offset 12 " + hls(2),
       true, "h264", 36},
      {"text subtitle from a sidecar file in another character set",
       [](const Env& e) {
         // The list is the same as for a subtitle inside the film: neither the sidecar's path nor
         // its character set gets into the arguments.
         ArgSpec s = transcodeSmall(e);
         s.Plan.SubtitleStreamIndex = 100;
         s.Plan.SubtitleRelIndex = -1;
         s.Plan.SubtitleCodec = "srt";
         s.Plan.SubtitleExternalPath = e.sidecar;
         s.Plan.SubtitleCharenc = "UTF-8";
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36,subtitles=filename=(copy-escaped)" + style +
           " -force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " + audio160 + " -af " + primingTrim + " " +
           hls(0),
       true, "h264", 36},
      {"tone mapped HDR with its ASS subtitle, which keeps its own style",
       [](const Env& e) {
         // Tone mapping comes first, then scaling, then the subtitle, so the text is drawn at the
         // output's size and isn't tone mapped.
         ArgSpec s = hdrTranscode(e);
         s.Plan.ToneMapAlgorithm = "bt2390";
         s.Plan.SubtitleStreamIndex = 4;
         s.Plan.SubtitleRelIndex = 1;
         s.Plan.SubtitleCodec = "ass";
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (hdr) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 -vf " +
           zscaleChain +
           ",scale=w=-2:h=36,subtitles=filename=(copy-escaped) -force_key_frames "
           "expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       true, "h264", 36},
      {"tonemapx keeps bt2390",
       [](const Env& e) {
         ArgSpec s = hdrTranscode(e);
         // A single filter does the whole conversion and takes the curve from the plan, where the
         // zscale chain falls back to hable. A target height of 0 leaves out the scale step.
         s.ToneMapper = "tonemapx";
         s.Plan.ToneMapAlgorithm = "bt2390";
         s.Plan.TargetHeight = 0;
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (hdr) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 -vf "
           "tonemapx=tonemap=bt2390:desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=yuv420p -force_key_frames "
           "expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"HDR output without tone mapping is tagged from the range",
       [](const Env& e) {
         // With the source's transfer cleared, the output range PQ is the only hint left; it gives
         // smpte2084 with BT.2020 primaries and matrix.
         ArgSpec s = hdrTranscode(e);
         s.Plan.ToneMap = false;
         s.Plan.SourceColorTransfer.clear();
         s.Plan.OutputRange = "PQ";
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (hdr) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -vf "
           "scale=w=-2:h=36 -force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       true, "h264", 36},
      {"HLG output gets its transfer",
       [](const Env& e) {
         // As with PQ, but the range HLG gives arib-std-b67. With neither tone mapping, scaling
         // nor a subtitle there is no -vf at all.
         ArgSpec s = hdrTranscode(e);
         s.Plan.ToneMap = false;
         s.Plan.SourceColorTransfer.clear();
         s.Plan.SourceColorPrimaries = "bt2020";
         s.Plan.OutputRange = "HLG";
         s.Plan.TargetHeight = 0;
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (hdr) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc "
           "-force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"image subtitle of the source overlaid with tone mapping and scaling",
       [](const Env& e) {
         // A picture subtitle needs two inputs to one filter, so -filter_complex and -map [v]
         // replace -vf and -map 0:0. The relative index 1 becomes [0:s:1]. The overlay follows the
         // tone mapping, which leaves the subtitle's colours alone, and comes before the scaling,
         // which shrinks both together.
         ArgSpec s = hdrTranscode(e);
         s.Plan.SubtitleStreamIndex = 5;
         s.Plan.SubtitleRelIndex = 1;
         s.Plan.SubtitleCodec = "hdmv_pgs_subtitle";
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (hdr) -filter_complex [0:0]" + zscaleChain +
           "[vt];[vt][0:s:1]overlay[vo];[vo]scale=w=-2:h=36,format=yuv420p[v] -map [v] -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
           "-force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"image subtitle overlay without tone map or scaling",
       [](const Env& e) {
         // Without the other steps the graph is the overlay alone, and no labels are needed
         // between steps.
         ArgSpec s = transcodeSmall(e);
         s.Plan.TargetHeight = 0;
         s.Plan.SubtitleStreamIndex = 3;
         s.Plan.SubtitleRelIndex = 1;
         s.Plan.SubtitleCodec = "dvd_subtitle";
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (film) -filter_complex [0:0][0:s:1]overlay,format=yuv420p[v] "
       "-map [v] "
       "-map 0:1 " +
           x264 + " -profile:v high -pix_fmt yuv420p -force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"image subtitle only as an external file: no subtitle step",
       [](const Env& e) {
         // The external path doesn't have to exist, even in the real run, because it never reaches
         // the list; the video goes through the plain -vf chain.
         ArgSpec s = transcodeSmall(e);
         s.Plan.SubtitleStreamIndex = 9;
         s.Plan.SubtitleCodec = "dvd_subtitle";
         s.Plan.SubtitleExternalPath = "/media/film.sub";
         return s;
       },
       "-nostdin -hide_banner -loglevel error (media) -i (film) -map 0:0 -map 0:1 " + x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36 -force_key_frames expr:gte(t,n_forced*6) "
           "-sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       true, "h264", 36},
      {"copied HEVC with native Dolby Vision and both strip filters",
       [](const Env& e) {
         // Native signalling tags the stream dvh1. The two strip filters are joined by a comma
         // into one -bsf:v, Dolby Vision first.
         ArgSpec s = remux(e);
         s.Plan.SourceVideoCodec = "hevc";
         s.Plan.DoViSignal = "native";
         s.Plan.StripDoVi = s.Plan.StripHDR10Plus = true;
         s.DoViBSF = "hevc_metadata=remove_dovi=1";
         s.HDR10PlusBSF = "hevc_metadata=remove_hdr10plus=1";
         s.HW = HWPlan{&vaapi, true, true, true};  // never on a copy run
         return s;
       },
       "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek (media) -i "
       "(film) -map "
       "0:0 "
       "-map 0:1 -c:v copy -tag:v dvh1 -strict -2 -bsf:v hevc_metadata=remove_dovi=1,hevc_metadata=remove_hdr10plus=1 "
       "-c:a copy -copypriorss:a 0 -avoid_negative_ts disabled -f hls -hls_time 6 -hls_segment_options "
       "movflags=+frag_discont+skip_sidx+negative_cts_offsets " +
           hlsTail + " -start_number 0 -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8",
       false},
      {"copied HEVC with compatible Dolby Vision, a strip flag without a filter",
       [](const Env& e) {
         // The strip flag is set but DoViBSF is not, so no -bsf:v appears. The tag is hvc1 as for
         // plain HEVC. The second -strict -2 belongs to the FLAC audio that is copied into MP4.
         ArgSpec s = remux(e);
         s.Plan.SourceVideoCodec = "hevc";
         s.Plan.DoViSignal = "compat";
         s.Plan.StripDoVi = true;
         s.Plan.SourceAudioCodec = "flac";
         return s;
       },
       "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek (media) -i "
       "(film) -map "
       "0:0 "
       "-map 0:1 -c:v copy -tag:v hvc1 -strict -2 -c:a copy -strict -2 -copypriorss:a 0 -avoid_negative_ts disabled -f "
       "hls -hls_time 6 "
       "-hls_segment_options movflags=+frag_discont+skip_sidx+negative_cts_offsets " +
           hlsTail + " -start_number 0 -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8",
       false},
      {"copied HEVC without Dolby Vision",
       [](const Env& e) {
         // The one HEVC copy that is run for real. Its video keeps the 180 lines of the clip, and
         // the plan's lack of Dolby Vision leaves out -strict -2.
         ArgSpec s = remux(e);
         s.Input = e.hdr;
         s.DurationMs = 3000;
         s.Plan.SourceVideoCodec = "hevc";
         return s;
       },
       "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek (media) -i (hdr) "
       "-map "
       "0:0 "
       "-map 0:1 -c:v copy -tag:v hvc1 -c:a copy -copypriorss:a 0 -avoid_negative_ts disabled -f hls -hls_time 6 "
       "-hls_segment_options "
       "movflags=+frag_discont+skip_sidx+negative_cts_offsets " +
           hlsTail + " -start_number 0 -hls_segment_filename (out)/seg-%d.m4s (out)/live.m3u8",
       true, "hevc", 180},
      {"vaapi full hardware plan",
       [](const Env& e) {
         ArgSpec s = transcode720(e);
         // The rows from here on show what the three flags stand for: decoding, filtering and
         // encoding on the device. With all three, -hwaccel_output_format keeps the frames in
         // device memory from the decoder to the encoder. The plan's level 4.0 isn't passed to
         // this encoder.
         s.HW = HWPlan{&vaapi, true, true, true};
         return s;
       },
       "-nostdin -hide_banner -loglevel error -init_hw_device vaapi=va:/dev/dri/renderD128 -filter_hw_device va "
       "-hwaccel "
       "vaapi -hwaccel_device va -hwaccel_output_format vaapi (media) -i (film) -map 0:0 -map 0:1 -c:v h264_vaapi "
       "-rc_mode VBR "
       "-b:v 4000k -maxrate 4000k -bufsize 8000k -profile:v high -vf scale_vaapi=w=1280:h=720:format=nv12 "
       "-force_key_frames expr:gte(t,n_forced*6) " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"vaapi hybrid: software chain ending in an upload",
       [](const Env& e) {
         ArgSpec s = hdrTranscode(e);
         // Without device filters the decoder's frames come back to system memory, which is why
         // -hwaccel_output_format is missing. The software chain then has to end in
         // format=nv12,hwupload, as h264_vaapi takes only device frames.
         s.HW = HWPlan{&vaapi, true, false, true};
         return s;
       },
       "-nostdin -hide_banner -loglevel error -init_hw_device vaapi=va:/dev/dri/renderD128 -filter_hw_device va "
       "-hwaccel "
       "vaapi -hwaccel_device va (media) -i (hdr) -map 0:0 -map 0:1 -c:v h264_vaapi -rc_mode VBR -b:v 4000k -maxrate "
       "4000k "
       "-bufsize 8000k -profile:v high -color_primaries bt709 -color_trc bt709 -colorspace bt709 -vf " +
           zscaleChain + ",scale=w=-2:h=36,format=nv12,hwupload -force_key_frames expr:gte(t,n_forced*6) " + audio160 +
           " -af " + primingTrim + " " + hls(0),
       false},
      {"nvenc decode only encodes with libx264",
       [](const Env& e) {
         ArgSpec s = transcodeSmall(e);
         // The device is still set up because the decoder uses it, but the rest of the list is
         // that of a software encode.
         s.HW = HWPlan{&nvenc, true, false, false};
         return s;
       },
       "-nostdin -hide_banner -loglevel error -init_hw_device cuda=cu:0 -filter_hw_device cu -hwaccel cuda "
       "-hwaccel_device "
       "cu (media) -i (film) -map 0:0 -map 0:1 " +
           x264 +
           " -profile:v high -pix_fmt yuv420p -vf scale=w=-2:h=36 -force_key_frames expr:gte(t,n_forced*6) "
           "-sc_threshold 0 " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"nvenc full with tone mapping",
       [](const Env& e) {
         ArgSpec s = hdrTranscode(e);
         s.Plan.TargetWidth = 64;
         // Tone mapping and scaling both run on the device. tonemap_cuda comes before scale_cuda,
         // the same order as in the software chain.
         s.HW = HWPlan{&nvenc, true, true, true};
         return s;
       },
       "-nostdin -hide_banner -loglevel error -init_hw_device cuda=cu:0 -filter_hw_device cu -hwaccel cuda "
       "-hwaccel_device "
       "cu -hwaccel_output_format cuda (media) -i (hdr) -map 0:0 -map 0:1 -c:v h264_nvenc -preset p4 -tune hq -rc vbr "
       "-cq 23 "
       "-forced-idr 1 -maxrate 4000k -bufsize 8000k -profile:v high -color_primaries bt709 -color_trc bt709 "
       "-colorspace "
       "bt709 -vf "
       "tonemap_cuda=format=yuv420p:p=bt709:t=bt709:m=bt709:tonemap=hable:peak=100:desat=0,scale_cuda=w=64:h=36:"
       "format=yuv420p -force_key_frames expr:gte(t,n_forced*6) " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
      {"qsv encode only overlays an image subtitle into nv12",
       [](const Env& e) {
         ArgSpec s = transcodeSmall(e);
         s.Plan.TargetHeight = 0;
         s.Plan.SubtitleStreamIndex = 3;
         s.Plan.SubtitleRelIndex = 0;
         s.Plan.SubtitleCodec = "hdmv_pgs_subtitle";
         // Nothing is decoded on the device, so there is no -hwaccel. The graph ends in nv12 to
         // suit the encoder, where the software rows use yuv420p, and no upload step follows. The
         // qsv device is derived from a vaapi one opened on the render node.
         s.HW = HWPlan{&qsv, false, false, true};
         return s;
       },
       "-nostdin -hide_banner -loglevel error -init_hw_device vaapi=va:/dev/dri/renderD129 -init_hw_device qsv=qs@va "
       "-filter_hw_device qs (media) -i (film) -filter_complex [0:0][0:s:0]overlay,format=nv12[v] -map [v] -map 0:1 "
       "-c:v "
       "h264_qsv "
       "-b:v 4000k -maxrate 4000k -bufsize 8000k -forced_idr 1 -profile:v high -pix_fmt nv12 -force_key_frames "
       "expr:gte(t,n_forced*6) " +
           audio160 + " -af " + primingTrim + " " + hls(0),
       false},
  };
}

// Whole seconds get no decimals; anything else gets exactly three, padded with zeros, so 5 ms is
// 0.005 and not 0.5.
TEST(FmtSeconds, WholeSecondsOrMilliseconds) {
  EXPECT_EQ(fmtSeconds(5), "0.005");
  EXPECT_EQ(fmtSeconds(1000), "1");
  EXPECT_EQ(fmtSeconds(60000), "60");
  EXPECT_EQ(fmtSeconds(73073), "73.073");
  EXPECT_EQ(fmtSeconds(1234567), "1234.567");
  EXPECT_EQ(fmtSeconds(0), "0");
}

// Two parsers read the text in turn. In the first case the option parser needs the quote as \',
// and the graph's quoting has to close, add an escaped quote and open again to carry it: '\''
// after the backslash. The comma needs no backslash, since the outer quotes already keep the graph
// from splitting there.
TEST(EscapeFilterArg, EscapedForTheOptionParserThenQuotedForTheGraph) {
  EXPECT_EQ(escapeFilterArg("/media/It's.mkv"), R"('/media/It\'\''s.mkv')");
  EXPECT_EQ(escapeFilterArg("/m/a:b, c.srt"), R"('/m/a\:b, c.srt')");
  EXPECT_EQ(escapeFilterArg(R"(/m/back\slash)"), R"('/m/back\\slash')");
  EXPECT_FALSE(styleForcedSubtitle("ass"));
  EXPECT_FALSE(styleForcedSubtitle("ssa"));
  EXPECT_TRUE(styleForcedSubtitle("subrip"));
}

// Whatever stream or file a plan burns in, and however it names it, a run's filter reads the
// session's own copy beside the output folder: never the source, which the filter would open again
// and read as whatever its content says, nor a sidecar by its name. A picture subtitle or a copy
// run burns nothing in.
TEST(VideoFilter, BurnsInTheSessionsCopyAlone) {
  // The want is empty when nothing may be burnt in; the last check of the loop derives its
  // expected answer from that.
  struct Case {
    std::string name, codec, external, charenc, video = "h264";
    int relIndex = 0;
    std::string want;
  };
  // The copy lies beside the output folder: /tmp/session/v0 gives /tmp/session/subtitle.ass.
  const std::string copy = "subtitles=filename='/tmp/session/subtitle.ass'";
  const std::string styled = copy + style;
  for (const Case& c : {
           Case{"a SubRip stream of the source", "subrip", "", "", "h264", 0, styled},
           Case{"the second text stream of the source", "mov_text", "", "", "h264", 1, styled},
           Case{"an ASS stream, in its own style", "ass", "", "", "h264", 0, copy},
           Case{"a sidecar in another character set", "subrip", "/media/It's: a.srt", "cp1252", "h264", -1, styled},
           Case{"a sidecar file named like a playlist", "subrip", "/media/live.m3u8", "", "h264", -1, styled},
           Case{"a picture subtitle of the source", "hdmv_pgs_subtitle", "", "", "h264", 0, ""},
           Case{"a copy run", "subrip", "", "", "copy", 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    ArgSpec s;
    s.Input = "/proc/self/fd/7";
    s.OutDir = "/tmp/session/v0";
    s.Plan.VideoCodec = c.video;
    // A sidecar gets an index far above the streams of a real file, so it can't be taken for one
    // of them.
    s.Plan.SubtitleStreamIndex = c.external.empty() ? 3 : 1000;
    s.Plan.SubtitleRelIndex = c.relIndex;
    s.Plan.SubtitleCodec = c.codec;
    s.Plan.SubtitleExternalPath = c.external;
    s.Plan.SubtitleCharenc = c.charenc;
    // The spec asks for neither scaling nor tone mapping, so the filter text is the subtitle step
    // alone and can be compared whole.
    EXPECT_EQ(videoFilter(s), c.want);
    // Keeps the two functions in step: a plan that BurnsTextSubtitle accepts has to get a
    // subtitles filter, and any other plan none.
    EXPECT_EQ(BurnsTextSubtitle(s.Plan), !c.want.empty());
  }
}

// A run that starts at 12 s burns in the line its copy holds from 13 s to 15 s at 13.5 s of the
// source: its frame there differs from the same run's without the subtitle.
TEST(VideoFilter, ARunFromLaterBurnsInAtTheSourcesTimes) {
  TempDir t;
  const std::string film = t.file("film.mkv");
  ASSERT_EQ(testmedia::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=black:s=320x180:r=4:d=20", "-c:v", "libx264", film}),
            0);
  ArgSpec s;
  s.OutDir = t.file("session/v0");
  s.StartMs = 12000;
  s.Plan.VideoCodec = "h264";
  s.Plan.SubtitleStreamIndex = 2;
  s.Plan.SubtitleCodec = "subrip";
  // Has to come before the copy is written: the stream creates the file but not the folder session
  // that holds it.
  fs::create_directories(s.OutDir);
  std::ofstream(BurntSubtitleCopy(s.OutDir))
      << "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
         "MarginV, Effect, Text\nDialogue: 0,0:00:13.00,0:00:15.00,Default,,0,0,0,,LATE LINE\n";
  // The first -ss seeks the input, so the frames reach the filter counted from 0; the second,
  // after the input, drops another 1.5 s of output. The one frame written is thus at 12 + 1.5 =
  // 13.5 s of the source.
  auto frameAt13500 = [&](const std::string& filter, const std::string& name) {
    EXPECT_EQ(testmedia::RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error",   "-y",  "-ss",       "12",
                                     "-i",     film,       "-vf",       filter,    "-ss", "1.5",       "-frames:v",
                                     "1",      "-f",       "image2",    "-update", "1",   t.file(name)}),
              0)
        << filter;
    return testing::ReadFileBytes(t.file(name));
  };
  const std::string burnt = frameAt13500(videoFilter(s), "burnt.png");
  // The null filter passes frames through unchanged. Without the shift by 12 s the subtitles
  // filter would look up its line at 1.5 s, find none, and both pictures would be the same.
  const std::string bare = frameAt13500("null", "bare.png");
  // An unreadable or empty picture would also differ from the bare one, so the comparison below
  // needs this check first.
  EXPECT_FALSE(burnt.empty());
  EXPECT_NE(burnt, bare);
}

// Each row of the table is a test of its own, so that no one test runs every real encode.
class BuildArgsTable : public ::testing::TestWithParam<Row> {};

// What gtest prints of a row: its name.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// A row's name in the form of a test name: its words capitalised and run together.
std::string testName(const ::testing::TestParamInfo<Row>& info) {
  // For example "software transcode to 720p from segment 0" becomes
  // SoftwareTranscodeTo720pFromSegment0.
  std::string out;
  bool word = false;
  for (char c : info.param.name) {
    // An apostrophe is dropped without ending the word, so "video's" becomes Videos and not
    // VideoS.
    if (c == '\'') continue;
    // The cast matters for bytes above 127: where char is signed they are negative, and passing
    // them to isalnum is undefined.
    bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (alnum) out += word ? c : char(std::toupper(static_cast<unsigned char>(c)));
    word = alnum;
  }
  return out;
}

// The row's list with plain paths; a software row is then run in the real ffmpeg with paths
// holding quotes, colons, commas and blanks.
TEST_P(BuildArgsTable, ListAndRunInTheRealFfmpeg) {
  const Row& r = GetParam();
  // Declared before both Envs and kept to the end of the test, since they and the specs built from
  // them hold its address.
  SegmentGrid grid = filmGrid();
  Env plain{"/media/film.mkv", "/media/hdr10.mkv", "/media/film.en.srt", "/tmp/session/v0", &grid};
  EXPECT_EQ(shown(BuildArgs(r.build(plain)), plain), r.want);
  // Rows without a real run stop here, before any media is generated.
  if (!r.real) return;

  TempDir t;
  fs::path odd = t.path() / "it's: odd, named";
  fs::create_directories(odd);
  testmedia::MediaSet media;
  // The fixtures have to be usable before anything is copied from them; the assertion prints the
  // reason when they are not.
  ASSERT_EQ(media.error(), "");
  // The 40 s have to match filmGrid, the DurationMs of transcode720 and the segment count below.
  Env real{testing::MakeFilm(odd / "film's: cut, one.mkv", 40), (odd / "hdr's: ten, 10.mkv").string(),
           (odd / "sub's: a, b.srt").string(), (odd / "out's: 1, v0").string(), &grid};
  ASSERT_NE(real.film, "");
  ASSERT_FALSE(media.hdr10.empty()) << "this ffmpeg lacks libx265";
  // The fixture is copied to a name with a quote, a colon and a comma, so the HDR rows go through
  // the same awkward paths as the film.
  fs::copy_file(media.hdr10, real.hdr);
  std::ofstream(real.sidecar) << "1\n00:00:00,000 --> 00:00:05,000\nA sidecar: it's here, too\n\n";
  // The session's copy of the subtitle a row burns in.
  std::ofstream(BurntSubtitleCopy(real.out))
      << "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
         "Dialogue: 0,0:00:00.00,0:00:05.00,Default,A copy: it's here\n";
  // Proves that the hand-written grid fits the file before a run relies on it. If the encoder or
  // muxer put keyframes elsewhere, the failure shows here and not as shifted segments further
  // down.
  auto cues = ReadMKVCues(real.film, 0);
  ASSERT_TRUE(cues) << cues.error().Message();
  auto built = BuildCopyGrid(*cues, 40000);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->BoundsMs, grid.BoundsMs) << "the film's keyframes are the grid";

  // The output folder has to exist before ffmpeg opens its playlist and segments in it.
  fs::create_directories(real.out);
  ArgSpec s = r.build(real);
  auto args = BuildArgs(s);
  // The list with awkward paths has to reduce to the same text, which shows that only the spelling
  // of the paths differs between the two passes.
  EXPECT_EQ(shown(args, real), r.want);
  // BuildArgs returns the options without the program's name, which RunCommand expects first.
  args.insert(args.begin(), "ffmpeg");
  ASSERT_EQ(testmedia::RunCommand(args), 0);

  // The fragments refer to tracks that only the init segment describes, so these are read first
  // and handed to readFragmentInfo for each segment.
  auto tracks = ReadInitTracks(real.out + "/init.mp4");
  ASSERT_TRUE(tracks) << tracks.error().Message();
  // The numbering begins at the run's start segment, so a run from segment 4 writes seg-4.m4s
  // first.
  std::string first = real.out + "/seg-" + std::to_string(s.StartSeg) + ".m4s";
  auto probed = testing::ProbeSegment(real.out + "/init.mp4", first, t.file("joined.mp4"));
  EXPECT_EQ(probed.codec, r.codec);
  if (r.height) {
    EXPECT_EQ(probed.height, r.height);
  }
  if (r.level) {
    EXPECT_EQ(probed.level, r.level);
  }
  // Holds for the silence rows as well: they keep the audio index of 1, and their output has a
  // generated audio stream.
  EXPECT_EQ(probed.audio, s.Plan.AudioStreamIndex >= 0);

  // Every segment starts where its number says, in source time: its fragments' decode times
  // continue from the run's start.
  bool copy = s.Plan.VideoCodec == "copy";
  int segments = 0;
  // Walks up from the start segment until a number has no file. A gap would end the walk early,
  // and the count compared after the loop would then be too small.
  for (int k = s.StartSeg;; ++k) {
    std::string seg = real.out + "/seg-" + std::to_string(k) + ".m4s";
    if (!fs::exists(seg)) break;
    ++segments;
    auto info = readFragmentInfo(seg, *tracks);
    ASSERT_TRUE(info) << info.error().Message();
    if (s.Plan.AudioStreamIndex >= 0) {
      EXPECT_TRUE(info->hasAudio) << "segment " << k;
    }
    if (copy && !s.Grid) {
      // Without a grid a copy lands on the keyframe before its start.
      if (k == s.StartSeg) {
        // For the run from 30000 ms this accepts anything above 24000 and up to 30100. The film
        // has keyframes at 28021 and 30021, so the seek to 30 s lands on 28021.
        EXPECT_TRUE(info->startMs <= s.StartMs + 100 && info->startMs > s.StartMs - 6000) << info->startMs;
      }
      continue;
    }
    // A transcode cuts at multiples of 6 s, so segment 4 starts at 24000 ms. A copy can cut only
    // at the source's keyframes, so its start comes from the grid: 34021 ms for segment 17.
    int64_t want = copy ? s.Grid->StartMs(k) : int64_t(k) * s.Plan.SegmentSeconds * 1000;
    // Within a frame (250 ms); a copy starts where the Matroska muxer put the first keyframe.
    EXPECT_NEAR(double(info->startMs), double(want), copy ? 100 : 250) << "segment " << k;
  }
  int64_t end = s.Input == real.hdr ? 3000 : 40000;
  if (!copy) {
    // Rounds up, so a short last segment counts: from 24000 of 40000 ms, 21999 / 6000 gives 3
    // segments, the last of 4 s. The 3 s clip gives 8999 / 6000 = 1.
    EXPECT_EQ(segments, (end - s.StartMs + 5999) / 6000);
  } else if (s.Grid) {
    // A copy without a grid has no known number of segments, so its count isn't compared.
    EXPECT_EQ(segments, s.Grid->Count() - s.StartSeg);
  }
}

// gtest needs distinct names within the suite, so two rows whose names differ only in case at word
// starts, blanks or punctuation can clash once testName has joined their words.
INSTANTIATE_TEST_SUITE_P(Rows, BuildArgsTable, ::testing::ValuesIn(rows()), testName);

}  // namespace
}  // namespace orvo::transcode
