/*
 * Checks audio fingerprinting on three levels: the readers that turn tool output into 32-bit
 * points, the argument checks made before a process starts, and whole runs through a process
 * runner. Some runs use shell scripts in a temporary directory, which record the exact arguments
 * they get; others use the installed ffmpeg and fpcalc and check that a plausible number of points
 * comes out. The runner logs into a captured log, so a test can tell from its lines whether a
 * process was started.
 */
#include "analyze/fingerprint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "capture_log.h"
#include "input_limits_text.h"
#include "media_fixtures.h"

using namespace orvo;
using namespace orvo::analyze;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

struct FingerprintTest : ::testing::Test {
  toolrun::Spawner spawner;
  std::pair<std::shared_ptr<orvo::testing::CaptureLog>, base::Logger> cap = orvo::testing::CaptureLogger();
  // Takes its logger from cap, so it must stay declared after cap and spawner: members are
  // initialised in declaration order.
  toolrun::Runner runner{spawner, cap.second};
  orvo::testing::TempDir dir;

  // Writes an executable shell script and returns its path, to be passed where a tool path is
  // expected. The stream is a temporary, so the file is flushed and closed before its permissions
  // change and before it is run.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A file that cannot be read gives an empty string, so a script that did not run shows up as a
  // failed comparison.
  std::string read(const std::string& name) {
    auto b = base::ReadFile(dir.file(name));
    return b ? *b : "";
  }
};

TEST(FingerprintOutput, RawPoints) {
  // A raw point takes four bytes, so 10 bytes leave two over and the whole output is refused.
  EXPECT_EQ(decodeRawPoints(std::string(10, 'x'), "in.mkv").error().Message(),
            "chromaprint in.mkv: malformed output (10 bytes)");
  EXPECT_FALSE(decodeRawPoints("", "in.mkv"));
  // The explicit length of 8 keeps the zero bytes, at which a plain C string would end. The bytes
  // 01 00 00 00 give 1 only in little-endian order.
  auto two = decodeRawPoints(std::string("\x01\x00\x00\x00\xFF\xFF\xFF\xFF", 8), "in.mkv");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<uint32_t>{1, 4294967295u}));
}

TEST(FingerprintOutput, FpcalcPoints) {
  // The DURATION line is passed over, blanks around a point and the trailing comma add nothing,
  // and -1 is taken as its 32-bit pattern, 4294967295.
  auto p = parseFpcalcPoints("DURATION=21\nFINGERPRINT= 1, -1 ,2 ,\n", "in.mkv");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<uint32_t>{1, 4294967295u, 2}));
  EXPECT_EQ(parseFpcalcPoints("FINGERPRINT=", "in.mkv").error().Message(), "fpcalc in.mkv: empty fingerprint");
  EXPECT_EQ(parseFpcalcPoints("", "in.mkv").error().Message(), "fpcalc in.mkv: empty fingerprint");
  EXPECT_EQ(parseFpcalcPoints("1,a\"b", "in.mkv").error().Message(), "fpcalc in.mkv: malformed point \"a\\\"b\"");
  // 4294967296 is 2^32; it must be refused, not wrapped round to 0.
  EXPECT_FALSE(parseFpcalcPoints("4294967296", "in.mkv")) << "beyond 32 bits";
}

TEST(FingerprintOutput, ChromaprintMuxerInTheList) {
  EXPECT_TRUE(listsChromaprintMuxer(" D. = Demuxing\n ---\n  E chromaprint     Chromaprint\n"));
  // The name has to match as a whole word, and the line needs the E flag: a D entry can only read
  // the format, not write it.
  EXPECT_FALSE(listsChromaprintMuxer("  E chromaprintx   Other\n"));
  EXPECT_FALSE(listsChromaprintMuxer(" D  chromaprint     Chromaprint\n"));
}

TEST_F(FingerprintTest, RefusedBeforeAnyProcess) {
  // The track is -1 here, the next call has a valid track but a length of 0, and the third has
  // both but no backend.
  auto none =
      Fingerprint(runner, base::Context(), "ffmpeg", FPBackend::FfmpegChromaprint, "", "in.mkv", -1, 0, 1000, false);
  EXPECT_EQ(none.error().Message(), "file has no audio track");
  auto empty =
      Fingerprint(runner, base::Context(), "ffmpeg", FPBackend::FfmpegChromaprint, "", "in.mkv", 0, 0, 0, false);
  EXPECT_EQ(empty.error().Message(), "empty fingerprint window");
  auto off = Fingerprint(runner, base::Context(), "ffmpeg", FPBackend::None, "", "in.mkv", 0, 0, 1000, false);
  EXPECT_EQ(off.error().Message(), "audio fingerprinting unavailable (ffmpeg built without chromaprint, no fpcalc)");
  EXPECT_TRUE(cap.first->starting("Jobs: running").empty());
}

TEST_F(FingerprintTest, WindowArgumentsAndFpcalcsShortInputExit) {
  // A stand-in ffmpeg records its arguments; a stand-in fpcalc prints points and ends with the
  // status fpcalc gives when its input ends early.
  std::string ffmpeg = script("ffmpeg", "echo \"$@\" > \"$(dirname \"$0\")/ffmpeg.args\"\nhead -c 4096 /dev/zero\n");
  // Reading the input to its end first keeps ffmpeg from writing into a closed pipe. The arguments
  // land beside the script, where read() finds them.
  std::string fpcalc = script("fpcalc",
                              "echo \"$@\" > \"$(dirname \"$0\")/fpcalc.args\"\ncat > /dev/null\n"
                              "echo FINGERPRINT=5,6\nexit 3\n");
  // Times go in as milliseconds: 600000 becomes -ss 600.000 and 90000 becomes -t 90.000, while
  // fpcalc gets -length 91, one second more than the window. Track 1 becomes 0:a:1, counted among
  // the audio streams.
  auto p = Fingerprint(runner, base::Context(), ffmpeg, FPBackend::Fpcalc, fpcalc, "in.mkv", 1, 600000, 90000, false);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (std::vector<uint32_t>{5, 6}));
  EXPECT_THAT(read("ffmpeg.args"),
              HasSubstr("-ss 600.000 " + orvo::testing::InputLimitsText(toolrun::InputKind::Media) +
                        " -i in.mkv -t 90.000 -map 0:a:1 -vn -sn -dn -ac 1 -ar 11025 -f s16le -"));
  EXPECT_EQ(read("fpcalc.args"), "-format s16le -rate 11025 -channels 1 -length 91 -raw -plain pipe:0\n");

  // Without points the same status is a failure that quotes both tools.
  std::string silent = script("fpcalc-silent", "cat > /dev/null\necho 'no input' >&2\nexit 3\n");
  auto failed = Fingerprint(runner, base::Context(), ffmpeg, FPBackend::Fpcalc, silent, "in.mkv", 0, 0, 20000, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fpcalc in.mkv: exit status 3 (no input)");
}

TEST_F(FingerprintTest, BothBackendsFingerprintARealWindow) {
  std::string input = dir.file("tune.mka");
  ASSERT_EQ(testmedia::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "aevalsrc=sin(2*PI*t*(300+200*sin(0.7*t))):s=22050:d=12", "-c:a", "aac", input}),
            0);
  DetectedBackend found = DetectFingerprintBackend(runner, base::Context(), "ffmpeg");
  ASSERT_NE(found.backend, FPBackend::None) << "this host has neither chromaprint nor fpcalc";
  std::vector<std::vector<uint32_t>> results;
  for (auto [backend, fpcalc] : {std::pair{FPBackend::FfmpegChromaprint, std::string()},
                                 std::pair{FPBackend::Fpcalc, toolrun::LookPath("fpcalc").value_or("")}}) {
    if (backend == FPBackend::Fpcalc && fpcalc.empty()) continue;
    // A backend this host lacks is passed over without failing; the check after the loop makes
    // sure that at least one of them ran.
    if (backend == FPBackend::FfmpegChromaprint && found.backend != backend) continue;
    auto p = Fingerprint(runner, base::Context(), "ffmpeg", backend, fpcalc, input, 0, 1000, 10000, true);
    ASSERT_TRUE(p) << BackendName(backend) << ": " << p.error().Message();
    // About 8 points a second, less the start-up delay of the analysis.
    EXPECT_GT(p->size(), 40u) << BackendName(backend);
    // Ten seconds at about 8 points each give about 80, so the bounds of 40 and 90 leave room for
    // the delay and for rounding.
    EXPECT_LT(p->size(), 90u) << BackendName(backend);
    results.push_back(*p);
  }
  EXPECT_FALSE(results.empty());
}

TEST_F(FingerprintTest, DetectionWithoutTheMuxerFallsBackToFpcalcOrNone) {
  // The script ignores its arguments and lists only mp4, so chromaprint is absent whatever the
  // detection asks for.
  std::string ffmpeg = script("ffmpeg-plain", "echo ' E mp4   MP4'\n");
  DetectedBackend found = DetectFingerprintBackend(runner, base::Context(), ffmpeg);
  if (toolrun::LookPath("fpcalc")) {
    EXPECT_EQ(found.backend, FPBackend::Fpcalc);
    EXPECT_EQ(found.fpcalc, *toolrun::LookPath("fpcalc"));
  } else {
    EXPECT_EQ(found.backend, FPBackend::None);
  }
  EXPECT_EQ(BackendName(static_cast<FPBackend>(7)), "none");
}

}  // namespace
