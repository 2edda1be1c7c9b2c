// The playback decision as one table of (profile, source, constraints, options) -> (verdict,
// reasons in order, the plan fields the case decides), and the picture-size helpers.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "builtin_profiles.h"
#include "decision/decide.h"
#include "decision/picture.h"

namespace orvo::decision {

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of
// Verdict and not in the unnamed one below. A failed comparison then prints as "copy/copy/none [
// container.unsupported ]", and an empty reason list as "[ ]".
void PrintTo(const Verdict& v, std::ostream* os) {
  *os << v.Video << "/" << v.Audio << "/" << v.Subtitle << " [";
  for (const std::string& r : v.Reasons) *os << " " << r;
  *os << " ]";
}
void PrintTo(const Size& s, std::ostream* os) { *os << s.Width << "x" << s.Height; }

namespace {

VideoStream video(std::string codec, int width, int height, double fps = 24, int kbps = 0) {
  VideoStream v;
  v.Index = 0;
  v.Codec = std::move(codec);
  // The parameter has been moved from by now, so the codec must be compared through v.Codec here
  // and in the next line.
  v.Profile = v.Codec == "hevc" ? "Main" : "High";
  v.Level = v.Codec == "hevc" ? 120 : 40;
  v.BitDepth = 8;
  v.Width = width;
  v.Height = height;
  v.FrameRate = fps;
  v.BitrateKbps = kbps;
  v.ColorTransfer = "bt709";
  v.ProbeVersion = 2;
  return v;
}

VideoStream h264() { return video("h264", 1920, 1080); }

// A 10-bit HEVC stream with BT.2020 colours and the given transfer.
VideoStream hevc10(std::string transfer, int width = 3840, int height = 2160, int kbps = 0) {
  VideoStream v = video("hevc", width, height, 24, kbps);
  v.Profile = "Main 10";
  // Replaces the 120 set by video(). 153 is thirty times 5.1, and it comes back as L153 in the
  // expected tag "hvc1.2.4.L153.B0".
  v.Level = 153;
  v.BitDepth = 10;
  v.ColorTransfer = std::move(transfer);
  v.ColorPrimaries = "bt2020";
  v.ColorSpace = "bt2020nc";
  return v;
}

// Starts from the 10-bit HEVC stream, so the transfer describes the base layer: PQ unless a case
// passes HLG, bt709 or an empty string. The fixed 6 is the level, seen again in "dvh1.08.06". The
// flag tied to the profile is set for profile 7 alone, the one whose range is expected as
// DOVIWithEL.
VideoStream dolbyVision(int profile, int compat, std::string transfer = "smpte2084") {
  VideoStream v = hevc10(std::move(transfer));
  v.CodecTag = "dvh1";
  v.DV = DolbyVision{profile, 6, compat, true, profile == 7, true};
  return v;
}

// Works on any stream and keeps what it already carries. Around hevc10("smpte2084") the expected
// range is HDR10Plus, around dolbyVision(8, 1) it is DOVIWithHDR10Plus.
VideoStream hdr10Plus(VideoStream v) {
  v.HDR10Plus = true;
  return v;
}

// The index is the stream's number in the file and not its place in the list, which lets a case
// list stream 2 before stream 1. A channel count of 0 stands for a count that is not known.
AudioStream audio(int index, std::string codec, int channels = 2, bool isDefault = false) {
  AudioStream a;
  a.Index = index;
  a.Codec = std::move(codec);
  a.Channels = channels;
  a.Default = isDefault;
  return a;
}

SubtitleStream subtitle(int index, std::string codec, bool external = false) {
  SubtitleStream s;
  s.Index = index;
  s.Codec = std::move(codec);
  s.External = external;
  // The codec name doubles as the extension, so subtitle(1000, "subrip", true) gets
  // "/media/Film.en.subrip". The case that burns a sidecar expects exactly this path in its plan.
  if (external) s.Path = "/media/Film.en." + s.Codec;
  return s;
}

// Fills only the source. Constraints and options keep their defaults, and a case that needs others
// wraps the result in with(). Passing std::nullopt for the video makes an audio-only file.
DecisionInput file(std::string container, std::optional<VideoStream> v, std::vector<AudioStream> a = {},
                   std::vector<SubtitleStream> s = {}) {
  DecisionInput in;
  in.Source.Container = std::move(container);
  in.Source.Video = std::move(v);
  in.Source.Audio = std::move(a);
  in.Source.Subtitles = std::move(s);
  return in;
}

// Takes the input by value and returns the changed copy, so a table entry can alter single fields
// inside one expression and no two cases share an input.
DecisionInput with(DecisionInput in, const std::function<void(DecisionInput&)>& change) {
  change(in);
  return in;
}

// An MP4 with H.264 and AAC that "web-chrome" plays as it is.
DecisionInput chromeReady() { return file("mov", h264(), {audio(1, "aac")}); }

// Subtitles: an embedded text stream, a sidecar text file, and an embedded PGS stream.
std::vector<SubtitleStream> threeSubtitles() {
  return {subtitle(2, "subrip"), subtitle(1000, "subrip", true), subtitle(3, "hdmv_pgs_subtitle")};
}

// One row of the table. The verdict is compared as a whole, so the order of its reasons counts as
// well. The check runs only when there is a plan, and a row that leaves it out tests just the
// verdict and whether a plan exists.
struct Case {
  std::string name;
  std::string profile;  // a built-in id, or "custom"
  DecisionInput in;
  Verdict want;
  bool wantPlan;
  std::function<void(const Plan&)> check = [](const Plan&) {};
};

// Supplies the profiles by id and rebuilds the custom one before each test. The leading colons on
// the base class are needed, because a plain "testing" here means orvo::decision::testing, which
// holds BuiltIn.
class Decide_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that plays H.264 and HEVC in MP4 with a level-4.0 encoder target, two limits for
    // 10-bit HEVC that raise the same code, and no HDR10+ variants of Dolby Vision in its list.
    custom.ID = "custom";
    custom.DirectPlay = {{{"mp4"}, {"h264", "hevc"}, {"aac"}}};
    // Both HEVC entries cap the bit depth at 8, so a 10-bit stream breaks the two of them. The
    // second also caps the height at 1080, and the H.264 entry caps it at 720. A zero or an empty
    // list sets no limit: level 153 and a width of 3840 pass the HEVC entries.
    custom.CodecLimits = {{"hevc", 0, 8, 0, 0, {"SDR", "HDR10", "DOVIWithHDR10", "DOVIWithEL"}, {}},
                          {"hevc", 0, 8, 0, 1080, {}, {}},
                          {"h264", 0, 0, 0, 720, {}, {}}};
    custom.HlsAudioCopy = {"aac"};
    // The 40 limits what the encoder may produce, not what the client may receive. It caps the
    // output height by frame rate: 1080 lines at 24 frames per second, but 720 at 60.
    custom.TranscodeTargets = {"", 40, "", 0};
  }
  // Any id other than "custom" goes to the built-in registry, which throws for an unknown one, so
  // a mistyped id fails the test instead of running with an empty profile.
  const Profile& profile(const std::string& id) { return id == "custom" ? custom : testing::BuiltIn(id); }

  Profile custom;
};

TEST_F(Decide_, Table) {
  // The verdict of a file that is sent untouched. Such a row expects no plan, since there is
  // nothing to remux or encode.
  const Verdict directPlay{"directplay", "directplay", "none", {}};
  const std::vector<Case> cases = {
      // Direct play, and the first way of returning no plan.
      {"generic plays Matroska with H.264 and AAC", "generic", file("matroska", h264(), {audio(1, "aac", 2, true)}),
       directPlay, false},
      {"audio-only file plays directly", "generic", file("matroska", std::nullopt, {audio(0, "flac")}), directPlay,
       false},

      // Remux.
      {"web-chrome remuxes Matroska",
       "web-chrome",
       file("matroska", h264(), {audio(1, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.VideoCodec, "copy");
         EXPECT_EQ(p.AudioCodec, "copy");
         // The tag spells profile and level in hex: 64 is 100, the High profile, and 28 is 40,
         // level 4.0. Both come from the source stream here, because the video is copied.
         EXPECT_EQ(p.VideoCodecTag, "avc1.640028");
         EXPECT_EQ(p.AudioCodecTag, "mp4a.40.2");
         EXPECT_EQ(p.OutputRange, "SDR");
         EXPECT_EQ(p.SegmentSeconds, 6);
         EXPECT_EQ(p.VideoStreamIndex, 0);
         EXPECT_EQ(p.AudioStreamIndex, 1);
         // No subtitle is chosen, which -1 says. The relative index still reads 0, so it has a
         // meaning only when the stream index is not -1.
         EXPECT_EQ(p.SubtitleStreamIndex, -1);
         EXPECT_EQ(p.SubtitleRelIndex, 0);
         EXPECT_EQ(p.SourceVideoRange, "SDR");
         EXPECT_EQ(p.SourceWidth, 1920);
         // Zero and the empty string mean that nothing is re-encoded to a target. The source
         // fields above are filled all the same.
         EXPECT_EQ(p.TargetWidth, 0);
         EXPECT_EQ(p.TargetBitrateKbps, 0);
         EXPECT_EQ(p.TargetLevel, "");
       }},
      {"the second of two audio streams",
       "web-chrome",
       with(file("mov", h264(), {audio(1, "aac"), audio(2, "aac")}),
            [](DecisionInput& i) { i.Constraints.AudioStreamIndex = 2; }),
       {"copy", "copy", "none", {"audio.track.requires.remux"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.AudioStreamIndex, 2); }},
      {"a default audio stream that is not the first",
       "web-chrome",
       file("mov", h264(), {audio(1, "aac"), audio(2, "aac", 2, true)}),
       {"copy", "copy", "none", {"audio.track.requires.remux"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.AudioStreamIndex, 2); }},
      {"the default audio stream with the lowest index, listed second", "web-chrome",
       file("mov", h264(), {audio(2, "aac"), audio(1, "aac", 2, true)}), directPlay, false},
      {"an unknown audio choice falls back to the first stream", "web-chrome",
       with(file("mov", h264(), {audio(1, "aac"), audio(2, "aac")}),
            [](DecisionInput& i) { i.Constraints.AudioStreamIndex = 9; }),
       directPlay, false},
      {"a codec tag the client refuses",
       "web-safari",
       with(chromeReady(), [](DecisionInput& i) { i.Source.Video->CodecTag = "avc3"; }),
       {"copy", "copy", "none", {"video.codec.tag.requires.remux"}},
       true},
      {"a refused tag in the wrong container names only the container",
       "web-safari",
       with(file("matroska", h264(), {audio(1, "aac")}), [](DecisionInput& i) { i.Source.Video->CodecTag = "avc3"; }),
       {"copy", "copy", "none", {"container.unsupported"}},
       true},
      {"direct play refused",
       "web-chrome",
       with(chromeReady(), [](DecisionInput& i) { i.Constraints.DirectPlay = false; }),
       {"copy", "copy", "none", {"constraint.directplay.disabled"}},
       true},
      {"direct play allowed explicitly", "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.DirectPlay = true;
              // Refusing a remux has no effect while direct play goes through, so the expected
              // reason list stays empty.
              i.Constraints.DirectStream = false;
            }),
       directPlay, false},

      // Transcode forced by the client.
      {"direct play and remux refused",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.DirectPlay = false;
              // The file itself would play, so these two refusals are the only reasons, listed in
              // the order in which the ways are ruled out. Only the video is encoded again; the
              // AAC stream is still copied.
              i.Constraints.DirectStream = false;
            }),
       {"transcode", "copy", "none", {"constraint.directplay.disabled", "constraint.directstream.disabled"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.VideoCodec, "h264");
         EXPECT_EQ(p.AudioCodec, "copy");
         // Here the level is chosen for the output and not copied: 1080 lines at 24 frames per
         // second need 4.0, which gives hex 28 in the tag.
         EXPECT_EQ(p.TargetLevel, "4.0");
         EXPECT_EQ(p.VideoCodecTag, "avc1.640028");
         EXPECT_EQ(p.OutputRange, "SDR");
       }},
      {"the client failed to decode",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.DecodeFailed = true;
              // Direct play is refused as well, yet only the decode failure is expected as a
              // reason: it takes the place of constraint.directplay.disabled.
              i.Constraints.DirectPlay = false;
            }),
       {"transcode", "copy", "none", {"client.video.decode.failed"}},
       true},

      // Audio.
      {"eight channels for web-chrome",
       "web-chrome",
       file("mov", h264(), {audio(1, "aac", 8)}),
       {"copy", "transcode", "none", {"audio.channels.exceeds.limit"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.VideoCodec, "copy");
         EXPECT_EQ(p.AudioCodec, "aac");
         // The codec was fine and only the channel count was not, so AAC is encoded to AAC again
         // with two channels. The video needs no change and stays a copy.
         EXPECT_EQ(p.AudioChannels, 2);
         EXPECT_EQ(p.AudioBitrateKbps, 160);
         EXPECT_EQ(p.AudioCodecTag, "mp4a.40.2");
         EXPECT_EQ(p.SourceAudioCodec, "aac");
       }},
      {"an audio codec the client cannot play",
       "generic",
       file("matroska", h264(), {audio(1, "wmav2", 8)}),
       {"copy", "transcode", "none", {"audio.codec.unsupported", "container.unsupported"}},
       true,
       [](const Plan& p) {
         // Eight channels come down to the six that this profile allows. The rate is no fixed
         // amount per channel: 384 kbps for six is 64 each, while the 160 kbps for stereo above is
         // 80 each.
         EXPECT_EQ(p.AudioChannels, 6);
         EXPECT_EQ(p.AudioBitrateKbps, 384);
       }},
      {"audio without a channel count",
       "web-chrome",
       file("mov", h264(), {audio(1, "ac3", 0)}),
       {"copy", "transcode", "none", {"audio.codec.unsupported", "container.unsupported"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.AudioChannels, 2); }},
      {"audio that may not be copied into HLS",
       "web-chrome",
       file("matroska", h264(), {audio(1, "mp3")}),
       {"copy", "transcode", "none", {"container.unsupported", "audio.codec.unsupported.in.hls"}},
       true,
       [](const Plan& p) {
         // The MP3 stream is turned away only for copying into HLS, a question that arises once
         // direct play is out. Its reason therefore follows container.unsupported, while
         // audio.codec.unsupported comes before it in the cases above.
         EXPECT_EQ(p.AudioCodec, "aac");
         EXPECT_EQ(p.SourceAudioCodec, "mp3");
       }},
      {"audio-only file in a container the client refuses",
       "web-chrome",
       file("matroska", std::nullopt, {audio(0, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         // Without a video stream the index is -1 and the tag and both ranges are empty. The video
         // codec still reads "copy", so the index is the field that tells whether there is a
         // picture.
         EXPECT_EQ(p.VideoStreamIndex, -1);
         EXPECT_EQ(p.VideoCodec, "copy");
         EXPECT_EQ(p.VideoCodecTag, "");
         EXPECT_EQ(p.SourceVideoRange, "");
         EXPECT_EQ(p.OutputRange, "");
       }},

      // Video limits, ranges and constraints.
      {"4K HDR10 HEVC for web-chrome, tone mapped",
       "web-chrome",
       with(file("matroska", hevc10("smpte2084", 3840, 2160, 40000), {audio(1, "aac")}),
            [](DecisionInput& i) { i.Options.ToneMap = true; }),
       {"transcode", "copy", "none", {"video.codec.unsupported", "video.hdr.requires.tonemap"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.TargetWidth, 0);
         EXPECT_EQ(p.TargetHeight, 0);
         // An encoded 4K picture gets at most 16000 kbps, so the source's 40000 is cut to that.
         // The next case has 9000, which is below the ceiling and is kept.
         EXPECT_EQ(p.TargetBitrateKbps, 16000);
         EXPECT_EQ(p.TargetLevel, "5.1");
         // Hex 33 is 51, the level 5.1 that 2160 lines need.
         EXPECT_EQ(p.VideoCodecTag, "avc1.640033");
         EXPECT_TRUE(p.ToneMap);
         // The options name no curve, so this is the default. A later case names "reinhard" and
         // gets that instead.
         EXPECT_EQ(p.ToneMapAlgorithm, "hable");
         EXPECT_EQ(p.OutputRange, "SDR");
         EXPECT_EQ(p.SourceVideoRange, "HDR10");
         EXPECT_EQ(p.SourceBitDepth, 10);
         EXPECT_EQ(p.SourceColorTransfer, "smpte2084");
         EXPECT_EQ(p.SourceBitrateKbps, 40000);
       }},
      {"4K HDR10 HEVC for web-chrome, no tone mapping",
       "web-chrome",
       file("matroska", hevc10("smpte2084", 3840, 2160, 9000), {audio(1, "aac")}),
       {"transcode", "copy", "none", {"video.codec.unsupported"}},
       true,
       [](const Plan& p) {
         EXPECT_FALSE(p.ToneMap);
         EXPECT_EQ(p.ToneMapAlgorithm, "");
         // Without tone mapping the transcode keeps the transfer of the source, and no
         // tone-mapping reason is raised. The output range names just the transfer, PQ, where the
         // source range of the same stream is the finer HDR10.
         EXPECT_EQ(p.OutputRange, "PQ");
         EXPECT_EQ(p.TargetBitrateKbps, 9000);
       }},
      {"a tone-mapping curve of the server's choice",
       "web-chrome",
       with(file("mov", hdr10Plus(hevc10("smpte2084")), {}),
            [](DecisionInput& i) {
              i.Options.ToneMap = true;
              i.Options.ToneMapAlgorithm = "reinhard";
            }),
       {"transcode", "directplay", "none", {"video.codec.unsupported", "video.hdr.requires.tonemap"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.ToneMapAlgorithm, "reinhard");
         EXPECT_EQ(p.SourceVideoRange, "HDR10Plus");
         // The file has no audio at all. The audio verdict is then "directplay" even beside a
         // video transcode, and the plan says so with -1 and empty strings.
         EXPECT_EQ(p.AudioStreamIndex, -1);
         EXPECT_EQ(p.AudioCodec, "");
         EXPECT_EQ(p.AudioCodecTag, "");
       }},
      {"HLG in H.264 for a client that lists only SDR",
       "web-chrome",
       with(chromeReady(), [](DecisionInput& i) { i.Source.Video->ColorTransfer = "arib-std-b67"; }),
       {"transcode", "copy", "none", {"video.range.unsupported"}},
       true,
       [](const Plan& p) {
         // Tone mapping is off, so the range is named as the reason for the transcode but stays
         // HLG in the output.
         EXPECT_EQ(p.OutputRange, "HLG");
         EXPECT_EQ(p.SourceVideoRange, "HLG");
       }},
      {"HDR10 in H.264 for a client that lists only SDR, tone mapped",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Source.Video->ColorTransfer = "smpte2084";
              // This turns the same kind of mismatch into two reasons, the range and then the tone
              // mapping, and the output becomes SDR.
              i.Options.ToneMap = true;
            }),
       {"transcode", "copy", "none", {"video.range.unsupported", "video.hdr.requires.tonemap"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.OutputRange, "SDR"); }},
      {"H.264 level 5.2 at 10 bits",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Source.Video->Level = 52;
              // Level and bit depth are checked independently, so one stream can break both
              // limits. The level is reported first.
              i.Source.Video->BitDepth = 10;
            }),
       {"transcode", "copy", "none", {"video.level.exceeds.limit", "video.bitdepth.exceeds.limit"}},
       true},
      {"two limits raise one code once",
       "custom",
       file("mp4", hevc10("bt709", 3840, 2160), {audio(1, "aac")}),
       {"transcode", "copy", "none", {"video.bitdepth.exceeds.limit", "video.resolution.exceeds.constraint"}},
       true,
       [](const Plan& p) {
         // TranscodeTargets.MaxLevel 40 at 24 frames per second caps the height at 1080.
         EXPECT_EQ(p.TargetWidth, 1920);
         EXPECT_EQ(p.TargetHeight, 1080);
         EXPECT_EQ(p.TargetLevel, "4.0");
       }},
      {"a level cap of 4.0 at 60 frames per second",
       "custom",
       with(file("mp4", video("h264", 1920, 1080, 60), {audio(1, "aac")}),
            [](DecisionInput& i) {
              i.Constraints.DirectStream = false;
              // Neither refusal shows up among the reasons, because 1080 lines of H.264 already
              // break this profile's limit of 720, and that alone rules out direct play and remux.
              i.Constraints.DirectPlay = false;
            }),
       {"transcode", "copy", "none", {"video.resolution.exceeds.constraint"}},
       true,
       [](const Plan& p) {
         // At 60 frames per second the encoder level of 40 allows only 720 lines, so 1920x1080 is
         // scaled by two thirds to 1280x720.
         EXPECT_EQ(p.TargetWidth, 1280);
         EXPECT_EQ(p.TargetHeight, 720);
         EXPECT_EQ(p.TargetLevel, "4.0");
         // No source rate is known, so the target is the usual rate for the output height: 4000
         // kbps for 720 lines, as against 2000 for the 480-line box further down.
         EXPECT_EQ(p.TargetBitrateKbps, 4000);
       }},
      {"MaxResolution 720 at 24 frames per second",
       "web-chrome",
       with(chromeReady(), [](DecisionInput& i) { i.Constraints.MaxResolution = 720; }),
       {"transcode", "copy", "none", {"video.resolution.exceeds.constraint"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.TargetWidth, 1280);
         EXPECT_EQ(p.TargetHeight, 720);
         EXPECT_EQ(p.TargetLevel, "3.1");
         // Hex 1f is 31, so the tag follows the level of the scaled output, 3.1, and not the 4.0
         // of the source.
         EXPECT_EQ(p.VideoCodecTag, "avc1.64001f");
       }},
      {"MaxResolution 720 at 50 frames per second",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.MaxResolution = 720;
              // The size is the same as in the case before, but the higher frame rate raises the
              // level needed for 720 lines from 3.1 to 4.0.
              i.Source.Video->FrameRate = 50;
            }),
       {"transcode", "copy", "none", {"video.resolution.exceeds.constraint"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.TargetLevel, "4.0"); }},
      {"the server's lower height cap wins",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.MaxResolution = 720;
              // Client and server each set a cap and the smaller one counts, 480 here. The reason
              // code is the same whichever of them decides.
              i.Options.MaxHeight = 480;
            }),
       {"transcode", "copy", "none", {"video.resolution.exceeds.constraint"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.TargetWidth, 852);  // the box of 480 lines is 852 wide, so the width binds
         // 852 * 1080 / 1920 is 479.25, and the height is brought down to an even number, so it
         // ends at 478 and not 480.
         EXPECT_EQ(p.TargetHeight, 478);
         EXPECT_EQ(p.TargetLevel, "3.0");
         EXPECT_EQ(p.TargetBitrateKbps, 2000);
       }},
      {"a picture that fits MaxResolution", "web-chrome",
       with(chromeReady(), [](DecisionInput& i) { i.Constraints.MaxResolution = 1080; }), directPlay, false},
      {"the file's bit rate above the client's",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.MaxBitrateKbps = 8000;
              i.Source.BitrateKbps = 20000;
              i.Source.Video->BitrateKbps = 18000;
            }),
       {"transcode", "copy", "none", {"video.bitrate.exceeds.constraint"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.TargetBitrateKbps, 8000);
         // The plan reports the rate of the whole file when it is known, not the 18000 of the
         // video stream. The target is simply the client's limit.
         EXPECT_EQ(p.SourceBitrateKbps, 20000);
       }},
      {"an unknown container rate takes the stream's",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.MaxBitrateKbps = 4000;
              // The file's own rate is left unset, so this 5000 is both what is compared with the
              // limit of 4000 and what the plan reports as the source rate.
              i.Source.Video->BitrateKbps = 5000;
            }),
       {"transcode", "copy", "none", {"video.bitrate.exceeds.constraint"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.SourceBitrateKbps, 5000); }},
      {"a video rate of 85 percent of the file's",
       "web-chrome",
       with(chromeReady(),
            [](DecisionInput& i) {
              i.Constraints.MaxResolution = 720;
              i.Source.BitrateKbps = 3001;
            }),
       {"transcode", "copy", "none", {"video.resolution.exceeds.constraint"}},
       true,
       [](const Plan& p) {
         // Only the rate of the whole file is known, so the video's share is estimated: 3001 *
         // 0.85 is 2550.85, cut to 2550. That is below the 4000 kbps usual for 720 lines, so it
         // becomes the target.
         EXPECT_EQ(p.TargetBitrateKbps, 2550);
         EXPECT_EQ(p.SourceBitrateKbps, 3001);
       }},

      // The second way of returning no plan.
      {"video transcoding forbidden",
       "web-chrome",
       with(file("matroska", hevc10("bt709", 1920, 1080), {audio(1, "aac")}),
            [](DecisionInput& i) { i.Options.DisableVideo = true; }),
       {"transcode", "copy", "none", {"video.codec.unsupported", "transcode.disabled.by.pref"}},
       false},
      {"video transcoding forbidden, but a remux suffices",
       "web-chrome",
       with(file("matroska", h264(), {audio(1, "aac")}), [](DecisionInput& i) { i.Options.DisableVideo = true; }),
       {"copy", "copy", "none", {"container.unsupported"}},
       true},

      // Subtitles.
      {"a text subtitle goes as a file",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) { i.Constraints.SubtitleStreamIndex = 2; }),
       {"directplay", "directplay", "sidecar", {"subtitle.text.sidecar"}},
       false},
      {"an embedded text subtitle in embed mode",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 2;
              // The subtitle stays inside the file, which is sent as it is, so there is neither a
              // plan nor a reason. Without this mode the same stream goes out as a sidecar, as in
              // the case before.
              i.Constraints.SubtitleMode = "embed";
            }),
       {"directplay", "directplay", "embed", {}},
       false},
      {"a text sidecar in embed mode stays a file",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 1000;
              // Stream 1000 is already a separate file and cannot be shown from inside the video,
              // so the request to embed falls back to a sidecar with its usual reason.
              i.Constraints.SubtitleMode = "embed";
            }),
       {"directplay", "directplay", "sidecar", {"subtitle.text.sidecar"}},
       false},
      {"text burned on request",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 2;
              i.Constraints.SubtitleMode = "burn";
              // Burning text takes both the request and this ability. The picture must then be
              // encoded again, although the file would play directly, and the audio is copied.
              i.Options.TextBurn = true;
            }),
       {"transcode", "copy", "burn", {"subtitle.burn.requested"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.SubtitleStreamIndex, 2);
         // Counts embedded subtitle streams only, from zero. Stream 2 is the first of them, so its
         // position is 0.
         EXPECT_EQ(p.SubtitleRelIndex, 0);
         EXPECT_EQ(p.SubtitleCodec, "subrip");
         EXPECT_EQ(p.SubtitleExternalPath, "");
       }},
      {"a text sidecar burned on request",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 1000;
              i.Constraints.SubtitleMode = "burn";
              i.Options.TextBurn = true;
            }),
       {"transcode", "copy", "burn", {"subtitle.burn.requested"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.SubtitleStreamIndex, 1000);
         // A sidecar has no position among the embedded streams, hence -1. The path in the next
         // line is what identifies it.
         EXPECT_EQ(p.SubtitleRelIndex, -1);
         EXPECT_EQ(p.SubtitleExternalPath, "/media/Film.en.subrip");
       }},
      {"burn requested for text without the ability",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 2;
              // Without TextBurn the request is not met and the text goes out as a file. Playback
              // stays direct, and the reason names the sidecar, not the request.
              i.Constraints.SubtitleMode = "burn";
            }),
       {"directplay", "directplay", "sidecar", {"subtitle.text.sidecar"}},
       false},
      {"PGS for web-chrome is burned",
       "web-chrome",
       with(file("mov", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) { i.Constraints.SubtitleStreamIndex = 3; }),
       {"transcode", "copy", "burn", {"subtitle.image.requires.burn"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.SubtitleStreamIndex, 3);
         EXPECT_EQ(p.SubtitleCodec, "hdmv_pgs_subtitle");
         EXPECT_EQ(p.SubtitleRelIndex, 1);  // the sidecar before it does not count
         EXPECT_EQ(p.VideoCodec, "h264");
       }},
      {"PGS burned on request without the text ability",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 3;
              // TextBurn is off, but it governs text only, so an image subtitle is burned anyway.
              // The reason is the request, because this profile could have shown PGS without
              // burning when the file plays directly.
              i.Constraints.SubtitleMode = "burn";
            }),
       {"transcode", "copy", "burn", {"subtitle.burn.requested"}},
       true},
      {"PGS for generic playing directly",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) { i.Constraints.SubtitleStreamIndex = 3; }),
       {"directplay", "directplay", "embed", {}},
       false},
      {"PGS for generic in a remux is burned",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 3;
              // This profile shows PGS only from the untouched file. Once direct play is refused
              // the subtitle has to be burned, and that turns what would have been a remux into a
              // video transcode. The reasons follow the same order, the refusal first.
              i.Constraints.DirectPlay = false;
            }),
       {"transcode", "copy", "burn", {"constraint.directplay.disabled", "subtitle.image.requires.burn"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.SubtitleStreamIndex, 3); }},
      {"PGS without video stays embedded",
       "generic",
       with(file("matroska", std::nullopt, {audio(1, "wmav2")}, threeSubtitles()),
            [](DecisionInput& i) { i.Constraints.SubtitleStreamIndex = 3; }),
       {"copy", "transcode", "embed", {"audio.codec.unsupported", "container.unsupported"}},
       true},
      {"a PGS sidecar",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, {subtitle(1000, "hdmv_pgs_subtitle", true)}),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 1000;
              // An image subtitle in a separate file is dropped even when burning is requested. It
              // does not hold up playback: the file still plays directly, with one reason to
              // explain the missing subtitle.
              i.Constraints.SubtitleMode = "burn";
            }),
       {"directplay", "directplay", "none", {"subtitle.codec.unsupported"}},
       false},
      {"a subtitle of no kind, burned",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, {subtitle(4, "eia_608")}),
            [](DecisionInput& i) {
              i.Constraints.SubtitleStreamIndex = 4;
              // No mode is requested, so this ability alone makes the difference. With it a
              // subtitle that is neither known text nor a known image is burned; without it, as in
              // the next case, it is dropped with the same reason.
              i.Options.TextBurn = true;
            }),
       {"transcode", "copy", "burn", {"subtitle.codec.unsupported"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.SubtitleCodec, "eia_608"); }},
      {"a subtitle of no kind, dropped",
       "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, {subtitle(4, "eia_608")}),
            [](DecisionInput& i) { i.Constraints.SubtitleStreamIndex = 4; }),
       {"directplay", "directplay", "none", {"subtitle.codec.unsupported"}},
       false},
      {"subtitles explicitly off", "generic",
       with(file("matroska", h264(), {audio(1, "aac")}, threeSubtitles()),
            [](DecisionInput& i) { i.Constraints.SubtitleStreamIndex = -1; }),
       directPlay, false},

      // Dolby Vision and HDR10+.
      {"Dolby Vision 8.1 copied for web-safari",
       "web-safari",
       file("matroska", dolbyVision(8, 1), {audio(1, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.SourceVideoRange, "DOVIWithHDR10");
         EXPECT_EQ(p.DoViSignal, "compat");
         // Profile 8 and level 6 give "dvh1.08.06", and compatibility 1 gives the brand "db1p".
         // The main tag stays a plain hvc1 one, so a player without Dolby Vision can still take
         // the stream as HDR10.
         EXPECT_EQ(p.SupplementalCodecs, "dvh1.08.06/db1p");
         EXPECT_EQ(p.VideoCodecTag, "hvc1.2.4.L153.B0");
         EXPECT_EQ(p.OutputRange, "PQ");
         // Guards the dereference in the next line. Inside the lambda it ends only this check, and
         // the loop goes on with the next case.
         ASSERT_TRUE(p.SourceDoVi);
         EXPECT_EQ(p.SourceDoVi->Profile, 8);
         EXPECT_FALSE(p.StripDoVi);
       }},
      {"Dolby Vision 8.1 with HDR10+ copied for web-safari",
       "web-safari",
       file("matroska", hdr10Plus(dolbyVision(8, 1)), {audio(1, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.SourceVideoRange, "DOVIWithHDR10Plus");
         // HDR10+ is present too, but the supplemental string announces only Dolby Vision; the
         // cdm4 brand appears just for HDR10+ without it.
         EXPECT_EQ(p.SupplementalCodecs, "dvh1.08.06/db1p");
         EXPECT_FALSE(p.StripHDR10Plus);
       }},
      {"Dolby Vision 8.1 with HDR10+ for a list without the variant",
       "custom",
       with(file("mp4", hdr10Plus(dolbyVision(8, 1)), {audio(1, "aac")}),
            [](DecisionInput& i) {
              i.Source.Video->BitDepth = 8;
              // Together with the bit depth of 8 this brings the stream within both HEVC limits of
              // the custom profile, so that only its range decides. The width may stay at 3840, as
              // no limit names one.
              i.Source.Video->Height = 1080;
              // The first flag is the ability to strip Dolby Vision, the second the one for
              // HDR10+.
              i.Options.Strip = {false, true};
            }),
       {"copy", "copy", "none", {}},
       true,
       [](const Plan& p) {
         // The profile lists DOVIWithHDR10 but not the variant with HDR10+, so dropping the HDR10+
         // data makes the stream acceptable. It is a copy with an empty reason list, and this flag
         // is the only sign of why direct play was not chosen.
         EXPECT_TRUE(p.StripHDR10Plus);
         EXPECT_FALSE(p.StripDoVi);
         EXPECT_EQ(p.DoViSignal, "compat");  // listed through DOVIWithHDR10
         EXPECT_EQ(p.SupplementalCodecs, "dvh1.08.06/db1p");
       }},
      {"Dolby Vision 8.4 copied",
       "web-safari",
       file("matroska", dolbyVision(8, 4, "arib-std-b67"), {audio(1, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         // Compatibility 4 has the brand "db4h", and its HLG transfer becomes the output range.
         EXPECT_EQ(p.SupplementalCodecs, "dvh1.08.06/db4h");
         EXPECT_EQ(p.OutputRange, "HLG");
       }},
      {"Dolby Vision 8.2 has no compatible brand",
       "web-safari",
       file("matroska", dolbyVision(8, 2, "bt709"), {audio(1, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         // With no brand for compatibility 2 the stream is still copied, but nothing announces
         // Dolby Vision. The output range comes from the bt709 base layer.
         EXPECT_EQ(p.DoViSignal, "");
         EXPECT_EQ(p.SupplementalCodecs, "");
         EXPECT_EQ(p.OutputRange, "SDR");
       }},
      {"Dolby Vision 5 plays directly on web-safari", "web-safari",
       file("mov", dolbyVision(5, 0, ""), {audio(1, "aac")}), directPlay, false},
      {"Dolby Vision 5 copied is announced natively",
       "web-safari",
       file("matroska", dolbyVision(5, 0, ""), {audio(1, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         // Profile 5 has no base layer that other players could show, so Dolby Vision becomes the
         // main tag itself and the supplemental string stays empty.
         EXPECT_EQ(p.DoViSignal, "native");
         EXPECT_EQ(p.VideoCodecTag, "dvh1.05.06");
         EXPECT_EQ(p.SupplementalCodecs, "");
       }},
      {"Dolby Vision 5 is not tone mapped without the ability",
       "web-chrome",
       with(file("mov", dolbyVision(5, 0, ""), {audio(1, "aac")}), [](DecisionInput& i) { i.Options.ToneMap = true; }),
       {"transcode", "copy", "none", {"video.codec.unsupported"}},
       true,
       [](const Plan& p) {
         // ToneMap is on, but a profile 5 picture also needs ToneMapDoVi. Without it the video is
         // encoded with no tone-mapping reason, and the output counts as PQ even though the stream
         // names no transfer.
         EXPECT_FALSE(p.ToneMap);
         EXPECT_EQ(p.OutputRange, "PQ");
       }},
      {"Dolby Vision 5 tone mapped with the ability",
       "web-chrome",
       with(file("mov", dolbyVision(5, 0, ""), {audio(1, "aac")}),
            [](DecisionInput& i) {
              i.Options.ToneMap = true;
              // The one change from the case before. It adds the tone-mapping reason and turns
              // ToneMap on in the plan.
              i.Options.ToneMapDoVi = true;
            }),
       {"transcode", "copy", "none", {"video.codec.unsupported", "video.hdr.requires.tonemap"}},
       true,
       [](const Plan& p) { EXPECT_TRUE(p.ToneMap); }},
      {"Dolby Vision 7 stripped for web-safari",
       "web-safari",
       with(file("mov", dolbyVision(7, 6), {audio(1, "aac")}),
            [](DecisionInput& i) {
              i.Options.Strip = {true, true};
            }),
       {"copy", "copy", "none", {"video.dovi.metadata.stripped"}},
       true,
       [](const Plan& p) {
         EXPECT_TRUE(p.StripDoVi);
         // The server could strip HDR10+ as well, but this stream has none, so the flag stays off.
         // A strip flag needs both the ability and something to remove.
         EXPECT_FALSE(p.StripHDR10Plus);
         EXPECT_EQ(p.DoViSignal, "");
         EXPECT_EQ(p.SupplementalCodecs, "");
         // The source range keeps describing the file as it was before stripping. Only the
         // signalling fields reflect the output, and they are empty.
         EXPECT_EQ(p.SourceVideoRange, "DOVIWithEL");
       }},
      {"Dolby Vision 7 for web-safari without the strip ability",
       "web-safari",
       with(file("mov", dolbyVision(7, 6), {audio(1, "aac")}), [](DecisionInput& i) { i.Options.ToneMap = true; }),
       {"transcode", "copy", "none", {"video.range.unsupported", "video.hdr.requires.tonemap"}},
       true},
      {"Dolby Vision 7 with HDR10+ kept for a list with profile 7",
       "custom",
       with(file("matroska", hdr10Plus(dolbyVision(7, 6)), {audio(1, "aac")}),
            [](DecisionInput& i) {
              i.Source.Video->BitDepth = 8;
              i.Source.Video->Height = 1080;
              i.Options.Strip = {true, true};
            }),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         // The profile lists DOVIWithEL, so the Dolby Vision layer is kept and only the HDR10+
         // data goes, although both could be stripped.
         EXPECT_TRUE(p.StripHDR10Plus);
         EXPECT_FALSE(p.StripDoVi);
         EXPECT_EQ(p.DoViSignal, "");  // profile 7 has no compatible brand
       }},
      {"invalid Dolby Vision stripped for web-safari",
       "web-safari",
       with(file("mov", dolbyVision(8, 6), {audio(1, "aac")}),
            [](DecisionInput& i) {
              // Only Dolby Vision can be stripped here. Profile 8 with compatibility 6 is no valid
              // pair, and removing its metadata leaves a PQ stream that can be copied instead of
              // encoded.
              i.Options.Strip = {true, false};
            }),
       {"copy", "copy", "none", {"video.dovi.metadata.stripped"}},
       true,
       [](const Plan& p) {
         EXPECT_EQ(p.SourceVideoRange, "DOVIInvalid");
         EXPECT_EQ(p.OutputRange, "PQ");
       }},
      {"HDR10 plays directly on web-safari", "web-safari", file("mov", hevc10("smpte2084"), {audio(1, "aac")}),
       directPlay, false},
      {"HDR10+ copied for web-safari",
       "web-safari",
       file("matroska", hdr10Plus(hevc10("smpte2084")), {audio(1, "aac")}),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) {
         // HDR10+ without Dolby Vision is announced by repeating the HEVC tag with the brand
         // "cdm4".
         EXPECT_EQ(p.SupplementalCodecs, "hvc1.2.4.L153.B0/cdm4");
         EXPECT_EQ(p.OutputRange, "PQ");
       }},
      {"HDR10+ copied for a client that does not list it",
       "custom",
       with(file("matroska", hdr10Plus(hevc10("smpte2084")), {audio(1, "aac")}),
            [](DecisionInput& i) {
              i.Source.Video->BitDepth = 8;
              // As before, depth and height are brought within the limits so that the range
              // decides. The profile lists HDR10 but not HDR10+, and the stream is copied without
              // announcing the latter.
              i.Source.Video->Height = 1080;
            }),
       {"copy", "copy", "none", {"container.unsupported"}},
       true,
       [](const Plan& p) { EXPECT_EQ(p.SupplementalCodecs, ""); }},
      {"HLG for generic plays directly", "generic", file("matroska", hevc10("arib-std-b67"), {audio(1, "aac")}),
       directPlay, false},
  };

  // Filled from what Decide returns and not from the expected values, and compared with the full
  // lists after the loop.
  std::set<std::string> reasons, words;
  for (const Case& c : cases) {
    // Adds the name of the case to each failure below, including those raised inside its check.
    SCOPED_TRACE(c.name);
    Decision d = Decide(profile(c.profile), c.in);
    EXPECT_EQ(d.Verdict, c.want);
    // A mismatch here ends the whole test, so later cases and the coverage comparison do not run.
    // After it, a present plan is also a wanted one.
    ASSERT_EQ(d.Plan.has_value(), c.wantPlan);
    if (d.Plan) c.check(*d.Plan);
    reasons.insert(d.Verdict.Reasons.begin(), d.Verdict.Reasons.end());
    // The prefix keeps the three parts apart. Otherwise a "copy" for the video would hide that no
    // case copies the audio.
    words.insert({"video:" + d.Verdict.Video, "audio:" + d.Verdict.Audio, "subtitle:" + d.Verdict.Subtitle});
  }
  // The table reaches every reason code and every verdict word.
  EXPECT_EQ(reasons, (std::set<std::string>{"video.codec.unsupported",
                                            "video.level.exceeds.limit",
                                            "video.bitdepth.exceeds.limit",
                                            "video.resolution.exceeds.constraint",
                                            "video.range.unsupported",
                                            "video.bitrate.exceeds.constraint",
                                            "video.hdr.requires.tonemap",
                                            "video.dovi.metadata.stripped",
                                            "video.codec.tag.requires.remux",
                                            "client.video.decode.failed",
                                            "container.unsupported",
                                            "constraint.directplay.disabled",
                                            "constraint.directstream.disabled",
                                            "transcode.disabled.by.pref",
                                            "audio.codec.unsupported",
                                            "audio.channels.exceeds.limit",
                                            "audio.codec.unsupported.in.hls",
                                            "audio.track.requires.remux",
                                            "subtitle.codec.unsupported",
                                            "subtitle.burn.requested",
                                            "subtitle.text.sidecar",
                                            "subtitle.image.requires.burn"}));
  // The sets must be equal, so a word or code that a new case brings in has to be added here, and
  // removing the last case that reaches one fails the test.
  EXPECT_EQ(words, (std::set<std::string>{"video:directplay", "video:copy", "video:transcode", "audio:directplay",
                                          "audio:copy", "audio:transcode", "subtitle:none", "subtitle:embed",
                                          "subtitle:sidecar", "subtitle:burn"}));
}

// The picture is scaled down to fit the box in both directions, keeps its shape, and ends on even
// numbers. 1920x800 in the 720 box is bound by the width 1280: 800 * 1280 / 1920 is 533.3, which
// becomes 532. A smaller picture is not enlarged, a cap of 0 changes nothing, and neither does an
// unknown width of 0.
TEST(Picture, TargetDims) {
  struct Case {
    int w, h, maxHeight;
    Size want;
  };
  const Case cases[] = {
      {3840, 2160, 1080, {1920, 1080}}, {1920, 800, 720, {1280, 532}},    {1440, 1080, 720, {960, 720}},
      {1280, 720, 1080, {1280, 720}},   {1920, 1080, 0, {1920, 1080}},    {0, 1080, 720, {0, 1080}},
      {1921, 1081, 1080, {1918, 1080}}, {1920, 1081, 1080, {1918, 1080}}, {2000, 1000, 1080, {1920, 960}},
  };
  for (const Case& c : cases) EXPECT_EQ(targetDims(c.w, c.h, c.maxHeight), c.want) << c.w << "x" << c.h;
}

TEST(Picture, ResolutionLinesAndLevels) {
  // Pins both ends of the list, which runs from the smallest box to the largest.
  EXPECT_EQ(ResolutionBoxes().front().Lines, 144);
  EXPECT_EQ(ResolutionBoxes().back().MaxWidth, 8192);
  // A picture counts as the smallest box that holds both its sides, not by its height. So 1920x800
  // is 1080, and 1281x720 is 1080 as well, being one pixel too wide for the 720 box. With an
  // unknown width, or beyond the largest box, the height itself is the answer.
  const std::tuple<int, int, int> lines[] = {{1920, 1080, 1080},  {1920, 800, 1080}, {1280, 720, 720},
                                             {3840, 2160, 2160},  {960, 540, 540},   {0, 1000, 1000},
                                             {10000, 5000, 5000}, {1281, 720, 1080}};
  for (const auto& [w, h, want] : lines) EXPECT_EQ(resolutionLines(w, h), want) << w << "x" << h;
  // The text needs its dot: "4.2" gives 42, but "51" and an empty text give 0, the value that
  // levelHeightCap treats as no cap.
  const std::pair<std::string, int> levels[] = {{"4.2", 42}, {"3.0", 30}, {"5.1", 51}, {"51", 0}, {"", 0}};
  for (const auto& [text, want] : levels) EXPECT_EQ(levelInt(text), want) << text;
  // Zero means that the level does not cap the height. Below that, a rate above 35 frames per
  // second lowers the cap by one step: level 40 allows 1080 lines at 24 but 720 at 35.5, and level
  // 31 allows only 480 at 60.
  EXPECT_EQ(levelHeightCap(51, 24), 0);
  EXPECT_EQ(levelHeightCap(42, 60), 1080);
  EXPECT_EQ(levelHeightCap(41, 35), 1080);  // 35 itself is not above
  EXPECT_EQ(levelHeightCap(40, 35.5), 720);
  EXPECT_EQ(levelHeightCap(31, 60), 480);
  EXPECT_EQ(levelHeightCap(30, 24), 480);
  EXPECT_EQ(levelHeightCap(0, 24), 0);
  EXPECT_EQ(h264Level(2160, 60), "5.1");
  EXPECT_EQ(h264Level(1080, 60), "4.2");
  // A frame rate of 0 is not known and counts as a low one, so 1080 lines get 4.0 and not the 4.2
  // needed at 60.
  EXPECT_EQ(h264Level(1080, 0), "4.0");
  EXPECT_EQ(h264Level(480, 60), "3.0");
}

}  // namespace
}  // namespace orvo::decision
