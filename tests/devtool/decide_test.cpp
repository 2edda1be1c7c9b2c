// orvo-devtool decide, run as a child process: answers in JSON, errors on one line.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "media_fixtures.h"
#include "temp_dir.h"

namespace orvo::devtool {
namespace {

namespace json = boost::json;
using orvo::testmedia::Captured;

// orvo-devtool with the arguments and the request on standard input.
Captured runDevtool(std::vector<std::string> args, std::string_view request) {
  // The program goes in front because CaptureCommand takes the whole command as one list. args is
  // a copy, so the caller's vector is left alone.
  args.insert(args.begin(), ORVO_DEVTOOL);
  return orvo::testmedia::CaptureCommand(args, request);
}

// The answer to a request that must succeed.
json::object decide(const std::string& request, std::vector<std::string> flags = {}) {
  // The subcommand must come before its flags.
  flags.insert(flags.begin(), "decide");
  Captured o = runDevtool(flags, request);
  // ASSERT macros cannot be used in a function that returns a value, so failures here are recorded
  // and the function carries on to the parse.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The first newline must also be the last character, which makes the answer a single line. The
  // ends_with check also catches empty output, where find gives npos and size() - 1 wraps round to
  // the same number.
  EXPECT_TRUE(o.out.ends_with("}\n") && o.out.find('\n') == o.out.size() - 1) << o.out;
  json::error_code ec;
  json::value v = json::parse(o.out, ec);
  // With an error code, parse reports bad JSON without throwing. The early return also keeps
  // get_object away from a value that is not an object.
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << o.out;
    return {};
  }
  return v.get_object();
}

// web-chrome can decode h264 and aac but does not play that pair from matroska, so both streams
// are copied into a new container. The plan must then list its fields in a fixed order.
TEST(DevtoolDecide, RemuxForWebChromeWithEveryPlanField) {
  json::object answer = decide(R"({
    "profile": "web-chrome",
    "source": {"container": "matroska", "durationMs": 5000, "bitrateKbps": 6000,
               "video": {"index": 0, "codec": "h264", "profile": "High", "level": 40, "bitDepth": 8,
                         "width": 1920, "height": 1080, "frameRate": 23.976, "colorTransfer": "bt709"},
               "audio": [{"index": 1, "codec": "aac", "channels": 2, "default": true, "language": "en"}],
               "subtitles": [{"index": 2, "codec": "subrip"}]},
    "constraints": {"protocol": "hls", "subtitleStreamIndex": 2},
    "options": {"strip": {"doVi": true, "hdr10Plus": true}}})");
  // Comparing serialized text also pins the order of keys and reasons. A missing "verdict" fails
  // the comparison too, because operator[] on a Boost.JSON object inserts null for an unknown key.
  EXPECT_EQ(
      json::serialize(answer["verdict"]),
      R"({"video":"copy","audio":"copy","subtitle":"sidecar","reasons":["subtitle.text.sidecar","container.unsupported"]})");
  // Fatal, because get_object on the next line requires the value to be an object.
  ASSERT_TRUE(answer["plan"].is_object());
  const json::object& plan = answer["plan"].get_object();
  std::vector<std::string> keys;
  // Boost.JSON iterates an object in insertion order, so the comparison catches a field that was
  // moved as well as one that was added, dropped or renamed.
  for (const auto& kv : plan) keys.emplace_back(kv.key());
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "videoStreamIndex",     "audioStreamIndex", "subtitleStreamIndex", "subtitleRelIndex",  "subtitleCodec",
          "subtitleExternalPath", "subtitleCharenc",  "videoCodec",          "targetWidth",       "targetHeight",
          "targetBitrateKbps",    "targetLevel",      "frameRate",           "toneMap",           "toneMapAlgorithm",
          "audioCodec",           "audioChannels",    "audioBitrateKbps",    "sourceAudioCodec",  "audioEndMs",
          "segmentSeconds",       "videoCodecTag",    "audioCodecTag",       "sourceWidth",       "sourceHeight",
          "sourceBitrateKbps",    "sourceVideoCodec", "sourceVideoProfile",  "sourceBitDepth",    "sourceColorTransfer",
          "sourceColorPrimaries", "sourceColorSpace", "sourceVideoRange",    "sourceDoVi",        "outputRange",
          "doViSignal",           "stripDoVi",        "stripHdr10Plus",      "supplementalCodecs"}));
  EXPECT_EQ(plan.at("videoCodec"), "copy");
  // High gives 64, and level 40 is hex 28.
  EXPECT_EQ(plan.at("videoCodecTag"), "avc1.640028");
  EXPECT_EQ(plan.at("audioCodecTag"), "mp4a.40.2");
  EXPECT_EQ(plan.at("frameRate"), 23.976);
  EXPECT_EQ(plan.at("sourceBitrateKbps"), 6000);
  // The request chose subtitle stream 2, but a sidecar subtitle is delivered apart from the video,
  // so the plan carries -1.
  EXPECT_EQ(plan.at("subtitleStreamIndex"), -1);
  // The key must be present with a null value: at() throws for a missing key.
  EXPECT_TRUE(plan.at("sourceDoVi").is_null());
  EXPECT_EQ(plan.at("segmentSeconds"), 6);
}

// Covers three kinds of leaving out: no profile, no source, and constraints that are present but
// null. In the last request null must act like an absent key, so the stream still direct plays.
TEST(DevtoolDecide, AbsentKeysAreEmptyAndTheProfileIsGeneric) {
  json::object answer = decide(R"({"source": {"container": "avi"}})");
  EXPECT_EQ(json::serialize(answer),
            R"({"verdict":{"video":"directplay","audio":"directplay","subtitle":"none","reasons":[]},"plan":null})");
  // Without "source" the container is empty, which no profile lists.
  answer = decide("{}");
  EXPECT_EQ(json::serialize(answer["verdict"]),
            R"({"video":"copy","audio":"directplay","subtitle":"none","reasons":["container.unsupported"]})");
  // There is a plan even without a video stream, and -1 marks the missing index.
  EXPECT_EQ(answer["plan"].at("videoStreamIndex"), -1);
  answer = decide(R"({"source": {"container": "matroska", "video": {"codec": "h264"}, "audio": [{"codec": "aac"}]},
                      "constraints": {"directPlay": null, "audioStreamIndex": null}})");
  EXPECT_EQ(answer["verdict"].at("video"), "directplay");
  EXPECT_TRUE(answer["plan"].is_null());
}

// An 8.1 source that web-safari can decode but not play from matroska. It is copied with its Dolby
// Vision data, and the plan describes the stream twice: once by its HDR10 base layer and once by
// the supplemental codec string.
TEST(DevtoolDecide, DolbyVisionForWebSafari) {
  json::object answer = decide(R"({
    "profile": "web-safari",
    "source": {"container": "matroska",
               "video": {"codec": "hevc", "profile": "Main 10", "level": 153, "bitDepth": 10, "width": 3840,
                         "height": 2160, "colorTransfer": "smpte2084", "colorPrimaries": "bt2020",
                         "colorSpace": "bt2020nc", "codecTag": "dvh1", "probeVersion": 2,
                         "dv": {"profile": 8, "level": 6, "blCompatId": 1, "rpu": true, "bl": true}},
               "audio": [{"index": 1, "codec": "eac3", "channels": 6}]}})");
  EXPECT_EQ(json::serialize(answer["verdict"]),
            R"({"video":"copy","audio":"copy","subtitle":"none","reasons":["container.unsupported"]})");
  const json::object& plan = answer["plan"].get_object();
  EXPECT_EQ(plan.at("doViSignal"), "compat");
  // Tag and brand joined by a slash: profile 8 and level 6 give dvh1.08.06, and DOVIWithHDR10
  // gives db1p.
  EXPECT_EQ(plan.at("supplementalCodecs"), "dvh1.08.06/db1p");
  EXPECT_EQ(plan.at("outputRange"), "PQ");
  EXPECT_EQ(plan.at("sourceVideoRange"), "DOVIWithHDR10");
  // The request left out "el", so the answer writes it as false.
  EXPECT_EQ(json::serialize(plan.at("sourceDoVi")),
            R"({"profile":8,"level":6,"blCompatId":1,"rpu":true,"el":false,"bl":true})");
  EXPECT_EQ(plan.at("audioCodecTag"), "ec-3");
}

TEST(DevtoolDecide, InlineAndFolderProfiles) {
  // An inline profile that plays nothing directly: the video is transcoded to its targets.
  json::object answer = decide(R"({
    "profile": {"id": "tv", "directPlay": [], "hlsAudioCopy": ["aac"],
                "transcodeTargets": {"video": "hevc", "maxLevel": 40, "audio": "opus"}},
    "source": {"container": "mov", "video": {"codec": "h264", "width": 1920, "height": 1080, "frameRate": 60},
               "audio": [{"codec": "aac", "channels": 2}]},
    "options": {"disableVideo": false}})");
  // The aac audio is transcoded although hlsAudioCopy lists aac: with an empty directPlay list the
  // client decodes no codec, and that comes first. The audio reason stands before the video one.
  EXPECT_EQ(
      json::serialize(answer["verdict"]),
      R"({"video":"transcode","audio":"transcode","subtitle":"none","reasons":["audio.codec.unsupported","video.codec.unsupported"]})");
  const json::object& plan = answer["plan"].get_object();
  EXPECT_EQ(plan.at("videoCodec"), "hevc");
  // The source has 1080 lines at 60 frames a second and the profile sets maxLevel 40. 1920x1080 at
  // 60 is about 124 million samples a second, more than HEVC level 4 allows, while 1280x720 at 60
  // is about 55 million and fits.
  EXPECT_EQ(plan.at("targetHeight"), 720);
  EXPECT_EQ(plan.at("audioCodec"), "opus");
  EXPECT_EQ(plan.at("audioCodecTag"), "Opus");

  orvo::testing::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "tv.json", R"({"id": "tv", "DirectPlay": [{"containers": ["mkv"],
      "video": ["h264"], "audio": ["aac"]}]})",
                                    0644));
  // A text profile is looked up by id among the loaded profiles. The inline "tv" above went to
  // another process, so this one can come only from the folder. Its container "mkv" matches the
  // source's "matroska", so aliases are folded on the profile's side too.
  answer = decide(R"({"profile": "tv", "source": {"container": "matroska", "video": {"codec": "h264"},
                      "audio": [{"codec": "aac"}]}})",
                  {"--profiles", dir.path().string()});
  EXPECT_EQ(answer["verdict"].at("video"), "directplay");
  EXPECT_TRUE(answer["plan"].is_null());
}

// Errors in the request or in the profile folder end with status 1, nothing on standard output and
// one line on standard error.
TEST(DevtoolDecide, BadRequestsAnswerOneLineAndStatus1) {
  orvo::testing::TempDir dir;
  // This file serves the last two cases. Named itself, it is refused as not being a folder. When
  // its folder is named, it fails the load even though the request "{}" does not ask for its
  // profile.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "broken.json", R"({"id": "x", "codecLimits": [{"maxLevel": 5.1}]})", 0644));
  struct Case {
    std::string request;
    std::vector<std::string> args;
    // Compared as a prefix. Where it ends in a newline it fixes the whole line, because the
    // newline check in the loop allows nothing after it.
    std::string err;
  };
  // Keys are named by their path from the root of the request, such as source.audio[0].channels.
  // Errors inside an inline profile start from the profile instead, so they read
  // codecLimits[0].maxLevel without "profile." in front.
  const Case cases[] = {
      {R"({"source": )", {}, "invalid JSON at byte "},
      {"[]", {}, "want an object, got a list\n"},
      {R"({"source": {"video": {"width": "wide"}}})", {}, "source.video.width: want an integer, got text\n"},
      {R"({"source": {"audio": [{"channels": 2.5}]}})", {}, "source.audio[0].channels: want an integer, got 2.5\n"},
      {R"({"constraints": {"directPlay": "no"}})", {}, "constraints.directPlay: want true or false, got text\n"},
      {R"({"options": {"strip": []}})", {}, "options.strip: want an object, got a list\n"},
      {R"({"profile": {"directPlay": []}})", {}, "inline profile: id is required\n"},
      {R"({"profile": {"id": "tv"}})",
       {},
       "inline profile: directPlay is required ([] for a client that Direct Plays nothing)\n"},
      {R"({"profile": {"id": "tv", "directPlay": [], "codecLimits": [{"maxLevel": 5.1}]}})",
       {},
       "codecLimits[0].maxLevel: want an integer, got 5.1\n"},
      {R"({"profile": "android"})", {}, "profile: unknown id \"android\"\n"},
      {R"({"profile": 5})", {}, "profile: want a profile id or an object, got 5\n"},
      {"{}", {"--profiles", "/nonexistent"}, "--profiles \"/nonexistent\": not a folder\n"},
      {"{}",
       {"--profiles", dir.file("broken.json")},
       "--profiles " + base::Quote(dir.file("broken.json")) + ": not a folder\n"},
      {"{}",
       {"--profiles", dir.path().string()},
       "user profile " + dir.file("broken.json") + ": codecLimits[0].maxLevel: want an integer, got 5.1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"decide"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Captured o = runDevtool(args, c.request);
    EXPECT_EQ(o.status, 1) << c.request;
    EXPECT_EQ(o.out, "") << c.request;
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.request << ": " << o.err;
    // Holds for a single line ending in a newline. Empty output would pass this comparison as
    // well, but the prefix check above has already failed by then.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  }
}

// Status 2 is for a wrong command line, as opposed to 1 for a bad request. The request "{}" is
// valid, so the arguments alone cause the failure: an unknown flag, then --profiles without its
// value.
TEST(DevtoolDecide, BadArgumentsExitWith2) {
  // The first list spells out its type because the loop deduces its element type from it; the bare
  // braces after it have no type of their own.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decide", "--nonesuch"}, {"decide", "--profiles"}}) {
    Captured o = runDevtool(args, "{}");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(o.err.starts_with("usage: orvo-devtool ")) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace orvo::devtool
