// The manager's decision store, session table and loop, over the stand-in ffmpeg of
// fake_ffmpeg.sh (each run hangs until it is killed) and the real one for the copy grid.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/library_file.h"
#include "capture_log.h"
#include "clips.h"
#include "events/bus.h"
#include "eventually.h"
#include "file_bytes.h"
#include "logmask/mask.h"
#include "manual_timer.h"
#include "media_fixtures.h"
#include "pref_map.h"
#include "temp_dir.h"
#include "transcode/errors.h"
#include "transcode/ffargs.h"
#include "transcode/manager.h"
#include "transcode/session.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a real Manager through taking decisions, starting and stopping sessions and running its
// loop, and judges it by returned errors, bus events, log lines and files on disk. plan and
// decisionFor build the input, Fixture::start opens the film and passes both to StartSession, and
// events and logged read back what came of it. The two readers differ: events empties the queue it
// reads, while logged counts over the fixture's whole log. A "copy" plan gets a 0x0 target, any
// other codec 64x36, which later shows up in the expected log lines.
decision::Plan plan(std::string video) {
  decision::Plan p;
  p.VideoStreamIndex = 0;
  p.AudioStreamIndex = 1;
  p.VideoCodec = std::move(video);
  p.TargetWidth = p.VideoCodec == "copy" ? 0 : 64;
  p.TargetHeight = p.VideoCodec == "copy" ? 0 : 36;
  p.AudioCodec = "aac";
  p.AudioChannels = 2;
  p.SourceAudioCodec = "aac";
  p.SourceVideoCodec = "h264";
  return p;
}

StoredDecision decisionFor(std::string user, std::optional<decision::Plan> p, int64_t durationMs = 60000,
                           std::string path = "/films/Film.mkv") {
  StoredDecision d;
  d.UserID = std::move(user);
  d.ItemID = 7;
  d.Title = "Film";
  d.Path = std::move(path);
  d.DurationMs = durationMs;
  d.Verdict = {"transcode", "transcode", "none", {}};
  d.Plan = std::move(p);
  return d;
}

// A manager whose ffmpeg is the stand-in, hanging until it is killed.
struct Fixture {
  // The manager is built from members declared above it, and the body then makes the folders and
  // files the sessions need. standIn is declared after m but is already set when the body runs.
  explicit Fixture(std::string ffmpeg = ORVO_FAKE_FFMPEG)
      : m({std::move(ffmpeg), t.file("transcode"), &bus, prefs, log.second, tools}) {
    fs::create_directories(t.file("transcode"));
    std::ofstream(t.file("transcode/fake.conf")) << "hang=1\n";
    fs::create_directories(t.file("films"));
    std::ofstream(standIn) << "film";
  }
  // Runs before any member is destroyed, so hanging runs are ended while the bus, the log, the
  // tools and the temp folder still exist.
  ~Fixture() { m.StopAll(); }

  // Starts a session reading the decision's file, opened as the HLS start opens it; a decision
  // naming no file of the test's reads a stand-in of its own (the stand-in ffmpeg reads nothing).
  base::Result<std::shared_ptr<Session>> start(StoredDecision d, int64_t startMs = 0) {
    // The path is read here, before d is moved into StartSession below. The film must be opened
    // first, since the session is given an open file and not a name to look up.
    auto source = base::LibraryFile::Open(fs::exists(d.Path) ? d.Path : standIn, base::FileRule::Media(none, {}));
    EXPECT_TRUE(source) << source.error().Message();
    if (!source) return std::unexpected(source.error());
    return m.StartSession(ctx, std::move(d), std::make_shared<const base::LibraryFile>(std::move(*source)), startMs);
  }
  // Takes every waiting event off the queue and keeps those of one type; the others are lost.
  // Calling it and ignoring the result is therefore a way to forget what happened so far.
  std::vector<boost::json::object> events(std::string_view type) {
    std::vector<boost::json::object> out;
    while (auto e = sub.Queue().TryPop())
      if (e->type == type) out.push_back(e->data->as_object());
    return out;
  }
  // Counts records, not occurrences: a message holding the text twice adds one. Nothing is ever
  // reset, so a test that repeats a step must expect a growing count or put the session's ID in
  // the text.
  int logged(std::string_view text) const {
    int n = 0;
    for (const auto& r : log.first->records()) n += r.message.find(text) != std::string::npos;
    return n;
  }

  testing::TempDir t;
  testing::PrefMap prefs;
  events::Bus bus;
  // Declared after the bus it comes from and before m, so it is listening before the manager can
  // publish anything.
  events::Subscription sub = bus.SubscribeFuncN(4096, {});
  std::pair<std::shared_ptr<testing::CaptureLog>, base::Logger> log = testing::CaptureLogger();
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  // Must stay below the bus, preferences, log and tools it is given: members are built in order of
  // declaration and destroyed in reverse, so the manager goes before them.
  Manager m;
  base::Context ctx;
  const base::KeptFiles none{""};
  const std::string standIn = t.file("films/Stand-in.mkv");
};

TEST(Decisions, TakenOnceByTheirOwnUserWithinFifteenMinutes) {
  Fixture f;
  auto now = std::chrono::system_clock::now();
  // The manager asks this function for the time, and the lambda refers to the local variable, so
  // changing now moves the manager's clock without waiting.
  f.m.Now = [&] { return now; };
  auto id = f.m.PutDecision(decisionFor("u1", plan("h264")));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_FALSE(f.m.TakeDecision(*id, "u2")) << "another user's take leaves it in place";
  now += 900s;
  auto taken = f.m.TakeDecision(*id, "u1");
  ASSERT_TRUE(taken) << "exactly 900 s old is still handed out";
  EXPECT_EQ(taken->ID, *id);
  EXPECT_EQ(taken->Title, "Film");
  EXPECT_FALSE(f.m.TakeDecision(*id, "u1")) << "used once";

  auto late = f.m.PutDecision(decisionFor("u1", plan("h264")));
  // Unlike late, this one is not asked for while it is too old. Its absence at the end is
  // therefore due to the sweep alone, and not to a refused take that might have dropped it.
  auto kept = f.m.PutDecision(decisionFor("u1", plan("h264")));
  // One millisecond beyond the 900 s that was still accepted above, which pins the limit from both
  // sides.
  now += 900s + 1ms;
  EXPECT_FALSE(f.m.TakeDecision(*late, "u1"));
  f.m.ExpireDecisions();
  now -= 900s + 1ms;  // back in time: only the sweep can have removed it
  EXPECT_FALSE(f.m.TakeDecision(*late, "u1")) << "the sweep removed it";
  EXPECT_FALSE(f.m.TakeDecision(*kept, "u1"));
}

// Three separate reasons to refuse are tried on one manager, so each step has to leave the table
// and the hooks fit for the next.
TEST(StartSession, RefusesWithoutPlanOnFullDiskAndPastTheLimit) {
  Fixture f;
  auto noPlan = f.start(decisionFor("u1", std::nullopt));
  ASSERT_FALSE(noPlan);
  EXPECT_EQ(noPlan.error().Message(), "decision has no transcode plan");

  struct Case {
    int64_t freeBytes;
    bool refused;
  };
  // The limit is 64 * 1024 * 1024 = 67'108'864 bytes: exactly that much is enough, one byte less
  // is refused. A reading of 0 does not refuse the session.
  for (Case c : {Case{0, false}, Case{67'108'863, true}, Case{67'108'864, false}}) {
    f.m.FreeSpace = [&](std::string_view) { return DiskUsage{c.freeBytes, 1 << 30}; };
    auto s = f.start(decisionFor("u1", plan("h264")));
    EXPECT_EQ(!s, c.refused) << c.freeBytes;
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrTempDirFull));
    }
    // Takes the accepted session out of the table, so that the count of four at the end of the
    // test holds only sessions started after this loop.
    if (s) f.m.Stop((*s)->ID, "client", "");
  }
  EXPECT_EQ(f.logged("transcode temp dir out of space — refusing session"), 1);
  // The lambda set in the loop refers to the loop's own c, which no longer exists, so it has to be
  // replaced before the next start calls it.
  f.m.FreeSpace = DiskFree;

  // With a limit of 2, a and b fill it and c is the third. The limit counts over all users: the
  // three belong to u1, u2 and u3.
  f.prefs.set("transcodeMaxSessions", "2");
  auto a = f.start(decisionFor("u1", plan("h264")));
  auto b = f.start(decisionFor("u2", plan("h264")));
  ASSERT_TRUE(a && b);
  auto c = f.start(decisionFor("u3", plan("h264")));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrSessionLimit));
  EXPECT_EQ(f.logged("Transcoder: refusing a session for item 7 'Film' (user u3) — 2 of 2 simultaneous video "
                     "transcodes in use"),
            1);
  auto remux = f.start(decisionFor("u3", plan("copy")));
  EXPECT_TRUE(remux) << "a remux is never counted nor refused";
  (*a)->Stop("client", "");  // stopped but still in the table: not counted
  EXPECT_TRUE(f.start(decisionFor("u3", plan("h264"))));
  // The four are a (stopped), b, the remux and the one just started; c never entered the table.
  EXPECT_EQ(f.m.List().size(), 4u) << "the stopped one stays until it is taken out";
}

TEST(StartSession, StartSegmentSegmentLengthAndFolder) {
  Fixture f;
  struct Case {
    int64_t durationMs;
    int segSeconds;
    int64_t startMs;
    int segCount, startSeg;
  };
  // With 6 s segments, 60000 ms makes 10 of them. A start of 7000 falls in segment 7000 / 6000 = 1
  // and 13000 in segment 2. A negative start becomes 0, one past the end becomes the last index,
  // 9, and an unknown duration of 0 still gives one segment.
  for (Case c : {Case{60000, 6, -5, 10, 0}, Case{60000, 6, 0, 10, 0}, Case{60000, 6, 7000, 10, 1},
                 Case{60000, 0, 13000, 10, 2}, Case{60000, 6, 999999, 10, 9}, Case{0, 6, 5000, 1, 0}}) {
    auto p = plan("h264");
    p.SegmentSeconds = c.segSeconds;
    auto s = f.start(decisionFor("u1", p, c.durationMs), c.startMs);
    ASSERT_TRUE(s) << s.error().Message();
    // Holds for the case with SegmentSeconds 0 as well, which falls back to 6.
    EXPECT_EQ((*s)->SegDur, 6);
    EXPECT_EQ((*s)->SegCount, c.segCount) << c.durationMs;
    // The start is rounded down to the beginning of its segment: 7000 becomes 6000, not 7000.
    EXPECT_EQ((*s)->StartMs(), int64_t(c.startSeg) * 6000) << c.startMs;
    EXPECT_EQ((*s)->Dir, f.t.file("transcode") + "/" + (*s)->ID);
    // This marker is what lets SweepOrphans recognise the folder as a session's own if it is ever
    // left behind.
    EXPECT_TRUE(fs::is_regular_file((*s)->Dir + "/.orvo-session"));
    // The bitrate reads 0 kbps because plan sets none. Software encoding is written out in the log
    // but is an empty "hw" in the event checked below.
    EXPECT_EQ(f.logged("Transcoder: session " + (*s)->ID +
                       " started for 'Film' (item 7, user u1) — video transcode → "
                       "h264 64x36 0 kbps, audio transcode → aac 2ch, subtitle none, hw software, " +
                       std::to_string(c.segCount) + " segments of 6s from segment " + std::to_string(c.startSeg)),
              1);
  }
  auto started = f.events("session.state");
  // One event for each case: the sessions are left running, so no stop events are mixed in.
  ASSERT_EQ(started.size(), 6u);
  EXPECT_EQ(started[0].at("state"), "started");
  EXPECT_EQ(started[0].at("video"), "transcode");
  EXPECT_EQ(started[0].at("hw"), "");
  EXPECT_EQ(started[0].at("itemId"), "7");
}

// In copy mode the cuts can fall only on the source's keyframes, so segment count and start come
// from the file's index and not from a fixed length. The film has keyframes near 0, 2000, 4000 and
// so on; a start at 5000 goes back to the one near 4000, which is index 2.
TEST(StartSession, CopyStartsAtTheKeyframeOfTheSourceGrid) {
  Fixture f;
  std::string film = testing::MakeFilm(f.t.path() / "film.mkv", 12);
  ASSERT_NE(film, "");
  auto s = f.start(decisionFor("u1", plan("copy"), 12000, film), 5000);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Grid);
  EXPECT_EQ((*s)->SegCount, 6) << "a keyframe every 2 s";
  EXPECT_EQ((*s)->StartMs(), (*s)->Grid->BoundsMs[2]);
  // The bounds come from the file's own timestamps, which need not be exact multiples of 2000.
  EXPECT_NEAR((*s)->StartMs(), 4000, 100);
  // The log names the grid's segments, as the playlist holds them, not the plan's 6 s.
  EXPECT_EQ(f.logged("Transcoder: session " + (*s)->ID +
                     " started for 'Film' (item 7, user u1) — video transcode, "
                     "audio transcode → aac 2ch, subtitle none, hw software, 6 segments of 2s from segment 2"),
            1);
}

// The video part of the start line names the size the encoder produces.
TEST(StartSession, TheStartLineNamesTheEncodedSize) {
  Fixture f;
  struct Case {
    int targetW, targetH, sourceW, sourceH;
    std::string want;
  };
  // A target of 0x0 means no scaling, so the line falls back to the source's size, and to the
  // words "source size" when that is 0x0 too.
  for (const Case& c :
       {Case{64, 36, 1920, 1080, "h264 64x36 3000 kbps"}, Case{0, 0, 1920, 1080, "h264 1920x1080 3000 kbps"},
        Case{0, 0, 0, 0, "h264 source size 3000 kbps"}}) {
    auto p = plan("h264");
    p.TargetWidth = c.targetW;
    p.TargetHeight = c.targetH;
    p.SourceWidth = c.sourceW;
    p.SourceHeight = c.sourceH;
    p.TargetBitrateKbps = 3000;
    auto s = f.start(decisionFor("u1", p));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(f.logged("Transcoder: session " + (*s)->ID +
                       " started for 'Film' (item 7, user u1) — video transcode → " + c.want + ", audio"),
              1)
        << c.want;
    f.m.Stop((*s)->ID, "client", "");
    EXPECT_EQ(f.logged("Transcoder: session " + (*s)->ID + " stopped (client) after"), 1);
    // The log keeps the stop lines of earlier rounds, so the two totals are compared with each
    // other, 1 to 1, then 2 to 2, then 3 to 3, and not with a fixed number.
    EXPECT_EQ(f.logged("hw software→software, 0 demotions"), f.logged(" stopped (client) after"))
        << "a software session starts in software";
  }
}

// By the time the spawn fails the session may already have its folder, so the failure has to undo
// that, keep the session out of the table and announce nothing.
TEST(StartSession, AFailedSpawnLeavesNothing) {
  Fixture f("/nonexistent/ffmpeg");
  auto s = f.start(decisionFor("u1", plan("h264")));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("spawn ffmpeg: ")) << s.error().Message();
  EXPECT_TRUE(f.m.List().empty());
  EXPECT_TRUE(f.events("session.state").empty());
  // Only folders count as leftovers, since the fixture's own fake.conf lies here as a plain file.
  for (const auto& e : fs::directory_iterator(f.t.file("transcode")))
    EXPECT_FALSE(e.is_directory()) << e.path() << " left behind";
}

// A burnt-in subtitle file opens under its rule and is never handed to ffmpeg, neither by its
// name nor by a descriptor: a link into the data directory (the server's key, asset secret,
// catalogue), a file without a rule, a missing file and a playlist saved as a subtitle start no
// session; a link elsewhere is converted into the session's own copy, which every run burns in,
// so that the file changed after the start is never read.
TEST(StartSession, ABurntSubtitleIsReadOnceIntoTheSessionsCopy) {
  Fixture f;
  const std::string data = f.t.file("data");
  // The rule made from this keeps subtitles from being opened inside the data directory, even when
  // the name asked for lies in the allowed films folder.
  const base::KeptFiles kept(data);
  fs::create_directories(data + "/identity");
  std::ofstream(data + "/identity/server.key") << "c2VlZA==\n";
  std::ofstream(data + "/identity/asset.secret") << "c2VjcmV0\n";
  std::ofstream(data + "/orvo.db") << "SQLite format 3";
  const std::string secret = f.t.file("secret.srt");
  std::ofstream(secret) << "1\n00:00:00,500 --> 00:00:01,500\nroot only\n\n";
  // Starts a session that burns in the given file. With ruled false the decision carries no
  // SubtitleRule, which must refuse the file and not fall back to opening it freely.
  auto burning = [&](const std::string& subtitle, bool ruled = true) {
    auto p = plan("h264");
    p.SubtitleStreamIndex = 1000;
    p.SubtitleCodec = "subrip";
    p.SubtitleExternalPath = subtitle;
    auto d = decisionFor("u1", p);
    if (ruled) d.SubtitleRule = base::FileRule::Side(kept, {f.t.file("films")});
    return f.start(d);
  };
  for (std::string target : {"identity/server.key", "identity/asset.secret", "orvo.db"}) {
    SCOPED_TRACE(target);
    // The link sits in the allowed folder and ends in .srt, so its target is the one thing that
    // can get it refused.
    const std::string link = f.t.file("films/" + fs::path(target).filename().string() + ".srt");
    fs::create_symlink(data + "/" + target, link);
    auto burnt = burning(link);
    ASSERT_FALSE(burnt);
    EXPECT_TRUE(burnt.error().Is(base::ErrLibraryFileRefused)) << burnt.error().Message();
  }
  const std::string sidecar = f.t.file("films/Film.en.srt");
  std::ofstream(sidecar) << "1\n00:00:00,500 --> 00:00:01,500\nBeside the film\n\n";
  // The same sidecar is accepted further down through a link, so here the missing rule is the sole
  // cause of the refusal.
  auto unruled = burning(sidecar, false);
  ASSERT_FALSE(unruled);
  EXPECT_TRUE(unruled.error().Is(base::ErrLibraryFileRefused)) << unruled.error().Message();
  auto missing = burning(f.t.file("films/Moved away.srt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrLibraryFileMissing)) << missing.error().Message();
  // The name claims SubRip but the content is an HLS playlist pointing at secret. The format is
  // judged by the content, as the expected message shows.
  const std::string playlist = f.t.file("films/Film.de.srt");
  std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" << secret << "\n";
  auto listed = burning(playlist);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ErrInputFormat)) << listed.error().Message();
  // The message names the file by its canonical path, so the expected text must resolve links as
  // well, in case the temp folder lies behind one.
  EXPECT_EQ(listed.error().Message(),
            "ass extraction: " + fs::canonical(playlist).string() + ": hls is not a text subtitle format");
  EXPECT_TRUE(f.m.List().empty());
  EXPECT_TRUE(f.events("session.state").empty());
  EXPECT_FALSE(fs::exists(f.t.file("transcode/fake.calls"))) << "no run started";
  for (const auto& e : fs::directory_iterator(f.t.file("transcode")))
    EXPECT_FALSE(e.is_directory()) << e.path() << " left behind";

  const std::string linked = f.t.file("films/Linked.en.srt");
  fs::create_symlink(sidecar, linked);
  auto s = burning(linked);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string copy = (*s)->BurntSubtitlePath();
  EXPECT_EQ(copy, (*s)->Dir + "/subtitle.ass");
  EXPECT_NE(testing::ReadFileBytes(copy).find("Beside the film"), std::string::npos) << testing::ReadFileBytes(copy);
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(f.t.file("transcode/fake.calls")); }));
  const std::string calls = testing::ReadFileBytes(f.t.file("transcode/fake.calls"));
  EXPECT_NE(calls.find("subtitles=filename='" + copy + "'"), std::string::npos) << calls;
  // Neither the link's name nor its target's may appear: ffmpeg is told of the copy alone.
  EXPECT_EQ(calls.find("Linked.en.srt"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("Film.en.srt"), std::string::npos) << calls;
}

// A text stream of the source burnt in is read once, from the source's descriptor as a media
// container alone, into the session's own copy, which the run's filter reads: never the source
// again. A stream whose ASS header is a playlist (the filter would read the copy as one) starts
// no session.
TEST(StartSession, AnEmbeddedSubtitleIsReadOnceIntoTheSessionsCopy) {
  Fixture f;
  const std::string film = f.t.file("films/Film.mkv");
  ASSERT_NE(testing::MakeFilm(film, 2), "");
  // Here index counts over all streams of the file and SubtitleRelIndex over its subtitle streams.
  // MakeFilm's subtitle is stream 2 overall but 0 among subtitles.
  auto burning = [&](const std::string& path, int index, std::string codec) {
    auto p = plan("h264");
    p.SubtitleStreamIndex = index;
    p.SubtitleRelIndex = 0;
    p.SubtitleCodec = std::move(codec);
    return f.start(decisionFor("u1", p, 2000, path));
  };

  // A real film, so that a reader following the playlist would find something it can open; a
  // refusal then cannot be put down to a broken target.
  const std::string secret = f.t.file("secret.mkv");
  ASSERT_NE(testing::MakeFilm(secret, 2), "");
  const std::string header = f.t.file("header.ass");
  std::ofstream(header) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n"
                        << secret
                        << "\n#EXT-X-ENDLIST\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                           "MarginV, Effect, Text\nDialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Hi\n";
  const std::string listed = f.t.file("films/Listed.mkv");
  // Copying the subtitle stream keeps its header as written, playlist lines included. With the
  // generated video as stream 0, the ASS stream is number 1, the index asked for below.
  ASSERT_EQ(testmedia::RunCommand(
                {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",   "-f", "lavfi", "-i", "color=s=64x36:d=2",
                 "-f",     "ass",      "-i",        header,  "-map", "0",  "-map",  "1",  "-c:v",
                 "mpeg4",  "-c:s",     "copy",      listed}),
            0);
  auto refused = burning(listed, 1, "ass");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInputFormat)) << refused.error().Message();
  EXPECT_EQ(refused.error().Message(),
            "ass extraction: stream 1 of " + fs::canonical(listed).string() + ": does not begin as ASS does");
  EXPECT_TRUE(f.m.List().empty());
  EXPECT_FALSE(fs::exists(f.t.file("transcode/fake.calls"))) << "no run started";

  auto s = burning(film, 2, "subrip");
  ASSERT_TRUE(s) << s.error().Message();
  const std::string copy = (*s)->BurntSubtitlePath();
  const std::string text = testing::ReadFileBytes(copy);
  // The stream is SubRip in the film, so this beginning shows it was converted to ASS and not just
  // copied out.
  EXPECT_TRUE(text.starts_with("[Script Info]")) << text;
  EXPECT_NE(text.find("Hello, world: it's me"), std::string::npos) << text;
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(f.t.file("transcode/fake.calls")); }));
  const std::string calls = testing::ReadFileBytes(f.t.file("transcode/fake.calls"));
  EXPECT_NE(calls.find(",subtitles=filename='" + copy + "'"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("subtitles=filename='/proc/"), std::string::npos) << calls;
  // The copy holds a single stream, so the filter needs no si option to pick one, as it would when
  // reading the film itself.
  EXPECT_EQ(calls.find(":si="), std::string::npos) << calls;
}

// ffmpeg opens the source through its descriptor, yet the session's job lines (the start line,
// the crash line, ffmpeg's forwarded lines) name it by its real path, and a burnt-in subtitle, a
// file's or the source's own, by the session's copy ffmpeg reads.
TEST(StartSession, JobLinesNameTheFilesByTheirPaths) {
  Fixture f;
  f.prefs.set("transcodeVerboseLogs", "1");
  // The stand-in fails, naming its input as ffmpeg does.
  std::ofstream(f.t.file("transcode/fake.conf")) << "prev=\nfor a in \"$@\"; do\n  [ \"$prev\" = -i ] && echo \"$a: "
                                                    "Invalid data found when processing input\" >&2\n"
                                                    "  prev=$a\ndone\nexit 1\n";
  const base::KeptFiles kept("");
  // The quote, colon, comma and spaces in the folder name make the check fail if the path is
  // quoted wrongly in the log. The folder is made canonical because the log is expected to give
  // the resolved path.
  const std::string folder = fs::weakly_canonical(f.t.file("films")).string() + "/It's: a, film";
  fs::create_directories(folder);
  const std::string film = folder + "/Film one.mkv", subs = folder + "/Film one.en.srt";
  ASSERT_NE(testing::MakeFilm(film, 2), "");
  std::ofstream(subs) << "1\n00:00:01,000 --> 00:00:02,000\nHi\n";

  for (bool burnt : {true, false}) {
    SCOPED_TRACE(burnt ? "a subtitle file burnt in" : "the source's subtitle burnt in");
    auto p = plan("h264");
    p.SubtitleStreamIndex = burnt ? 1000 : 2;
    p.SubtitleRelIndex = 0;
    p.SubtitleCodec = "subrip";
    if (burnt) p.SubtitleExternalPath = subs;
    auto d = decisionFor("u1", p, 60000, film);
    d.SubtitleRule = base::FileRule::Side(kept, {folder});
    auto s = f.start(d);
    ASSERT_TRUE(s) << s.error().Message();
    const std::string id = (*s)->ID;
    // The crash is noticed after start has returned, so it is waited for; its line is the last of
    // the three gathered below.
    EXPECT_TRUE(testing::Eventually([&] { return f.logged("(session " + id + ") crashed after ") == 1; }));
    f.m.Stop(id, "client", "");
    std::vector<std::string> lines;
    // Gathers the session's lines in log order: the command at index 0, ffmpeg's own line at 1,
    // the crash line at 2. The checks below rely on that order.
    for (const auto& r : f.log.first->records()) {
      if (r.message.starts_with("Jobs: running ffmpeg for session " + id)) lines.push_back(r.message);
      // Only the part from the dash on is kept, since the text before it holds a running time that
      // changes from run to run.
      if (r.message.find("(session " + id + ") crashed after ") != std::string::npos)
        lines.push_back(r.message.substr(r.message.find(" — ")));
      // The session is matched first and the text fetched in a second pass over the same
      // attributes, so their order in the record does not matter.
      for (const auto& a : r.attrs)
        if (r.message == "ffmpeg" && a.key == "session" && a.value.Text() == id)
          for (const auto& l : r.attrs)
            if (l.key == "line") lines.push_back(l.value.Text());
    }
    ASSERT_EQ(lines.size(), 3u);
    // As the job log quotes them (each single quote escaped): the input, and the subtitle filter
    // naming what it reads.
    auto escaped = [](const std::string& text) {
      // Inside single quotes a shell cannot escape a quote, so each one closes the string, adds an
      // escaped quote and opens it again: a'b becomes a'\''b.
      std::string out;
      for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out;
    };
    // ShellJoin wants a command before its arguments; the dummy "x" and its space are cut off
    // again, leaving the quoted path.
    EXPECT_NE(lines[0].find(" -i " + logmask::ShellJoin("x", {film}).substr(2) + " "), std::string::npos) << lines[0];
    const std::string filter = "subtitles=filename=" + escapeFilterArg((*s)->BurntSubtitlePath());
    EXPECT_NE(lines[0].find(escaped(filter)), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], film + ": Invalid data found when processing input");
    EXPECT_EQ(lines[2], " — " + lines[1]);
  }
  for (const auto& r : f.log.first->records()) {
    EXPECT_EQ(r.message.find("/proc/self/fd/"), std::string::npos) << r.message;
    for (const auto& a : r.attrs) EXPECT_EQ(a.value.Text().find("/proc/self/fd/"), std::string::npos) << a.value.Text();
  }
  const std::string calls = testing::ReadFileBytes(f.t.file("transcode/fake.calls"));
  // Shows that the real paths in the log were put there by translation: what ffmpeg itself
  // received was the descriptor's path.
  EXPECT_NE(calls.find("/proc/self/fd/"), std::string::npos) << "ffmpeg was handed descriptors";
  EXPECT_EQ(calls.find(subs), std::string::npos) << "never the subtitle file";
}

TEST(Sessions, FoundStoppedOnceAndAllStoppedAtShutdown) {
  Fixture f;
  EXPECT_FALSE(f.m.Stop("no-such-id", "client", ""));
  f.m.StopAll();
  EXPECT_EQ(f.logged("Transcoder: stopping"), 0) << "nothing to stop logs nothing";

  auto a = f.start(decisionFor("u1", plan("h264")));
  auto b = f.start(decisionFor("u1", plan("copy")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.m.Session((*a)->ID), *a);
  // Drops the two "started" events, so that the next read holds just what the stops publish.
  f.events("session.state");
  EXPECT_TRUE(f.m.Stop((*a)->ID, "terminated", "by the owner"));
  // The first stop took the session out of the table, so the second finds nothing, returns false
  // and publishes no second event.
  EXPECT_FALSE(f.m.Stop((*a)->ID, "terminated", "again"));
  EXPECT_EQ(f.m.Session((*a)->ID), nullptr);
  EXPECT_FALSE(fs::exists((*a)->Dir));
  auto stopped = f.events("session.state");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].at("reason"), "terminated");
  EXPECT_EQ(stopped[0].at("message"), "by the owner");

  f.m.StopAll();
  // Only b is left to count; a was stopped above.
  EXPECT_EQ(f.logged("Transcoder: stopping 1 sessions (shutdown)"), 1);
  EXPECT_TRUE(f.m.List().empty());
  EXPECT_FALSE(fs::exists((*b)->Dir));
}

TEST(Sessions, OrphanSweepRemovesOnlyMarkedUUIDFolders) {
  Fixture f;
  std::string root = f.t.file("transcode");
  std::string ours = root + "/0b6f8f4e-3c1d-4a57-9a0e-6f1d2c3b4a59";
  std::string unmarked = root + "/1b6f8f4e-3c1d-4a57-9a0e-6f1d2c3b4a59";
  std::string named = root + "/keep-me";
  std::string file = root + "/2b6f8f4e-3c1d-4a57-9a0e-6f1d2c3b4a59";
  // Creating v0 creates the folder around it as well, so the sweep has to remove a folder that is
  // not empty.
  for (const auto& d : {ours + "/v0", unmarked, named}) fs::create_directories(d);
  std::ofstream(ours + "/.orvo-session");
  std::ofstream(named + "/.orvo-session");
  std::ofstream(file) << "x";
  f.m.SweepOrphans();
  // A folder goes only if it has both a UUID name and the marker. The three survivors each miss
  // something: the marker, the UUID name, or being a folder at all.
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(unmarked));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_TRUE(fs::exists(file));
  auto swept = f.log.first->starting("swept transcode leftovers");
  ASSERT_EQ(swept.size(), 1u);
  std::map<std::string, std::string> attrs;
  for (const auto& a : swept[0].attrs) attrs[a.key] = a.value.Text();
  EXPECT_EQ(attrs["count"], "1");
  EXPECT_EQ(attrs["dir"], root);
  f.m.SweepOrphans();
  EXPECT_EQ(f.logged("swept transcode leftovers"), 1) << "nothing matched: no line";
}

// The manager remembers a key for each session and publishes when it differs from the last. Fields
// outside the key do not trigger an event but travel with the next one that is sent.
TEST(Loop, ProgressOnlyWhenItsKeyChanges) {
  Fixture f;
  Info i;
  i.ID = "s1";
  i.ItemID = 7;
  i.UserID = "u1";
  i.State = "encoding";
  i.ProducedSeg = 2;
  i.SegCount = 10;
  i.AudioMode = "source";
  f.m.PublishProgress({i});
  f.m.PublishProgress({i});
  i.SegCount = 11;
  i.AudioEndMs = 5000;
  f.m.PublishProgress({i});
  auto sent = f.events("session.progress");
  ASSERT_EQ(sent.size(), 1u) << "unchanged, and a change of segCount or audioEndMs alone, publish nothing";
  EXPECT_EQ(sent[0].at("itemId"), "7");
  EXPECT_EQ(sent[0].at("producedSeg"), 2);
  // Fields that are not set are left out of the event instead of being sent empty or as 0.
  EXPECT_FALSE(sent[0].contains("hwTier"));
  EXPECT_FALSE(sent[0].contains("audioEndMs"));
  i.Throttled = true;
  f.m.PublishProgress({i});
  sent = f.events("session.progress");
  ASSERT_EQ(sent.size(), 1u);
  // Throttled is part of the key, so its change sends the event, and the audioEndMs held back
  // above arrives with it.
  EXPECT_EQ(sent[0].at("audioEndMs"), 5000);
  // An empty list drops the remembered key of s1, so the same unchanged Info counts as new on the
  // next call.
  f.m.PublishProgress({});
  f.m.PublishProgress({i});
  EXPECT_EQ(f.events("session.progress").size(), 1u) << "a session gone from the list is forgotten";
}

TEST(Loop, ReapsIdleSessionsAndStopsAllWhenItEnds) {
  Fixture f;
  testing::ManualTimer timer;
  auto wall = std::chrono::system_clock::now();
  f.m.Now = [&] { return wall; };
  auto idle = f.start(decisionFor("u1", plan("h264")));
  auto busy = f.start(decisionFor("u2", plan("h264")));
  ASSERT_TRUE(idle && busy);
  // Stored before the clock jumps by 901 s, so it is past its 900 s when asked for below. The same
  // jump takes idle beyond its two minutes, while busy is touched after it.
  auto old = f.m.PutDecision(decisionFor("u1", plan("h264")));

  base::Context loopCtx = base::Context().WithCancel();
  std::thread loop([&] { f.m.Run(loopCtx, timer); });
  wall += 901s;
  (*busy)->Touch();
  // Fifteen ticks: progress each second, then the reaping and the expiry.
  for (int i = 0; i < 15; ++i) {
    // Time moves on only once the loop is waiting on the timer again; a tick given while it was
    // still working could be missed, and fewer than fifteen would be handled.
    ASSERT_TRUE(timer.awaitWaiters());
    timer.advance(1s);
  }
  // The loop waiting again means the work of the fifteenth tick is done, so the results can be
  // checked.
  ASSERT_TRUE(timer.awaitWaiters());
  EXPECT_EQ(f.m.Session((*idle)->ID), nullptr);
  EXPECT_NE(f.m.Session((*busy)->ID), nullptr);
  EXPECT_EQ(f.logged("Transcoder: session " + (*idle)->ID + " idle for more than 2m0s — reaping"), 1);
  EXPECT_FALSE(f.m.TakeDecision(*old, "u1"));
  auto states = f.events("session.state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().at("reason"), "idle");

  // Cancelling makes Run return, and it stops the remaining session on its way out; the join must
  // come before the checks, which look at what that left behind.
  loopCtx.Cancel();
  loop.join();
  EXPECT_TRUE(f.m.List().empty());
  EXPECT_EQ(f.logged("Transcoder: stopping 1 sessions (shutdown)"), 1);
}

}  // namespace
}  // namespace orvo::transcode
