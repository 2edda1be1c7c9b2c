// orvo-devtool ffargs, run as a child process: the command lines of the session engine.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "input_limits_text.h"
#include "media_fixtures.h"

namespace {

using orvo::testmedia::CaptureCommand;
using orvo::testmedia::Captured;

// The spec is handed over apart from the argument list, because the subcommand accepts no further
// arguments: an extra one ends with status 2.
Captured ffargs(const std::string& spec) { return CaptureCommand({ORVO_DEVTOOL, "ffargs"}, spec); }

// The answer's arguments joined by blanks, the options that have the source read as a media
// container alone written as (media).
std::string joined(const std::string& spec) {
  Captured o = ffargs(spec);
  // These are EXPECT checks because the ASSERT macros return without a value and so do not compile
  // in a function that returns a string.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::string out;
  boost::json::value args = boost::json::parse(o.out);
  // A blank inside an argument looks the same as one between arguments: "/media/Film (2001).mkv"
  // is a single argument in the joined text.
  for (const auto& a : args.as_array()) out += (out.empty() ? "" : " ") + std::string(a.as_string());
  const std::string limits = orvo::testing::InputLimitsText(orvo::toolrun::InputKind::Media);
  for (std::size_t at; (at = out.find(limits)) != std::string::npos;) out.replace(at, limits.size(), "(media)");
  return out;
}

// This is one JSON member without outer braces, made to be spliced into spec(). The 4000 kbps show
// up in the expected line as -maxrate 4000k and, doubled, as -bufsize 8000k.
constexpr const char* plan720 = R"("plan": {"videoStreamIndex": 0, "audioStreamIndex": 1, "videoCodec": "h264",
  "targetWidth": 1280, "targetHeight": 720, "targetBitrateKbps": 4000, "targetLevel": "4.0", "audioCodec": "aac",
  "audioChannels": 2, "audioBitrateKbps": 160, "segmentSeconds": 6})";
// A copy plan needs no target size, level or bitrate.
constexpr const char* planCopy = R"("plan": {"videoStreamIndex": 0, "audioStreamIndex": 1, "videoCodec": "copy",
  "audioCodec": "copy", "segmentSeconds": 6})";

// The shared prefix ends in a comma and the closing brace is added here. The body must therefore
// hold at least one member, with no comma at either end.
std::string spec(std::string body) {
  return R"({"input": "/media/Film (2001).mkv", "durationMs": 600000, "outDir": "/tmp/s/v0", "preset": "veryfast",
             "crf": 21, )" +
         body + "}";
}

TEST(DevtoolFFArgs, ThePartsExamplesByteForByte) {
  const std::string hls =
      "-hls_playlist_type vod -hls_segment_type fmp4 -hls_flags independent_segments+temp_file "
      "-hls_fmp4_init_filename init.mp4";
  // Runs that begin later in the source use these options as they are, without the trim.
  const std::string audio = "-c:a aac -b:a 160k -ac 2 -ar 48000";
  // From the source's start the AAC encoder's priming is trimmed off its input.
  const std::string audioFromStart = audio + " -af aresample=48000,atrim=start_sample=1024";
  const std::string transcodeHls =
      " -avoid_negative_ts disabled -f hls -hls_time 6 -hls_segment_options "
      "movflags=+frag_discont+negative_cts_offsets " +
      hls;
  EXPECT_EQ(
      joined(spec(plan720)),
      "-nostdin -hide_banner -loglevel error (media) -i /media/Film (2001).mkv -map 0:0 -map 0:1 -c:v libx264 -preset "
      "veryfast -crf 21 -maxrate 4000k -bufsize 8000k -profile:v high -level:v 4.0 -pix_fmt yuv420p -vf "
      "scale=w=-2:h=720 -force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
          audioFromStart + transcodeHls +
          " -start_number 0 -hls_segment_filename /tmp/s/v0/seg-%d.m4s /tmp/s/v0/live.m3u8");
  // Segment 12 of 6 s each starts at 72 s. The seek stands before -i, so ffmpeg counts time from
  // the seek point, and -output_ts_offset 72 moves the output back to its place in the film.
  // -start_number 12 keeps the file names in step.
  EXPECT_EQ(
      joined(spec(std::string(plan720) + R"(, "startSeg": 12, "startMs": 72000)")),
      "-nostdin -hide_banner -loglevel error -ss 72 (media) -i /media/Film (2001).mkv -map 0:0 -map 0:1 -c:v libx264 "
      "-preset veryfast -crf 21 -maxrate 4000k -bufsize 8000k -profile:v high -level:v 4.0 -pix_fmt yuv420p -vf "
      "scale=w=-2:h=720 -force_key_frames expr:gte(t,n_forced*6) -sc_threshold 0 " +
          audio + " -output_ts_offset 72" + transcodeHls +
          " -start_number 12 -hls_segment_filename /tmp/s/v0/seg-%d.m4s /tmp/s/v0/live.m3u8");

  // The loop writes bounds 0 to 36, that is 0 to 144000 ms, so 151484 gets index 37. That matches
  // the startSeg and startMs of the copy runs below.
  std::string bounds;
  for (int i = 0; i < 37; ++i) bounds += std::to_string(i * 4000) + ",";
  bounds += "151484,155000";
  // The text stops right before the -hls_time value, the one part of the output options that
  // differs between a copy with a grid and one without.
  const std::string copyTail = "-map 0:0 -map 0:1 -c:v copy -c:a copy -avoid_negative_ts disabled -f hls -hls_time ";
  const std::string copyOpts = " -hls_segment_options movflags=+frag_discont+skip_sidx+negative_cts_offsets " + hls +
                               " -start_number 37 -hls_segment_filename /tmp/s/v0/seg-%d.m4s /tmp/s/v0/live.m3u8";
  // With a grid the seek goes 5 ms past the bound, 151484 ms becoming 151.489. With
  // -noaccurate_seek ffmpeg keeps what it reads from the key frame it lands on, so the copy can
  // begin there. The segment time is 0 instead of the plan's 6.
  EXPECT_EQ(joined(spec(std::string(planCopy) + R"(, "startSeg": 37, "startMs": 151484,
                          "grid": {"boundsMs": [)" +
                        bounds + R"(], "durationMs": 600000})")),
            "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek -ss 151.489 "
            "(media) -i /media/Film (2001).mkv " +
                copyTail + "0" + copyOpts);
  // Without a grid the seek is exactly startMs and the segment time is the plan's segmentSeconds.
  EXPECT_EQ(joined(spec(std::string(planCopy) + R"(, "startSeg": 37, "startMs": 151484, "grid": null)")),
            "-nostdin -hide_banner -loglevel error -copyts -start_at_zero -fflags +genpts -noaccurate_seek -ss 151.484 "
            "(media) -i /media/Film (2001).mkv " +
                copyTail + "6" + copyOpts);

  // VA-API replaces more than the encoder name. -preset, -crf, -pix_fmt, -level and -sc_threshold
  // disappear, -b:v carries the target bitrate, and the scaler gets both plan sizes where the
  // software line leaves the width to -2.
  EXPECT_EQ(joined(spec(std::string(plan720) + R"(, "hw": {"device": {"id": "vaapi:/dev/dri/renderD128",
      "kind": "vaapi", "path": "/dev/dri/renderD128", "label": "Intel iHD"}, "decode": true, "filters": true,
      "encode": true})")),
            "-nostdin -hide_banner -loglevel error -init_hw_device vaapi=va:/dev/dri/renderD128 -filter_hw_device va "
            "-hwaccel vaapi -hwaccel_device va -hwaccel_output_format vaapi (media) -i /media/Film (2001).mkv -map 0:0 "
            "-map 0:1 "
            "-c:v h264_vaapi -rc_mode VBR -b:v 4000k -maxrate 4000k -bufsize 8000k -profile:v high -vf "
            "scale_vaapi=w=1280:h=720:format=nv12 -force_key_frames expr:gte(t,n_forced*6) " +
                audioFromStart + transcodeHls +
                " -start_number 0 -hls_segment_filename /tmp/s/v0/seg-%d.m4s /tmp/s/v0/live.m3u8");

  // The silent track is a second input, hence -map 1:a. Its -t is what remains of the film, 600000
  // - 120000 ms = 480 s, since anullsrc has no end of its own. Only this part of the line is
  // compared; verbose also swaps the log level and adds -nostats.
  std::string silence = joined(spec(std::string(plan720) + R"(, "startSeg": 20, "startMs": 120000, "audio": "silence",
                                                              "verbose": true)"));
  EXPECT_NE(silence.find("-loglevel verbose -nostats -ss 120 (media) -i /media/Film (2001).mkv -t 480 -f lavfi -i "
                         "anullsrc=r=48000:cl=stereo -map 0:0 -map 1:a "),
            std::string::npos)
      << silence;
  // The priming trim belongs to runs from the source's start, and this one starts at 120 s.
  EXPECT_EQ(silence.find("-af"), std::string::npos);
}

TEST(DevtoolFFArgs, BadSpecsFailOnOneLine) {
  // An empty err means that the wording is left open and only the one-line form is checked, as for
  // the crf of the wrong type.
  struct Case {
    std::string spec, err;
  } cases[] = {
      {"[1]", "want a JSON object, got [1]\n"},
      {spec(R"("audio": "loud")"), "audio: want \"source\" or \"silence\", got \"loud\"\n"},
      {spec(R"("grid": {"boundsMs": [0, "x"]})"), "grid.boundsMs: want integers, got \"x\"\n"},
      {spec(R"("crf": "high")"), ""},
      {"{}", "missing input, outDir, plan: a run needs its input file, its output folder and a plan\n"},
      {R"({"input": "", "outDir": "/tmp/s/v0", )" + std::string(planCopy) + "}",
       "missing input: a run needs its input file, its output folder and a plan\n"},
      {spec(R"("plan": null)"), "missing plan: a run needs its input file, its output folder and a plan\n"},
  };
  for (const auto& c : cases) {
    Captured o = ffargs(c.spec);
    EXPECT_EQ(o.status, 1) << c.spec;
    EXPECT_EQ(o.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
    // The first newline must also be the last character. An empty stderr fails too, so a refused
    // spec has to give a reason.
    EXPECT_TRUE(o.err.ends_with("\n") && o.err.find('\n') == o.err.size() - 1) << o.err;
  }
  // A wrong command line ends with 2, while a bad spec ends with 1.
  EXPECT_EQ(CaptureCommand({ORVO_DEVTOOL, "ffargs", "extra"}).status, 2);
}

}  // namespace
