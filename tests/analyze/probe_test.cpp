/*
 * Checks how media facts are read through ffprobe, on three levels. Generated films go through the
 * real tool, and the complete result is compared along with the runs that were logged. A scripted
 * ffprobe then gives fixed answers or failures and records its arguments, so command lines and
 * error texts can be checked exactly. Last, the JSON readers and small helpers are called directly
 * with odd input. Both fixtures that start processes hand their runner a captured log, from which
 * the tests count and inspect the runs.
 */
#include "analyze/probe.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/library_file.h"
#include "capture_log.h"
#include "media_fixtures.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::analyze;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct ChapterWant {
  int idx;
  int64_t start, end;
  std::string title;
};

// A count mismatch leaves this function before the loop can index past the shorter list, but it
// does not end the calling test.
void expectChapters(const std::vector<mediafacts::ProbedChapter>& got, const std::vector<ChapterWant>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Idx, want[i].idx) << i;
    EXPECT_EQ(got[i].StartMs, want[i].start) << i;
    EXPECT_EQ(got[i].EndMs, want[i].end) << i;
    EXPECT_EQ(got[i].Title, want[i].title) << i;
  }
}

// The generated media, made once for the tests of this suite in this process.
class ProbeMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media = new testmedia::MediaSet(); }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  // Generation errors are held by the media set and reported before each test, so no test runs on
  // paths that may be empty.
  void SetUp() override { ASSERT_TRUE(media->error().empty()) << media->error(); }
  static testmedia::MediaSet* media;
  toolrun::Spawner spawner;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> cap = orvo::testing::CaptureLogger();
  // Built from spawner and cap, so it must stay declared after both.
  toolrun::Runner runner{spawner, cap.second};
};
testmedia::MediaSet* ProbeMedia::media = nullptr;

TEST_F(ProbeMedia, H264InMp4WithCoverArtAndChapters) {
  auto r = Probe(runner, base::Context(), "ffprobe", media->mp4, false);
  ASSERT_TRUE(r) << r.error().Message();
  // ffprobe reports a list of names for this format; the container is the first of them.
  EXPECT_EQ(r->Container, "mov");
  EXPECT_EQ(r->DurationMs, 3000);
  EXPECT_GT(r->Bitrate, 0);
  EXPECT_EQ(r->VideoCodec, "h264");
  EXPECT_EQ(r->AudioCodec, "aac");
  EXPECT_EQ(r->Width, 320);
  EXPECT_EQ(r->Height, 180);
  // This is ffprobe's stream index, not a position in Streams. The data stream is left out of the
  // records, so the cover with index 3 sits at Streams[2].
  EXPECT_EQ(r->AttachedPicIndex, 3);
  EXPECT_EQ(r->ProbeVersion, 3);
  // The chapter text track (a data stream) is no record.
  ASSERT_EQ(r->Streams.size(), 3u);
  const auto& v = r->Streams[0];
  EXPECT_EQ(v.Index, 0);
  EXPECT_EQ(v.Type, "video");
  EXPECT_EQ(v.Language, "");  // "und"
  EXPECT_EQ(v.CodecTag, "avc1");
  EXPECT_EQ(v.BitDepth, 8);
  EXPECT_DOUBLE_EQ(v.FrameRate, 25);
  EXPECT_EQ(v.PixFmt, "yuv420p");
  EXPECT_FALSE(v.HDRMetadata);
  const auto& a = r->Streams[1];
  EXPECT_EQ(a.Index, 1);
  EXPECT_EQ(a.Type, "audio");
  EXPECT_EQ(a.Codec, "aac");
  EXPECT_EQ(a.Language, "ja");
  EXPECT_EQ(a.SampleRate, 48000);
  EXPECT_EQ(a.Channels, 1);
  EXPECT_EQ(a.ChannelLayout, "mono");
  EXPECT_GT(a.Bitrate, 0);
  EXPECT_EQ(a.PixFmt, "");  // video-only fields stay empty for audio
  const auto& cover = r->Streams[2];
  EXPECT_EQ(cover.Index, 3);
  EXPECT_EQ(cover.Codec, "png");
  EXPECT_TRUE(cover.AttachedPic);
  expectChapters(r->Chapters, {{0, 0, 1500, "Part one"}, {1, 1500, 3000, "Part two"}});
}

TEST_F(ProbeMedia, Hdr10HevcInMatroskaWithTracksAndChapters) {
  if (media->hdr10.empty()) GTEST_SKIP() << "this ffmpeg has no libx265";
  // The last argument asks for low priority, which the log checks at the end of this test look for
  // as nice -n 19.
  auto r = Probe(runner, toolrun::ContextWithLogger(base::Context(), cap.second), "ffprobe", media->hdr10, true);
  // A frame pass that outlasts the probe's time on a loaded machine stamps the result for a retry,
  // as a scan would see it; the retry a later scan makes must come back complete.
  std::size_t attempts = 1;
  // attempts counts the probes made, starting at 1 for the call above, so there are at most four
  // in all. A failed probe ends the loop too and is reported by the assertion after it.
  for (; attempts <= 3 && r && r->ProbeVersion == ProbeVersionFrameRetry; ++attempts)
    r = Probe(runner, toolrun::ContextWithLogger(base::Context(), cap.second), "ffprobe", media->hdr10, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Container, "matroska");
  EXPECT_NEAR(double(r->DurationMs), 3000, 100);
  EXPECT_EQ(r->VideoCodec, "hevc");
  EXPECT_EQ(r->AudioCodec, "aac");
  EXPECT_EQ(r->AttachedPicIndex, -1);
  EXPECT_EQ(r->ProbeVersion, 3);
  ASSERT_EQ(r->Streams.size(), 5u);

  const auto& v = r->Streams[0];
  EXPECT_EQ(v.Profile, "Main 10");
  EXPECT_EQ(v.BitDepth, 10);  // from the pixel format: Matroska gives no raw sample size
  EXPECT_EQ(v.PixFmt, "yuv420p10le");
  EXPECT_EQ(v.ColorTransfer, "smpte2084");
  EXPECT_EQ(v.ColorPrimaries, "bt2020");
  EXPECT_EQ(v.ColorSpace, "bt2020nc");
  EXPECT_EQ(v.ColorRange, "tv");
  EXPECT_EQ(v.CodecTag, "");  // ffprobe's placeholder for no tag
  EXPECT_DOUBLE_EQ(v.FrameRate, 24);
  EXPECT_TRUE(v.Default);
  EXPECT_TRUE(v.HDRMetadata);  // seen in the key frames
  EXPECT_FALSE(v.HDR10Plus);
  EXPECT_EQ(v.DVProfile, 0);

  struct Track {
    int index;
    std::string type, codec, language, title;
    int channels;
    bool isDefault, forced;
  } want[] = {
      {1, "audio", "aac", "en", "Stereo", 1, true, false},
      {2, "audio", "ac3", "de", "", 6, false, false},
      {3, "subtitle", "subrip", "en", "", 0, false, false},
      {4, "subtitle", "ass", "fr", "", 0, false, true},
  };
  // Stream 0 is the video checked above, so want[0] belongs to Streams[1].
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& s = r->Streams[i + 1];
    EXPECT_EQ(s.Index, want[i].index);
    EXPECT_EQ(s.Type, want[i].type) << i;
    EXPECT_EQ(s.Codec, want[i].codec) << i;
    EXPECT_EQ(s.Language, want[i].language) << i;
    EXPECT_EQ(s.Title, want[i].title) << i;
    EXPECT_EQ(s.Channels, want[i].channels) << i;
    EXPECT_EQ(s.Default, want[i].isDefault) << i;
    EXPECT_EQ(s.Forced, want[i].forced) << i;
  }
  EXPECT_EQ(r->Streams[2].Bitrate, 448000);
  EXPECT_EQ(r->Streams[2].ChannelLayout, "5.1(side)");
  // 41.5 ms rounds to 42; the title loses its blanks.
  expectChapters(r->Chapters, {{0, 42, 1000, "Opening"}, {1, 1000, 2000, "Middle"}, {2, 2000, 3000, "End"}});

  // The low-priority runs went through nice; both ffprobe runs of every attempt were logged.
  auto starts = cap.first->starting("Jobs: running ffprobe with pid ");
  // Each attempt makes two runs, first the streams and then the key frames. The last two log lines
  // therefore belong to the last attempt, in that order.
  ASSERT_EQ(starts.size(), 2 * attempts);
  EXPECT_THAT(starts[starts.size() - 2].message, HasSubstr(" (nice -n 19): "));
  EXPECT_THAT(starts.back().message, HasSubstr("-skip_frame nokey -print_format json -select_streams v:0"));
}

TEST_F(ProbeMedia, CarryProbeSkipsTheKeyFramesAndChaptersProbeMatches) {
  if (media->hdr10.empty()) GTEST_SKIP() << "this ffmpeg has no libx265";
  // The carry probe makes a single run without the key-frame pass. HDRMetadata stays false,
  // although the full probe of the same file sets it, and the version is still 3.
  auto r = ProbeCarry(runner, base::Context(), "ffprobe", media->hdr10, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ProbeVersion, 3);
  EXPECT_FALSE(r->Streams[0].HDRMetadata);
  EXPECT_EQ(cap.first->starting("Jobs: running ffprobe").size(), 1u);

  // Chapters read on their own must agree with those of the full probe, rounding and trimming
  // included.
  auto chapters = ProbeChapters(runner, base::Context(), "ffprobe", media->hdr10, false);
  ASSERT_TRUE(chapters) << chapters.error().Message();
  expectChapters(*chapters, {{0, 42, 1000, "Opening"}, {1, 1000, 2000, "Middle"}, {2, 2000, 3000, "End"}});
}

// A stand-in ffprobe: a shell script that records its arguments and answers as given.
class FakeProbe : public ::testing::Test {
 protected:
  // Each run first appends its arguments as one line to the calls file and then executes body, so
  // a probe with two runs leaves two lines. Calling this again replaces the script at the same
  // path but keeps the recorded lines.
  std::string tool(const std::string& body) {
    std::string path = dir.file("ffprobe");
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << dir.file("calls") << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Gives the recorded command lines in the order of the runs, or an empty string if the script
  // has not run.
  std::string calls() {
    std::ifstream in(dir.file("calls"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  orvo::testing::TempDir dir;
  toolrun::Spawner spawner;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> cap = orvo::testing::CaptureLogger();
  toolrun::Runner runner{spawner, cap.second};
};

// The cover comes before the film, so code that takes the first video stream would pick the wrong
// one. HEVC with the smpte2084 transfer is what makes the probe go on to the key frames.
constexpr const char* coverFirstHdr = R"({"streams": [
  {"index": 0, "codec_type": "video", "codec_name": "mjpeg", "disposition": {"attached_pic": 1}},
  {"index": 1, "codec_type": "video", "codec_name": "hevc", "width": 3840, "height": 2160,
   "pix_fmt": "yuv420p10le", "color_transfer": "smpte2084"},
  {"index": 2, "codec_type": "audio", "codec_name": "eac3"}],
 "format": {"format_name": "matroska,webm", "duration": "10.5", "bit_rate": "1000"}})";

// A playlist saved as a film is no media: the probe refuses it by its format, through the checked
// descriptor, and opens nothing the playlist names (a FIFO there would hold it to its limit).
TEST_F(ProbeMedia, APlaylistIsNoMedia) {
  orvo::testing::TempDir dir;
  const std::string fifo = dir.file("fifo"), playlist = dir.file("Playlist (2020).mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The content is an HLS playlist from its first line on, whatever the .mkv name says; the
  // refusal has to come from the format that ffprobe detects.
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\n" << fifo << "\n#EXT-X-ENDLIST\n";
  const base::KeptFiles none("");
  auto file = base::LibraryFile::Open(playlist, base::FileRule::Media(none, {}));
  ASSERT_TRUE(file) << file.error().Message();
  auto r =
      Probe(runner, toolrun::ToolContext(base::Context()).WithInput(file->Input()), "ffprobe", file->ToolPath(), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotMedia)) << r.error().Message();
  // Named() is applied before comparing, as it gives the message with the file's real path in it.
  EXPECT_EQ(file->Named(r.error().Message()), "ffprobe " + file->RealPath() + ": hls is not a media container");
}

TEST_F(FakeProbe, FailedKeyFrameProbeStampsAnOlderVersion) {
  // The script tells the two runs apart by -show_frames: the key-frame run exits with 1, and the
  // stream run prints the JSON above.
  std::string ffprobe =
      tool(std::string("case \"$*\" in *-show_frames*) exit 1;; esac\ncat <<'EOF'\n") + coverFirstHdr + "\nEOF");
  auto r = Probe(runner, base::Context(), ffprobe, "/media/film.mkv", false);
  ASSERT_TRUE(r) << r.error().Message();
  // A complete probe gives 3. The lower number keeps the result usable while marking it for
  // another try.
  EXPECT_EQ(r->ProbeVersion, 1);
  EXPECT_FALSE(r->Streams[1].HDR10Plus);
  // The cover is remembered by its index, but codec and size come from the film in stream 1.
  EXPECT_EQ(r->AttachedPicIndex, 0);
  EXPECT_EQ(r->VideoCodec, "hevc");
  EXPECT_EQ(r->Width, 3840);
  EXPECT_EQ(r->AudioCodec, "eac3");
  EXPECT_EQ(r->DurationMs, 10500);
  // The film's stream is the second video stream: ordinal 1.
  // Every run reads the file as a media container alone.
  EXPECT_THAT(calls(), HasSubstr("-show_format -show_streams -show_chapters -format_whitelist "
                                 "matroska,mov,avi,mpegts,mpeg,flv,asf,ogg,rm,wav,mp3,flac -protocol_whitelist file "
                                 "/media/film.mkv\n"));
  // In ffprobe's interval syntax, %+#120 ends the reading after 120 packets, so the pass does not
  // go through the whole film.
  EXPECT_THAT(calls(),
              HasSubstr("-select_streams v:1 -read_intervals %+#120 -show_entries frame=side_data_list "
                        "-show_frames -format_whitelist matroska,mov,avi,mpegts,mpeg,flv,asf,ogg,rm,wav,mp3,flac "
                        "-protocol_whitelist file /media/film.mkv\n"));
  // The caller gets a result and no error, so the reason for the failed pass has to be found in
  // the log, exactly once.
  auto debug = cap.first->starting("Frame probe of '/media/film.mkv' failed — stamped one version older for a retry: ");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0].message, HasSubstr("ffprobe frame /media/film.mkv: exit status 1"));
}

TEST_F(FakeProbe, KeyFrameProbeFindsHdr10Plus) {
  // The key-frame run is answered with HDR10+ side data and exits before the stream JSON, which
  // only the other run reaches.
  std::string ffprobe = tool(
      std::string("case \"$*\" in *-show_frames*) cat <<'EOF'\n") +
      R"j({"frames": [{"side_data_list": [{"side_data_type": "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)", "application version": 1}]}]})j" +
      "\nEOF\nexit 0;; esac\ncat <<'EOF'\n" + coverFirstHdr + "\nEOF");
  auto r = Probe(runner, base::Context(), ffprobe, "/media/film.mkv", false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ProbeVersion, 3);
  EXPECT_TRUE(r->Streams[1].HDR10Plus);
  // Dynamic HDR10+ data does not count as static HDR metadata; the two flags are set
  // independently.
  EXPECT_FALSE(r->Streams[1].HDRMetadata);
}

TEST_F(FakeProbe, FailuresNameTheToolAndFile) {
  // This is valid JSON of the wrong shape, while the next case is no JSON at all. Both are
  // reported as parse errors with the tool and the file in front.
  auto r = Probe(runner, base::Context(), tool("echo '{\"streams\": 5}'"), "/m/a.mkv", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("ffprobe /m/a.mkv: parse: json: cannot read number into streams"));

  r = Probe(runner, base::Context(), tool("echo not json"), "/m/a.mkv", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("ffprobe /m/a.mkv: parse: json: "));

  r = Probe(runner, base::Context(), tool("exit 1"), "/m/a.mkv", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ffprobe /m/a.mkv: exit status 1");

  auto c = ProbeChapters(runner, base::Context(), tool("exit 2"), "/m/a.mkv", false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "ffprobe chapters /m/a.mkv: exit status 2");

  // A program that cannot be started is reported with "exec: ", which sets it apart from one that
  // ran and returned a bad status.
  r = Probe(runner, base::Context(), dir.file("missing-ffprobe"), "/m/a.mkv", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("ffprobe /m/a.mkv: exec: "));
}

TEST_F(FakeProbe, HangingProbeEndsWithItsContext) {
  // exec replaces the shell with sleep, so the kill hits the process that is waiting and leaves no
  // sleeping child behind.
  std::string ffprobe = tool("exec sleep 300");
  auto r = Probe(runner, base::Context().WithTimeout(300ms), ffprobe, "/m/a.mkv", false);
  ASSERT_FALSE(r);
  // The error can be recognised as a passed deadline, while its text tells how the process ended.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "ffprobe /m/a.mkv: signal: killed");
}

TEST(ParseProbe, EdgeCases) {
  auto r = parseProbe(R"({
    "format": {"format_name": "mov,mp4,m4a", "duration": "0.0415", "bit_rate": "12x"},
    "streams": [
      {"index": 0, "codec_type": "video", "codec_name": "hevc", "codec_tag_string": "[0][0][0][0]",
       "bits_per_raw_sample": "10", "avg_frame_rate": "30000/1001",
       "side_data_list": [
         {"side_data_type": "DOVI configuration record", "dv_profile": 8, "dv_level": 6,
          "dv_bl_signal_compatibility_id": 1, "rpu_present_flag": 1, "el_present_flag": 0, "bl_present_flag": 1},
         {"side_data_type": "Content light level metadata", "max_content": 1000}]},
      {"index": 1, "codec_type": "audio", "codec_name": "aac", "sample_rate": "x",
       "tags": {"BPS-eng": "128000", "BPS": "5", "LANGUAGE": "fre", "TITLE": "Commentary"}},
      {"index": 2, "codec_type": "audio", "codec_name": "ac3", "bit_rate": "0", "tags": {"BPS": "64000"}},
      {"index": 3, "codec_type": "audio", "codec_name": "dts", "tags": {"title": "a", "Title": "b", "BPS-eng": "no"}},
      {"index": 4, "codec_type": "attachment", "codec_name": "ttf"},
      {"index": 5, "codec_type": "subtitle", "codec_name": null, "disposition": {"hearing_impaired": 1, "default": 2}}
    ],
    "chapters": [
      {"id": 7, "start_time": "0.0004", "end_time": "0.0416", "tags": {"title": " A "}},
      {"id": 8, "start_time": "1", "end_time": "1"},
      {"id": 9, "start_time": "-1", "end_time": "2"},
      {"id": 10, "start_time": "x", "end_time": "2"},
      {"id": 11, "start_time": "0.0415", "end_time": "5"}
    ]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Container, "mov");
  // The duration 0.0415 s is 41.5 ms and is cut to 41, whereas the same time as a chapter start is
  // rounded to 42.
  EXPECT_EQ(r->DurationMs, 41);  // truncated
  // The text "12x" is not a number and counts as 0; it does not fail the reading.
  EXPECT_EQ(r->Bitrate, 0);
  // Six streams go in and the attachment is left out, so the subtitle with index 5 ends up at
  // Streams[4].
  ASSERT_EQ(r->Streams.size(), 5u);
  const auto& v = r->Streams[0];
  EXPECT_EQ(v.CodecTag, "");
  // No pixel format is given here, so the depth comes from bits_per_raw_sample.
  EXPECT_EQ(v.BitDepth, 10);
  EXPECT_NEAR(v.FrameRate, 29.97, 0.01);
  EXPECT_EQ(v.DVProfile, 8);
  EXPECT_EQ(v.DVLevel, 6);
  EXPECT_EQ(v.DVBLCompatID, 1);
  EXPECT_TRUE(v.DVRPU);
  EXPECT_FALSE(v.DVEL);
  EXPECT_TRUE(v.DVBL);
  // The content light level in the stream's own side data is enough to set this; parsing involves
  // no key-frame run.
  EXPECT_TRUE(v.HDRMetadata);
  // BPS-eng is preferred to BPS, even though BPS comes later in the tags. For stream 2 a bit_rate
  // of "0" counts as absent and BPS supplies 64000; for stream 3 the unreadable "no" leaves 0.
  EXPECT_EQ(r->Streams[1].Bitrate, 128000);
  // Tag names match in any letter case, and the three-letter code fre is shortened to fr.
  EXPECT_EQ(r->Streams[1].Language, "fr");
  EXPECT_EQ(r->Streams[1].Title, "Commentary");
  EXPECT_EQ(r->Streams[1].SampleRate, 0);
  EXPECT_EQ(r->Streams[2].Bitrate, 64000);
  EXPECT_EQ(r->Streams[3].Bitrate, 0);
  EXPECT_EQ(r->Streams[3].Title, "b");  // of two matching keys the last wins
  EXPECT_EQ(r->Streams[4].Index, 5);
  EXPECT_TRUE(r->Streams[4].HearingImpaired);
  EXPECT_FALSE(r->Streams[4].Default);  // only 1 counts
  EXPECT_EQ(r->AudioCodec, "aac");
  // Chapter 8 has no length, 9 starts below zero and 10 has an unreadable start, so all three are
  // dropped. The two that remain are numbered afresh from 0, not by their ids. Times are rounded:
  // 0.0004 s gives 0, and both 0.0416 s and 0.0415 s give 42.
  expectChapters(r->Chapters, {{0, 0, 42, "A"}, {1, 42, 5000, ""}});

  auto noDuration = parseProbe(R"({"format": {"format_name": "avi"}})");
  ASSERT_TRUE(noDuration);
  EXPECT_EQ(noDuration->DurationMs, 0);
  // With no cover the index is -1, since 0 is a valid stream index.
  EXPECT_EQ(noDuration->AttachedPicIndex, -1);

  // Every key that matches a name in any letter case is read; the last one wins.
  auto exact =
      parseProbe(R"({"streams": [{"codec_type": "audio", "Codec_Name": "x", "codec_name": "y", "CODEC_NAME": "z"}]})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Streams[0].Codec, "z");
}

TEST(ParseProbe, WrongTypesFailTheWholeReading) {
  // A value of the wrong JSON type fails the whole reading, even where its meaning would be plain,
  // such as "1" for an index. This differs from a string that holds unreadable text, like "12x"
  // above, which only loses that one value. The empty input fails as well.
  for (const char* bad :
       {R"({"streams": [{"index": "1"}]})", R"({"streams": [{"codec_name": 5}]})", R"({"format": {"duration": 1.5}})",
        R"({"streams": [{"channels": 2.5}]})", R"({"chapters": {}})", R"([1])",
        R"({"streams": [{"disposition": {"default": true}}]})", ""}) {
    EXPECT_FALSE(parseProbe(bad)) << bad;
  }
  EXPECT_FALSE(parseFrameSideData(R"({"frames": [{"side_data_list": [{"side_data_type": 1}]}]})"));
  EXPECT_FALSE(parseChapters(R"({"chapters": [{"start_time": 1}]})"));
}

TEST(ProbeHelpers, SmallReaders) {
  // The depth is read from the digits before le or be, so yuv420p9le gives 9. The p010 family also
  // works without that ending, but yuv420p10 does not and falls back to 8, as do nv12 and rgb48le.
  // An empty name gives 0.
  struct DepthCase {
    const char* fmt;
    int want;
  } depths[] = {{"", 0},           {"yuv420p", 8},   {"yuv420p10le", 10}, {"yuv444p12be", 12}, {"p010", 10},
                {"p010be", 10},    {"p012le", 12},   {"p016le", 16},      {"gray16be", 16},    {"rgb48le", 8},
                {"yuv420p9le", 9}, {"yuv420p10", 8}, {"nv12", 8}};
  for (auto& c : depths) EXPECT_EQ(bitDepthOf(c.fmt), c.want) << c.fmt;

  // A plain number is taken as it stands. A zero denominator or an unreadable part gives 0, so the
  // result is never infinite or NaN in these cases.
  struct RateCase {
    const char* text;
    double want;
  } rates[] = {{"30/1", 30}, {"0/0", 0}, {"24000/1001", 24000.0 / 1001}, {"25", 25}, {"x/1", 0}, {"", 0}, {"1/x", 0}};
  for (auto& c : rates) EXPECT_DOUBLE_EQ(parseRate(c.text), c.want) << c.text;

  // A tag is kept, with its letter case, only if it is four letters or digits: hv1 is too short,
  // hv-1 contains a hyphen, and the bracketed zeros are a placeholder.
  EXPECT_EQ(sampleEntryTag("hvc1"), "hvc1");
  EXPECT_EQ(sampleEntryTag("DVH1"), "DVH1");
  EXPECT_EQ(sampleEntryTag("[0][0][0][0]"), "");
  EXPECT_EQ(sampleEntryTag("hv1"), "");
  EXPECT_EQ(sampleEntryTag("hv-1"), "");

  // Fills just the four fields that these checks vary and leaves the rest at their defaults.
  auto video = [](std::string codec, std::string transfer, int depth, int dv) {
    mediafacts::ProbedStream s;
    s.Codec = std::move(codec);
    s.ColorTransfer = std::move(transfer);
    s.BitDepth = depth;
    s.DVProfile = dv;
    return s;
  };
  // The HDR transfers smpte2084 and arib-std-b67 ask for the key-frame pass, the latter here even
  // at 8 bits. A named bt709 rules it out in spite of 10 bits. With no transfer named the depth
  // decides: 10 bits ask for it and 8 do not.
  EXPECT_TRUE(wantsFrameProbe(video("hevc", "smpte2084", 10, 0)));
  EXPECT_TRUE(wantsFrameProbe(video("av1", "arib-std-b67", 8, 0)));
  EXPECT_FALSE(wantsFrameProbe(video("hevc", "bt709", 10, 0)));
  EXPECT_TRUE(wantsFrameProbe(video("hevc", "", 10, 0)));
  EXPECT_FALSE(wantsFrameProbe(video("hevc", "", 8, 0)));
  // A DVProfile of 5 outweighs both the bt709 transfer and the depth of 8, whereas h264 is turned
  // down even with an HDR transfer and 10 bits.
  EXPECT_TRUE(wantsFrameProbe(video("vp9", "bt709", 8, 5)));
  EXPECT_FALSE(wantsFrameProbe(video("h264", "smpte2084", 10, 0)));
}

}  // namespace
