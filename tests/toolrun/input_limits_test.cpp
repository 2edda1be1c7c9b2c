// What the real ffprobe makes of an input limited to one kind of file, handed over as a descriptor:
// every real container and text subtitle format the server plays still reads; playlists,
// concatenation lists, subtitles or pictures saved as films, and a playlist saved as a subtitle are
// refused by name before anything they name is opened (a FIFO named in a playlist would hold the
// run).
#include "toolrun/input_limits.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/library_file.h"
#include "media_fixtures.h"
#include "temp_dir.h"
#include "toolrun/runner.h"

using namespace orvo;
using namespace orvo::toolrun;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder and a Runner without a logger. Members are built in the
// order they are declared, so spawner has to stay above runner, whose initializer uses it.
struct InputLimitsTest : ::testing::Test {
  orvo::testing::TempDir dir;
  Spawner spawner;
  Runner runner{spawner, std::nullopt};
  const base::KeptFiles none{""};

  // A file written from text.
  std::string text(const std::string& name, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  }
  // One second of lavfi sources encoded as args say into name.
  std::string encoded(const std::string& name, std::vector<std::string> args) {
    // The two inputs give five 64x48 video frames and one second of tone. The output name comes
    // last, and ffmpeg picks the container from its extension. -nostdin keeps ffmpeg from reading
    // the test's own input.
    std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-v", "error",   "-y", "-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5",
        "-f",     "lavfi",    "-i", "sine=d=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.file(name));
    // This function returns a value, so a fatal ASSERT would not compile here. A failed encoding
    // is recorded and the path is returned all the same, so the case that uses it then fails too.
    EXPECT_EQ(orvo::testmedia::RunCommand(argv), 0) << name;
    return dir.file(name);
  }
  // ffprobe over the file's descriptor, limited to kind: the format it refused ("" when it read
  // the file), or "(failed)" when it failed otherwise.
  std::string refusal(const std::string& path, InputKind kind) {
    // file stays in scope until Run has returned, because ffprobe reads through the descriptor it
    // stands for.
    auto file = base::LibraryFile::Open(path, base::FileRule::Media(none, {}));
    EXPECT_TRUE(file) << file.error().Message();
    if (!file) return "(not opened)";
    // At level "error" ffprobe still prints the line that RefusedFormat looks for; a quieter level
    // would turn each refusal into "(failed)".
    std::vector<std::string> args{"-v", "error", "-show_format", "-show_streams"};
    for (const std::string& a : InputLimits(kind)) args.push_back(a);
    args.push_back(file->ToolPath());
    // The two minutes turn a hang, such as ffprobe waiting on a FIFO, into a failed run instead of
    // a stuck test.
    ToolOutput out = runner.Run(
        ToolContext(base::Context().WithTimeout(std::chrono::minutes(2)), std::nullopt).WithInput(file->Input()), false,
        "ffprobe", args);
    if (!out.err) return "";
    // An error alone does not prove a refusal, so the text decides. The "(failed) " prefix matches
    // no value expected in the table, so other failures cannot pass for a refusal.
    std::string refused = RefusedFormat(out.errors);
    return refused.empty() ? "(failed) " + out.errors : refused;
  }
};

// One film serves three purposes: it is read as media, named inside the playlists and the
// concatenation list, and refused when taken as a subtitle.
TEST_F(InputLimitsTest, RealFormatsReadOthersAreRefusedByName) {
  const std::string film = encoded("film.mkv", {"-c:v", "mpeg4", "-c:a", "aac"});
  const std::string fifo = dir.file("fifo");
  // Nothing ever writes to this FIFO, so opening it for reading would block. Only a refusal made
  // before the playlist's entries are opened lets that case finish in time.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The files are made while the table is initialized, so each row needs a file name of its own.
  // Many names disagree with the content on purpose: "playlist.mkv" holds HLS text and must be
  // refused as "hls". An empty refused means that ffprobe reads the file.
  struct Case {
    std::string name;
    std::string path;
    InputKind kind;
    std::string refused;
  } cases[] = {
      {"Matroska", film, InputKind::Media, ""},
      {"WebM", encoded("film.webm", {"-c:v", "libvpx", "-c:a", "libopus"}), InputKind::Media, ""},
      {"MP4", encoded("film.mp4", {"-c:v", "mpeg4", "-c:a", "aac"}), InputKind::Media, ""},
      {"MOV", encoded("film.mov", {"-c:v", "mpeg4", "-c:a", "aac"}), InputKind::Media, ""},
      {"AVI", encoded("film.avi", {"-c:v", "mpeg4", "-c:a", "mp3"}), InputKind::Media, ""},
      {"MPEG-TS", encoded("film.ts", {"-c:v", "mpeg2video", "-c:a", "mp2"}), InputKind::Media, ""},
      {"an HLS playlist naming a film",
       text("playlist.mkv", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + film + "\n#EXT-X-ENDLIST\n"),
       InputKind::Media, "hls"},
      {"an HLS playlist naming a FIFO",
       text("fifo.mkv", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + fifo + "\n#EXT-X-ENDLIST\n"),
       InputKind::Media, "hls"},
      {"a concatenation list", text("concat.mkv", "ffconcat version 1.0\nfile " + film + "\n"), InputKind::Media,
       "concat"},
      {"WebVTT saved as a film", text("captions.mkv", "WEBVTT\n\n00:00.000 --> 00:01.000\nHi\n"), InputKind::Media,
       "webvtt"},
      {"SubRip", text("a.srt", "1\n00:00:00,500 --> 00:00:01,000\nHi\n\n"), InputKind::Subtitle, ""},
      {"ASS",
       text("a.ass",
            "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: "
            "Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: "
            "0,0:00:00.50,0:00:01.00,Default,Hi\n"),
       InputKind::Subtitle, ""},
      {"WebVTT", text("a.vtt", "WEBVTT\n\n00:00.500 --> 00:01.000\nHi\n"), InputKind::Subtitle, ""},
      {"MicroDVD", text("a.sub", "{1}{1}25.000\n{12}{25}Hi\n{30}{40}There\n"), InputKind::Subtitle, ""},
      {"SAMI",
       text("a.smi",
            "<SAMI><BODY><SYNC Start=500><P Class=ENCC>Hi</P></SYNC><SYNC Start=1000><P "
            "Class=ENCC>&nbsp;</P></SYNC></BODY></SAMI>\n"),
       InputKind::Subtitle, ""},
      {"SubViewer",
       text("subviewer.sub",
            "[INFORMATION]\n[TITLE]Film\n[END INFORMATION]\n[SUBTITLE]\n00:00:00.50,00:00:01.00\nHi\n\n"),
       InputKind::Subtitle, ""},
      {"TMPlayer", text("tmplayer.sub", "00:00:01:Hi\n00:00:02:\n"), InputKind::Subtitle, ""},
      {"a VobSub index saved as a subtitle, naming its picture file",
       text("vobsub.sub",
            "# VobSub index file, v7 (do not modify this line!)\nsize: 720x480\nid: en, index: 0\n"
            "timestamp: 00:00:00:500, filepos: 000000000\n"),
       InputKind::Subtitle, "vobsub"},
      {"an HLS playlist saved as a subtitle",
       text("playlist.srt", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + film + "\n#EXT-X-ENDLIST\n"),
       InputKind::Subtitle, "hls"},
      {"a film saved as a subtitle", film, InputKind::Subtitle, "matroska,webm"},
  };
  // The check is not fatal, so one failing format does not hide the rest, and the trace says which
  // row failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.path, c.kind), c.refused);
  }
}

// The name must come from the bracketed prefix on the very line that reports the whitelist. In the
// second row the first line is skipped and "matroska,webm" is returned whole, comma included. In
// the fifth row "[concat @ 0x2]" stands on the line before, so the result is empty.
TEST(RefusedFormat, NamesTheRefusedDemuxer) {
  struct Case {
    std::string output, want;
  } cases[] = {
      {"[hls @ 0x55d0c2a1b240] Format not on whitelist 'matroska,mov'\n/proc/self/fd/7: Invalid argument\n", "hls"},
      {"something first\n[matroska,webm @ 0x1] Format not on whitelist 'srt'\n", "matroska,webm"},
      {"/proc/self/fd/7: Invalid data found when processing input\n", ""},
      {"Format not on whitelist 'srt'\n", ""},
      {"[concat @ 0x2] Opening\nFormat not on whitelist 'srt'\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusedFormat(c.output), c.want) << c.output;
}

// A line counts only when it starts with the given input and goes on with the invalid data
// message. A leading "x", another descriptor number or a different message ("Invalid argument")
// makes it false, while a missing final newline does not matter.
TEST(NoReaderTook, OnlyTheGivenInputsOwnLineCounts) {
  const std::string given = "subfile,,start,0,end,18,,:/proc/self/fd/7";
  struct Case {
    std::string output;
    bool want;
  } cases[] = {
      {given + ": Invalid data found when processing input\n", true},
      {"first\n" + given + ": Invalid data found when processing input", true},
      {"[hls @ 0x55d0c2a1b240] Format not on whitelist 'srt'\n" + given + ": Invalid argument\n", false},
      {"/proc/self/fd/8: Invalid data found when processing input\n", false},
      {"Error while decoding stream #0:0: Invalid data found when processing input\n", false},
      {"x" + given + ": Invalid data found when processing input\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NoReaderTook(c.output, given), c.want) << c.output;
  // With an empty input name the line would start with ": Invalid data", which a plain prefix
  // match would accept, so an empty name has to be rejected separately.
  EXPECT_FALSE(NoReaderTook(": Invalid data found when processing input\n", ""));
}

}  // namespace
