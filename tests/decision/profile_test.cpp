// Client profiles: the registry on temporary folders, inline profiles and the profile questions.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "builtin_profiles.h"
#include "decision/profile_json.h"
#include "decision/registry.h"
#include "temp_dir.h"

namespace orvo::decision {
namespace {

// SetUp makes the profiles folder inside a temporary one, and gtest builds a new fixture for each
// test, so files written by one test are not seen by the next. The folder is read when load() is
// called, so a test must write its files first.
class ProfileFolder : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir / "profiles"); }
  // The name is relative to dir, so user files need the "profiles/" prefix. ASSERT_TRUE returns
  // from this helper alone: a failed write marks the test as failed, but the test body goes on.
  void write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir / name, text, 0644));
  }
  base::Result<Registry> load() { return LoadRegistry((dir / "profiles").string()); }

  orvo::testing::TempDir dir;
};

// A folder that does not exist is no error: "missing" is not created under dir, and the load still
// succeeds with the built-in profiles.
TEST_F(ProfileFolder, MissingFolderLoadsTheThreeBuiltInProfiles) {
  auto reg = LoadRegistry((dir / "missing").string());
  ASSERT_TRUE(reg) << reg.error().Message();
  // Fatal, because the lines below dereference what Get returns for these ids.
  for (std::string id : {"generic", "web-chrome", "web-safari"}) ASSERT_NE(reg->Get(id), nullptr) << id;
  EXPECT_EQ(reg->Generic()->Name, "Generic (everything Direct Plays)");
  EXPECT_EQ(reg->Get("web-chrome")->Name, "Web (Chromium)");
  EXPECT_EQ(reg->Get("web-safari")->Name, "Web (Safari / WebKit)");
  EXPECT_EQ(reg->Get("Generic"), nullptr);  // ids are exact
  EXPECT_EQ(reg->Get("android"), nullptr);

  const Profile& chrome = *reg->Get("web-chrome");
  // Fatal size check, since the next line indexes the second entry.
  ASSERT_EQ(chrome.DirectPlay.size(), 2u);
  EXPECT_EQ(chrome.DirectPlay[1].Containers, std::vector<std::string>{"matroska"});
  ASSERT_EQ(chrome.CodecLimits.size(), 2u);
  EXPECT_EQ(chrome.CodecLimits[0].MaxLevel, 51);
  // WithinAudioLimits applies this cap further down: 6 aac channels pass and 8 do not.
  EXPECT_EQ(chrome.CodecLimits[1].MaxChannels, 6);
  EXPECT_TRUE(chrome.Subtitles.Image.empty());
  EXPECT_EQ(chrome.TranscodeTargets.MaxAudioChannels, 2);
  EXPECT_EQ(reg->Generic()->TranscodeTargets.MaxLevel, 0);
  EXPECT_EQ(reg->Get("web-safari")->CodecLimits[1].Tags, (std::vector<std::string>{"hvc1", "dvh1"}));
}

// A file whose id is already taken replaces the earlier profile: a.json takes over the built-in
// generic, and c-tv.json takes over b-tv.json. Files that are not profiles must leave the load
// successful.
TEST_F(ProfileFolder, UserFilesReplaceBuiltInsAndEarlierFiles) {
  std::filesystem::create_directories(dir / "profiles" / "sub.d");
  // Keys match whatever their letter case, as DirectPlay here and ID, NAME and CODEC below show.
  // Values are stored as written, so "MP4" stays in capitals.
  write("profiles/a.json", R"({"id": "generic", "name": "Mine", "DirectPlay": [{"Containers": ["MP4"]}]})");
  write("profiles/b-tv.json", R"({"id": "tv", "name": "first"})");
  write("profiles/c-tv.json", R"({"ID": "tv", "NAME": "last", "codecLimits": [{"CODEC": "h264", "MaxLevel": 41}]})");
  // A missing or empty id means the file is skipped, while an id of the wrong type, such as 7,
  // fails the load in the next test.
  write("profiles/no-id.json", R"({"name": "not a profile", "directPlay": []})");
  write("profiles/empty-id.json", R"({"id": "", "name": "not a profile"})");
  // Its text would fail the parse, so a successful load shows that files without the .json
  // extension are not parsed.
  write("profiles/notes.txt", "not json at all");
  write("profiles/sub.d/deep.json", "not json either");  // subfolders are not searched
  auto reg = load();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Generic()->Name, "Mine");
  ASSERT_EQ(reg->Generic()->DirectPlay.size(), 1u);
  EXPECT_EQ(reg->Generic()->DirectPlay[0].Containers, std::vector<std::string>{"MP4"});
  EXPECT_TRUE(reg->Generic()->CodecLimits.empty());  // replaced whole, not merged
  EXPECT_EQ(reg->Get("tv")->Name, "last");
  ASSERT_EQ(reg->Get("tv")->CodecLimits.size(), 1u);
  EXPECT_EQ(reg->Get("tv")->CodecLimits[0].Codec, "h264");
  EXPECT_EQ(reg->Get("tv")->CodecLimits[0].MaxLevel, 41);
  EXPECT_NE(reg->Get("web-chrome"), nullptr);
  // Shows that empty-id.json was not registered under its empty id.
  EXPECT_EQ(reg->Get(""), nullptr);
}

// One bad file fails the whole load, so not even the built-in profiles are returned. The message
// is "user profile ", the file's path, ": " and then the parser's text, which for a bad value
// begins with the key's path, such as codecLimits[0].maxLevel.
TEST_F(ProfileFolder, BrokenUserFileFailsTheLoadNamingItsPath) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"({"id": "tv", "codecLimits": [{"codec": "h264", "maxLevel": 5.1}]})",
       "codecLimits[0].maxLevel: want an integer, got 5.1"},
      {R"({"id": "tv", "hlsAudioCopy": "aac"})", "hlsAudioCopy: want a list of text, got text"},
      {R"({"id": 7})", "id: want text, got 7"},
      {R"({"id": "tv",)", "invalid JSON at byte "},
      {R"(["generic"])", "want an object, got a list"},
  };
  for (const Case& c : cases) {
    // Each round overwrites the same file, so the load sees one bad file at a time.
    write("profiles/tv.json", c.text);
    auto reg = load();
    ASSERT_FALSE(reg) << c.text;
    EXPECT_TRUE(
        reg.error().Message().starts_with("user profile " + (dir / "profiles" / "tv.json").string() + ": " + c.error))
        << reg.error().Message();
  }
}

// A subfolder is passed over when it is called sub.d, but the name odd.json gets it picked up as a
// profile file, and reading it fails. The "user profile" prefix belongs to errors in a file's
// content, so it must be absent here.
TEST_F(ProfileFolder, FolderNamedLikeAProfileFailsAsAReadError) {
  std::filesystem::create_directories(dir / "profiles" / "odd.json");
  auto reg = load();
  ASSERT_FALSE(reg);
  EXPECT_NE(reg.error().Message().find("odd.json"), std::string::npos) << reg.error().Message();
  EXPECT_FALSE(reg.error().Message().starts_with("user profile")) << reg.error().Message();
}

// Inline profiles are held to stricter rules than files in the folder: a missing id is an error
// instead of a skip, and directPlay must be there, with null counting as absent. Errors in a
// single field come without the "inline profile: " prefix.
TEST(ParseInline, NeedsAnIdAndADirectPlayList) {
  struct Case {
    std::string body, error;  // empty error: accepted
  };
  const Case cases[] = {
      {R"({"id": "tv", "directPlay": []})", ""},
      {R"({"id": "tv", "directplay": [{"containers": ["mp4"]}]})", ""},
      {R"({"id": "tv"})", "inline profile: directPlay is required ([] for a client that Direct Plays nothing)"},
      {R"({"id": "tv", "directPlay": null})",
       "inline profile: directPlay is required ([] for a client that Direct Plays nothing)"},
      {R"({"directPlay": []})", "inline profile: id is required"},
      {R"({"name": "tv"})", "inline profile: id is required"},  // the id is checked first
      {R"({"id": "tv", "directPlay": [], "transcodeTargets": {"maxLevel": "51"}})",
       "transcodeTargets.maxLevel: want an integer, got text"},
      {"{", "invalid JSON at byte 1: "},
  };
  for (const Case& c : cases) {
    auto p = ParseInline(c.body);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so p.error() is not called
      // on an accepted profile.
      EXPECT_TRUE(p) << c.body << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.body;
      EXPECT_TRUE(p.error().Message().starts_with(c.error)) << p.error().Message();
    }
  }
}

class Questions : public ::testing::Test {
 protected:
  // The width follows from a 16:9 picture: 1080 * 16 / 9 = 1920. The defaults stay within the
  // limits of web-chrome, so a test changes just the value it is about.
  static VideoStream video(std::string codec, int level = 40, int bitDepth = 8, int height = 1080) {
    VideoStream v;
    v.Codec = std::move(codec);
    v.Level = level;
    v.BitDepth = bitDepth;
    v.Width = height * 16 / 9;
    v.Height = height;
    return v;
  }
  static AudioStream audio(std::string codec, int channels = 2) {
    AudioStream a;
    a.Codec = std::move(codec);
    a.Channels = channels;
    return a;
  }
  static const Profile& chrome() { return testing::BuiltIn("web-chrome"); }
};

TEST_F(Questions, VideoDecodable) {
  Profile custom;
  custom.DirectPlay = {{{"mov"}, {"H264", "hevc"}, {}}};
  // The two hevc limits overlap on purpose, to show that both are applied. A 0 sets no limit for
  // that field: the second one has no height cap and adds no resolution reason for 1080 lines.
  custom.CodecLimits = {{"H264", 30, 0, 0, 0, {}, {}}, {"hevc", 0, 8, 0, 720, {}, {}}, {"hevc", 0, 8, 0, 0, {}, {}}};
  struct Case {
    const Profile* p;
    std::optional<VideoStream> v;
    VideoSupport want;
  };
  // Reasons pile up in the order of the limits and are not deduplicated. The last case breaks the
  // first hevc limit twice (10 bits over 8, 1080 lines over 720) and the second once, so the bit
  // depth reason appears two times. An unsupported codec gives that single reason.
  const Case cases[] = {
      {&chrome(), std::nullopt, {true, {}}},
      {&chrome(), video("h264", 41), {true, {}}},
      {&chrome(), video("mpeg2video"), {false, {"video.codec.unsupported"}}},
      {&chrome(), video("h264", 52, 10), {false, {"video.level.exceeds.limit", "video.bitdepth.exceeds.limit"}}},
      // "H264" lists the codec for direct play, but its limit does not apply to "h264".
      {&custom, video("h264", 51), {true, {}}},
      {&custom,
       video("hevc", 0, 10, 1080),
       {false,
        {"video.bitdepth.exceeds.limit", "video.resolution.exceeds.constraint", "video.bitdepth.exceeds.limit"}}},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a source without video, which counts as decodable.
    VideoSupport got = c.p->VideoDecodable(c.v ? &*c.v : nullptr);
    EXPECT_EQ(got.Decodable, c.want.Decodable) << (c.v ? c.v->Codec : "none");
    EXPECT_EQ(got.Reasons, c.want.Reasons) << (c.v ? c.v->Codec : "none");
  }
}

// Container, video and audio must match within one DirectPlay entry; matches spread over two
// entries do not count. A null stream asks for nothing, so "mkv" without streams passes while
// "avi" fails on the container alone. Container aliases, outer spaces and letter case are folded
// before the comparison.
TEST_F(Questions, DirectPlayCombination) {
  VideoStream h264 = video("h264"), vp9 = video("vp9");
  AudioStream aac = audio("aac"), opus = audio("OPUS");
  struct Case {
    std::string container;
    const VideoStream* v;
    const AudioStream* a;
    bool want;
  };
  const Case cases[] = {
      {"mp4", &h264, &aac, true},      {" M4V ", &h264, &aac, true},    {"matroska", &h264, &aac, false},
      {"matroska", &vp9, &aac, false},  // never in one combination
      {"webm", &vp9, &opus, true},     {"mkv", nullptr, nullptr, true}, {"avi", nullptr, nullptr, false},
      {"mov", nullptr, &opus, true},   {"mov", &vp9, nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chrome().DirectPlayCombination(c.container, c.v, c.a), c.want) << "'" << c.container << "'";
}

TEST_F(Questions, AudioAndSubtitles) {
  EXPECT_TRUE(chrome().AudioDecodable("AAC"));
  EXPECT_FALSE(chrome().AudioDecodable("ac3"));
  EXPECT_TRUE(chrome().WithinAudioLimits("aac", 6));
  EXPECT_FALSE(chrome().WithinAudioLimits("aac", 8));
  EXPECT_TRUE(chrome().WithinAudioLimits("AAC", 8));  // limits match the codec exactly
  EXPECT_TRUE(chrome().AudioCopyableInHLS("Opus"));
  EXPECT_FALSE(chrome().AudioCopyableInHLS("mp3"));
  EXPECT_TRUE(chrome().RendersSubtitle("SubRip"));
  // PGS subtitles are images, and the Image list of web-chrome is empty.
  EXPECT_FALSE(chrome().RendersSubtitle("hdmv_pgs_subtitle"));
  EXPECT_TRUE(testing::BuiltIn("generic").RendersSubtitle("hdmv_pgs_subtitle"));
}

// Outer spaces and tabs are trimmed and letter case is ignored before the alias lookup. A name
// without an alias, such as "avi", comes back unchanged, and a comma list such as "mov,mp4" is not
// split.
TEST(NormalizeContainer, FoldsAliases) {
  const std::pair<std::string, std::string> cases[] = {
      {"mp4", "mov"},         {"M4A", "mov"},   {"3gp", "mov"},
      {"3g2", "mov"},         {"mj2", "mov"},   {" mkv\t", "matroska"},
      {"WebM", "matroska"},   {"ts", "mpegts"}, {"m2ts", "mpegts"},
      {"MTS", "mpegts"},      {"avi", "avi"},   {" Matroska ", "matroska"},
      {"mov,mp4", "mov,mp4"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeContainer(in), want) << "'" << in << "'";
}

}  // namespace
}  // namespace orvo::decision
