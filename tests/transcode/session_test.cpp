// The session engine with the real ffmpeg on generated films, and with a stand-in ffmpeg
// (fake_ffmpeg.sh) that writes stock fMP4 files, fails or hangs as each test says.
#include "transcode/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "box_walk.h"
#include "capture_log.h"
#include "clips.h"
#include "events/bus.h"
#include "eventually.h"
#include "media_fixtures.h"
#include "pref_map.h"
#include "temp_dir.h"
#include "transcode/errors.h"
#include "transcode/manager.h"
#include "transcode/mkv_cues.h"
#include "transcode/playlist.h"
#include "transcode/sub_charenc.h"

namespace orvo::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

// A small software transcode: 64x36 H.264 and AAC stereo in 6 s segments.
decision::Plan transcodePlan() {
  decision::Plan p;
  p.VideoStreamIndex = 0;
  p.AudioStreamIndex = 1;
  p.VideoCodec = "h264";
  p.TargetWidth = 64;
  p.TargetHeight = 36;
  p.AudioCodec = "aac";
  p.AudioChannels = 2;
  p.AudioBitrateKbps = 96;
  p.SourceAudioCodec = "aac";
  p.SourceVideoCodec = "h264";
  p.SegmentSeconds = 6;
  return p;
}

decision::Plan remuxPlan() {
  decision::Plan p = transcodePlan();
  p.VideoCodec = "copy";
  p.AudioCodec = "copy";
  p.TargetWidth = p.TargetHeight = 0;
  return p;
}

// A manager over ffmpeg (the real one or the stand-in) with sessions made by hand.
struct Engine {
  explicit Engine(std::string ffmpeg) : m({std::move(ffmpeg), t.file("transcode"), &bus, prefs, log.second, tools}) {
    prefs.set("transcodeQuality", "speed");
  }
  ~Engine() {
    for (auto& s : sessions) s->Stop("shutdown", "");
    // No ffmpeg outlives its session.
    for (pid_t pid : pids()) EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg " << pid << " is still there";
  }

  std::shared_ptr<Session> session(std::string path, int64_t durationMs, decision::Plan plan,
                                   std::shared_ptr<const SegmentGrid> grid = nullptr,
                                   std::optional<HWPlan> hw = std::nullopt) {
    SessionSetup setup;
    setup.ID = base::NewUUID().value();
    setup.Dec.ID = "d1";
    setup.Dec.UserID = "u1";
    setup.Dec.ItemID = 7;
    setup.Dec.Title = "Film";
    setup.Dec.Path = std::move(path);
    setup.Dec.DurationMs = durationMs;
    setup.Dec.Plan = std::move(plan);
    setup.Dir = t.file("transcode") + "/" + setup.ID;
    setup.Inputs.Source = source(setup.Dec.Path);
    setup.Grid = std::move(grid);
    setup.HW = hw;
    auto s = std::make_shared<Session>(m, std::move(setup));
    EXPECT_TRUE(s->MakeDirs());
    m.AddSession(s);
    sessions.push_back(s);
    return s;
  }

  // The film opened as the HLS start opens it, for ffmpeg to read through its descriptor.
  std::shared_ptr<const base::LibraryFile> source(const std::string& path) const {
    auto file = base::LibraryFile::Open(path, base::FileRule::Media(none, {}));
    EXPECT_TRUE(file) << file.error().Message();
    return file ? std::make_shared<const base::LibraryFile>(std::move(*file)) : nullptr;
  }

  // The process ids of every ffmpeg started so far, from the job lines.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    static const std::regex pid(R"(with pid (\d+))");
    for (const auto& r : log.first->starting("Jobs: running ffmpeg for session")) {
      std::smatch m;
      if (std::regex_search(r.message, m, pid)) out.push_back(std::stoi(m[1]));
    }
    return out;
  }
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& r : log.first->records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
  // The "session.state" events published so far.
  std::vector<boost::json::object> states() {
    while (auto e = sub.Queue().TryPop())
      if (e->type == "session.state") seen.push_back(e->data->as_object());
    return seen;
  }

  testing::TempDir t;
  testing::PrefMap prefs;
  events::Bus bus;
  events::Subscription sub = bus.SubscribeFuncN(1024, {});
  std::vector<boost::json::object> seen;
  std::pair<std::shared_ptr<testing::CaptureLog>, base::Logger> log = testing::CaptureLogger();
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  Manager m;
  const base::KeptFiles none{""};
  std::vector<std::shared_ptr<Session>> sessions;
  base::Context ctx;
};

// The state letter of a process in /proc ('T' when stopped); 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

// Waits for segment n as a player does: asking again while the answer is "pending", so a slow
// machine still passes.
base::Result<std::string> waitSeg(Session& s, int n) {
  for (int tries = 1;; ++tries) {
    auto seg = s.WaitSegment(base::Context(), n);
    if (seg || !seg.error().Is(ErrSegmentPending) || tries == 8) return seg;
  }
}

pid_t lastPid(const Engine& e) {
  auto pids = e.pids();
  return pids.empty() ? 0 : pids.back();
}

// ---- The real ffmpeg ----

// The real ffmpeg, whose first output may come later than a player's 15 s on a busy machine:
// the waits for "init.mp4" here are patient, and the limit itself is tested with the stand-in.
struct RealEngine : Engine {
  RealEngine() : Engine("ffmpeg") { m.InitWait = std::chrono::minutes(2); }
};

TEST(SessionEngine, SegmentsFinalisedInOrderThenStopRemovesEverything) {
  RealEngine e;
  std::string film = testing::MakeFilm(e.t.path() / "film.mkv", 30);
  ASSERT_NE(film, "");
  auto s = e.session(film, 30000, transcodePlan());
  EXPECT_EQ(s->SegCount, 5);
  ASSERT_TRUE(s->Start(0));
  auto init = s->InitPath(e.ctx);
  ASSERT_TRUE(init) << init.error().Message();
  for (int n = 0; n < 5; ++n) {
    auto seg = waitSeg(*s, n);
    ASSERT_TRUE(seg) << n << ": " << seg.error().Message();
    EXPECT_EQ(*seg, s->SegPath(n));
    auto probed = testing::ProbeSegment(*init, *seg, e.t.file("joined.mp4"));
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_EQ(probed.height, 36);
    EXPECT_TRUE(probed.audio);
  }
  EXPECT_EQ(s->WaitSegment(e.ctx, 5).error().Message(), "segment out of range");
  EXPECT_TRUE(Eventually([&] { return s->Snapshot().ProducedSeg == 5; }));
  Info i = s->Snapshot();
  EXPECT_EQ(i.State, "encoding");
  EXPECT_EQ(i.AudioMode, "source");
  EXPECT_EQ(e.count("Jobs: running ffmpeg for session " + s->ID + " from segment 0 with pid"), 1);

  s->Stop("client", "bye");
  s->Stop("client", "again");
  EXPECT_FALSE(fs::exists(s->Dir));
  EXPECT_TRUE(s->WaitSegment(e.ctx, 0).error().Is(ErrSessionStopped));
  auto states = e.states();
  ASSERT_EQ(states.size(), 1u) << "a second stop publishes nothing";
  EXPECT_EQ(states[0].at("state"), "stopped");
  EXPECT_EQ(states[0].at("message"), "bye");
  EXPECT_EQ(e.count("Transcoder: session " + s->ID + " stopped (client)"), 1);
}

TEST(SessionEngine, SeeksThrottlingAndHoles) {
  RealEngine e;
  e.prefs.set("transcodeThrottleSeconds", "18");
  std::string film = testing::MakeFilm(e.t.path() / "film.mkv", 180);
  ASSERT_NE(film, "");
  auto s = e.session(film, 180000, transcodePlan());
  ASSERT_TRUE(s->Start(0));
  ASSERT_TRUE(waitSeg(*s, 0));

  // 18 s ahead of the player the run is paused, the whole process group stopped.
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Throttled; }));
  pid_t first = lastPid(e);
  EXPECT_TRUE(Eventually([&] { return processState(first) == 'T'; }));
  EXPECT_EQ(s->Snapshot().State, "throttled");
  EXPECT_FALSE(e.m.Active()) << "a paused run is not encoding";
  // A request at the produced edge resumes it.
  int produced = s->Snapshot().ProducedSeg;
  ASSERT_TRUE(waitSeg(*s, produced - 1));
  EXPECT_TRUE(Eventually([&] { return processState(first) != 'T'; }));
  EXPECT_TRUE(Eventually([&] { return s->Snapshot().ProducedSeg >= produced + 1; }));

  // A segment more than 30 s past the produced end restarts ffmpeg there.
  ASSERT_TRUE(waitSeg(*s, 20));
  EXPECT_EQ(e.count("at segment 20 (far_seek)"), 1);
  EXPECT_NE(lastPid(e), first);
  EXPECT_NE(processState(first), 'T');
  EXPECT_TRUE(fs::exists(s->SegPath(0))) << "files before the new run stay";

  // Before the run's start: restarted there, the files from there on removed first.
  ASSERT_TRUE(waitSeg(*s, 12));
  EXPECT_EQ(e.count("at segment 12 (below_start)"), 1);
  EXPECT_TRUE(fs::exists(s->SegPath(0)));
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().ProgressSeg >= 15; }));

  // A finished segment whose file went: restarted there.
  fs::remove(s->SegPath(13));
  ASSERT_TRUE(waitSeg(*s, 13));
  EXPECT_EQ(e.count("at segment 13 (hole)"), 1);

  // Segments of a restart continue the source's timestamps.
  auto init = s->InitPath(e.ctx);
  ASSERT_TRUE(init);
  ASSERT_TRUE(waitSeg(*s, 14));
  EXPECT_NEAR(testing::FirstVideoPtsMs(*init, s->SegPath(14), e.t.file("joined.mp4")), 84000, 600);
  EXPECT_TRUE(e.m.Active() || s->Snapshot().Throttled);
}

TEST(SessionEngine, AudioThatEndsEarlyTurnsIntoSilence) {
  RealEngine e;
  std::string film = testing::MakeFilm(e.t.path() / "film.mkv", 30, 10);
  ASSERT_NE(film, "");
  auto s = e.session(film, 30000, transcodePlan());
  ASSERT_TRUE(s->Start(0));
  auto init = s->InitPath(e.ctx);
  ASSERT_TRUE(init);
  for (int n = 0; n < 5; ++n) {
    auto seg = waitSeg(*s, n);
    ASSERT_TRUE(seg) << n << ": " << seg.error().Message();
    auto tracks = ReadInitTracks(s->OutDir() + "/init.mp4");
    ASSERT_TRUE(tracks);
    auto info = readFragmentInfo(*seg, *tracks);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->AudioStarved()) << "segment " << n;
  }
  EXPECT_EQ(e.count("source audio ends — respawning with silence"), 1);
  Info i = s->Snapshot();
  EXPECT_EQ(i.AudioMode, "silence");
  EXPECT_TRUE(i.AudioPadded);
  EXPECT_EQ(i.AudioEndMs, 12000);
  auto states = e.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].at("state"), "audio_padded");
  EXPECT_EQ(states[0].at("fromSeg"), 2);
  EXPECT_EQ(states[0].at("audioEndMs"), 12000) << "seen inside a run: exact";
}

TEST(SessionEngine, ManyWaitersWhileTheMonitorRunsAndStopDuringAWait) {
  RealEngine e;
  std::string film = testing::MakeFilm(e.t.path() / "film.mkv", 60);
  ASSERT_NE(film, "");
  auto s = e.session(film, 60000, transcodePlan());
  ASSERT_TRUE(s->Start(0));
  std::vector<std::thread> waiters;
  std::atomic<int> served{0};
  for (int w = 0; w < 8; ++w)
    waiters.emplace_back([&, w] {
      for (int n = w % 4; n < 10; n += 2) {
        auto seg = waitSeg(*s, n);
        if (seg) ++served;
        else ADD_FAILURE() << "segment " << n << ": " << seg.error().Message();
      }
    });
  for (auto& w : waiters) w.join();
  EXPECT_EQ(served.load(), 36);

  // A request waiting for a segment far ahead when the session stops.
  e.prefs.set("transcodeThrottleSeconds", "6");
  auto paused = e.session(film, 60000, transcodePlan());
  ASSERT_TRUE(paused->Start(0));
  ASSERT_TRUE(Eventually([&] { return paused->Snapshot().Throttled; }));
  std::optional<base::Result<std::string>> waited;
  std::thread waiter([&] { waited = paused->WaitSegment(e.ctx, 4); });
  ASSERT_TRUE(Eventually(
      [&] { return e.count("respawning session " + paused->ID) > 0 || paused->Snapshot().ProgressSeg > 0; }));
  paused->Stop("client", "");
  waiter.join();
  ASSERT_TRUE(waited);
  if (!*waited) {
    EXPECT_TRUE(waited->error().Is(ErrSessionStopped)) << waited->error().Message();
  }
}

TEST(SessionEngine, KillOfAPausedRunAndAClientThatLeaves) {
  RealEngine e;
  e.prefs.set("transcodeThrottleSeconds", "6");
  std::string film = testing::MakeFilm(e.t.path() / "film.mkv", 120);
  ASSERT_NE(film, "");
  auto s = e.session(film, 120000, transcodePlan());
  ASSERT_TRUE(s->Start(0));
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().Throttled; }));
  pid_t pid = lastPid(e);
  EXPECT_TRUE(Eventually([&] { return processState(pid) == 'T'; }));

  // A client found gone at the first step of its wait ends it with the context's error. (It is
  // found gone at once: asked for, the segment resumes the run, which may well make it within
  // any fixed pause.)
  auto waited = s->WaitSegment(e.ctx, 3, [] { return true; });
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::ErrCanceled)) << waited.error().Message();
  EXPECT_EQ(e.count("was cancelled by the client after"), 1);

  s->Stop("client", "");
  EXPECT_EQ(::kill(pid, 0), -1) << "killed while paused: resumed, then killed and reaped";
  EXPECT_EQ(s->Snapshot().State, "stopped");
  EXPECT_EQ(e.count("crashed after"), 0) << "the reaper of a killed run does nothing";
}

// The mean absolute difference of two frames of equal size; -1 when their sizes differ.
double frameDistance(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return sum / double(a.size());
}

TEST(SessionEngine, AUTF16SidecarIsBurnedInAsItsText) {
  RealEngine e;
  std::string film = testing::MakeFilm(e.t.path() / "film.mkv", 6);
  ASSERT_NE(film, "");
  const std::string text = "1\n00:00:00,500 --> 00:00:03,000\nGrüße, world\n\n";
  std::string utf8 = e.t.file("utf8.srt"), utf16 = e.t.file("utf16 it's: le.srt");
  std::ofstream(utf8) << text;
  {
    // UTF-16LE with its byte-order mark; the text holds no character beyond U+FFFF.
    std::string wide = "\xff\xfe";
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      i += base::DecodeUTF8(text, i, cp);
      wide += char(cp & 0xFF);
      wide += char(cp >> 8);
    }
    std::ofstream(utf16, std::ios::binary) << wide;
  }
  ASSERT_EQ(DetectSubCharenc(utf16), "UTF-16LE");

  // The frame at 1 s of the first segment of a session started as a play starts it, in grey levels.
  auto frameAt1s = [&](const std::string& sidecar) {
    StoredDecision d;
    d.UserID = "u1";
    d.ItemID = 7;
    d.Title = "Film";
    d.Path = film;
    d.DurationMs = 6000;
    d.Verdict = {"transcode", "transcode", sidecar.empty() ? "none" : "burn", {}};
    d.Plan = transcodePlan();
    d.Plan->TargetWidth = 426;
    d.Plan->TargetHeight = 240;
    if (!sidecar.empty()) {
      d.Plan->SubtitleStreamIndex = 1000;
      d.Plan->SubtitleRelIndex = -1;
      d.Plan->SubtitleCodec = "srt";
      d.Plan->SubtitleExternalPath = sidecar;
      d.SubtitleRule = base::FileRule::Side(e.none, {e.t.path().string()});
    }
    auto started = e.m.StartSession(base::Context(), d, e.source(film), 0);
    if (!started) {
      ADD_FAILURE() << sidecar << ": " << started.error().Message();
      return std::string();
    }
    Session* s = started->get();
    auto init = s->InitPath(e.ctx);
    auto seg = waitSeg(*s, 0);
    if (!init || !seg) {
      ADD_FAILURE() << sidecar << ": " << (init ? seg.error() : init.error()).Message();
      return std::string();
    }
    std::string joined = e.t.file("joined.mp4");
    {
      std::ifstream a(*init, std::ios::binary), b(*seg, std::ios::binary);
      std::ofstream(joined, std::ios::binary) << a.rdbuf() << b.rdbuf();
    }
    return testmedia::CommandOutput({"ffmpeg", "-nostdin", "-v", "error", "-ss", "1", "-i", joined, "-frames:v", "1",
                                     "-f", "rawvideo", "-pix_fmt", "gray", "-"})
        .value_or("");
  };
  std::string plain = frameAt1s(""), fromUTF8 = frameAt1s(utf8), fromUTF16 = frameAt1s(utf16);
  ASSERT_EQ(plain.size(), 426u * 240u);
  double burned = frameDistance(fromUTF8, plain), same = frameDistance(fromUTF16, fromUTF8);
  EXPECT_GT(burned, 0.2) << "the UTF-8 text is drawn";
  EXPECT_GE(same, 0);
  EXPECT_LT(same, burned / 10) << "the UTF-16 file draws the same text (" << same << " against " << burned << ")";
  EXPECT_EQ(e.count("crashed after"), 0);
}

// An MP4 of 20 s whose AAC carries the encoder's priming ahead of 0 (its edit list skips it):
// H.264 64x36 at 4 fps with a keyframe every 2 s. Empty when ffmpeg failed.
std::string makePrimedMP4(const fs::path& path) {
  int rc = testmedia::RunCommand({"ffmpeg",       "-nostdin",
                                  "-hide_banner", "-v",
                                  "error",        "-y",
                                  "-f",           "lavfi",
                                  "-i",           "testsrc2=s=64x36:r=4:d=20",
                                  "-f",           "lavfi",
                                  "-i",           "sine=sample_rate=48000:d=20",
                                  "-c:v",         "libx264",
                                  "-preset",      "ultrafast",
                                  "-g",           "8",
                                  "-pix_fmt",     "yuv420p",
                                  "-c:a",         "aac",
                                  path.string()});
  return rc == 0 ? path.string() : std::string();
}

// Segment starts in seconds, as the variant playlist lists them.
std::vector<double> playlistStarts(const std::string& playlist) {
  std::vector<double> starts{0};
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("#EXTINF:")) starts.push_back(starts.back() + std::stod(line.substr(8)));
  starts.pop_back();
  return starts;
}

// The reasons of the session's restarts, in order: "(far_seek)", "(below_start)", ...
std::vector<std::string> restartReasons(const Engine& e, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& r : e.log.first->starting("Transcoder: respawning session " + id + " at segment")) {
    auto open = r.message.find('(');
    out.push_back(r.message.substr(open, r.message.find(')') - open + 1));
  }
  return out;
}

// The first segment from n on that no run has written.
int firstMissing(const Session& s, int n) {
  while (n < s.SegCount && fs::exists(s.SegPath(n))) ++n;
  return n;
}

constexpr int kAfterFirstRun = -1;  // a visit from the last segment the first run wrote

struct Visit {
  int from;
  int count;
};

struct Case {
  std::string name;
  std::string source;  // "film" (Matroska, 600 s), "primed" (MP4, 20 s)
  bool copy;
  int64_t startMs;
  std::vector<Visit> visits;
  std::vector<std::string> restarts;  // the reasons of the restarts the visits cause, in order
};

// Where the fragments of a session lie on the timeline, read box by box: every segment's decode
// time is its start in the variant playlist, whichever run wrote it (the first, a restart after a
// far seek, one started before the run that was playing), in transcodes and in copy runs on the
// source's keyframe grid, and no fragment time is ever negative.
TEST(SessionEngine, EverySegmentStartsAtItsPlaylistPlace) {
  RealEngine e;
  // Runs pause 6 s ahead of the player, so a far segment is not written before it is asked for.
  e.prefs.set("transcodeThrottleSeconds", "6");
  // Nothing is pruned, however long a busy machine takes: a visit goes back to what the first
  // run wrote after a far seek, which would put those segments behind the player's cut.
  e.prefs.set("transcodePruneSeconds", "0");
  std::string film = testing::MakeFilm(e.t.path() / "film.mkv", 600);
  ASSERT_NE(film, "");
  std::string primed = makePrimedMP4(e.t.path() / "primed.mp4");
  ASSERT_NE(primed, "");

  std::vector<Case> cases{
      {"start at 0", "film", false, 0, {{0, 4}}, {}},
      {"start at 20 s", "film", false, 20000, {{3, 4}}, {}},
      {"far seek forward", "film", false, 0, {{0, 2}, {80, 3}}, {"(far_seek)"}},
      {"seek back before the run",
       "film",
       false,
       0,
       {{0, 2}, {80, 2}, {kAfterFirstRun, 4}},
       {"(far_seek)", "(below_start)"}},
      {"copy on the keyframe grid, then back to its start", "film", true, 9000, {{4, 3}, {0, 7}}, {"(below_start)"}},
      {"copy of an MP4 whose copied AAC is primed", "primed", true, 0, {{0, 3}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredDecision d;
    d.UserID = "u1";
    d.ItemID = 7;
    d.Title = "Film";
    d.Path = c.source == "film" ? film : primed;
    d.DurationMs = c.source == "film" ? 600000 : 20000;
    d.Verdict = {c.copy ? "copy" : "transcode", "transcode", "none", {}};
    // Transcoded audio, whose encoder primes its first packet ahead of the input, but for the MP4.
    d.Plan = c.copy ? remuxPlan() : transcodePlan();
    d.Plan->AudioCodec = c.source == "primed" ? "copy" : "aac";
    auto started = e.m.StartSession(base::Context(), d, e.source(d.Path), c.startMs);
    ASSERT_TRUE(started) << started.error().Message();
    Session& s = **started;
    if (c.copy && c.source == "film") {
      ASSERT_TRUE(s.Grid) << "the film's cues give the grid";
    }
    std::vector<double> starts = playlistStarts(Variant(s.Grid.get(), d.DurationMs, s.SegDur, c.copy, ""));
    ASSERT_EQ(int(starts.size()), s.SegCount);

    // The init segment as the player fetches it first: the tracks' timelines are not shifted.
    auto initPath = s.InitPath(base::Context());
    ASSERT_TRUE(initPath) << initPath.error().Message();
    std::vector<testing::BoxTrack> init = testing::WalkInit(*initPath);
    std::map<uint32_t, testing::BoxTrack> tracks;
    for (const auto& tr : init) {
      tracks[tr.id] = tr;
      EXPECT_GT(tr.timescale, 0u) << tr.handler;
      for (auto [duration, media] : tr.edits) EXPECT_EQ(media, 0) << tr.handler << ": an edit that moves the track";
    }
    ASSERT_EQ(tracks.size(), 2u);

    // Each segment walked as it is served, before a later restart may replace it.
    std::map<int, std::vector<testing::BoxTraf>> walked;
    for (Visit v : c.visits) {
      int from = v.from == kAfterFirstRun ? firstMissing(s, 0) - 1 : v.from;
      ASSERT_GE(from, 0);
      for (int n = from; n < from + v.count; ++n) {
        auto seg = waitSeg(s, n);
        ASSERT_TRUE(seg) << "segment " << n << ": " << seg.error().Message();
        walked[n] = testing::WalkSegment(*seg);
      }
    }
    EXPECT_EQ(restartReasons(e, s.ID), c.restarts);

    for (const auto& [n, trafs] : walked) {
      SCOPED_TRACE("segment " + std::to_string(n));
      ASSERT_EQ(trafs.size(), 2u);
      double videoReorder = 0;
      for (const testing::BoxTraf& f : trafs) {
        const testing::BoxTrack& tr = tracks[f.track];
        double ts = tr.timescale;
        EXPECT_LT(f.tfdt, uint64_t(1) << 62) << tr.handler << ": a negative decode time written unsigned";
        double at = double(f.tfdt) / ts, frame = double(f.firstDuration) / ts;
        if (tr.handler == "vide") {
          EXPECT_NEAR(at, starts[n], frame) << "video starts at its playlist place, within one frame";
          videoReorder = double(-f.minOffset) / ts;
        }
      }
      for (const testing::BoxTraf& f : trafs) {
        const testing::BoxTrack& tr = tracks[f.track];
        if (tr.handler != "soun") continue;
        // Audio is cut where the video's first frame is decoded: up to its reorder delay early.
        double at = double(f.tfdt) / tr.timescale, frame = double(f.firstDuration) / tr.timescale;
        EXPECT_GE(at, starts[n] - videoReorder - frame);
        EXPECT_LE(at, starts[n] + frame);
      }
      // Against the segment before it: no step back, and the video continues where it ended.
      auto before = walked.find(n - 1);
      if (before == walked.end()) continue;
      for (const testing::BoxTraf& f : trafs)
        for (const testing::BoxTraf& g : before->second) {
          if (f.track != g.track) continue;
          EXPECT_GT(f.tfdt, g.tfdt) << tracks[f.track].handler << " steps back";
          if (tracks[f.track].handler == "vide") {
            EXPECT_NEAR(double(g.tfdt + g.duration), double(f.tfdt), double(f.firstDuration)) << "video gap";
          }
        }
    }

    // The init segment the last run wrote places its tracks the same way.
    for (const auto& tr : testing::WalkInit(s.OutDir() + "/init.mp4")) {
      EXPECT_EQ(tr.timescale, tracks[tr.id].timescale);
      EXPECT_EQ(tr.edits, tracks[tr.id].edits);
    }
    e.m.Stop(s.ID, "client", "");
  }
}

// ---- The stand-in ffmpeg ----

// Stock HLS files of a copy run of a 20 s film (a keyframe every 2 s) and the film's grid.
struct Stock {
  explicit Stock(const testing::TempDir& t) {
    film = testing::MakeFilm(t.path() / "stock.mkv", 20);
    dir = t.file("stock");
    fs::create_directories(dir);
    ok = !film.empty() && testmedia::RunCommand({"ffmpeg",
                                                 "-nostdin",
                                                 "-v",
                                                 "error",
                                                 "-copyts",
                                                 "-i",
                                                 film,
                                                 "-map",
                                                 "0:0",
                                                 "-map",
                                                 "0:1",
                                                 "-c",
                                                 "copy",
                                                 "-f",
                                                 "hls",
                                                 "-hls_time",
                                                 "0",
                                                 "-hls_segment_type",
                                                 "fmp4",
                                                 "-hls_fmp4_init_filename",
                                                 "init.mp4",
                                                 "-hls_segment_filename",
                                                 dir + "/seg-%d.m4s",
                                                 dir + "/live.m3u8"}) == 0;
    auto cues = ReadMKVCues(film, 0);
    if (cues)
      if (auto g = BuildCopyGrid(*cues, 20000)) grid = std::make_shared<const SegmentGrid>(*g);
    ok = ok && grid && grid->Count() == 10;
  }
  std::string film, dir;
  std::shared_ptr<const SegmentGrid> grid;
  bool ok = false;
};

struct Fake : Engine {
  Fake() : Engine(ORVO_FAKE_FFMPEG), stock(t) {}
  void conf(const std::string& text) {
    fs::create_directories(t.file("transcode"));
    std::ofstream(t.file("transcode/fake.conf")) << "stock=" << stock.dir << "\n" << text;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(t.file("transcode/fake.calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  Stock stock;
};

TEST(SessionEngineFake, HardwareRunsDyingBeforeOutputAreDemotedDownToSoftware) {
  Fake f;
  ASSERT_TRUE(f.stock.ok);
  f.conf("hw_fail='Device creation failed: -22.'\n");
  Device vaapi{.ID = "vaapi:/dev/dri/renderD128", .Kind = "vaapi", .Label = "Intel iHD", .Path = "/dev/dri/renderD128"};
  auto s = f.session(f.stock.film, 20000, transcodePlan(), nullptr, HWPlan{&vaapi, true, true, true});
  ASSERT_TRUE(s->Start(1));
  auto seg = waitSeg(*s, 1);
  ASSERT_TRUE(seg) << seg.error().Message();
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_NE(c.find(" -start_number 1 "), std::string::npos) << c;
  EXPECT_NE(calls[0].find("-hwaccel_output_format vaapi"), std::string::npos);
  EXPECT_NE(calls[1].find("-hwaccel vaapi"), std::string::npos);
  EXPECT_EQ(calls[1].find("-hwaccel_output_format"), std::string::npos);
  EXPECT_EQ(calls[2].find("-hwaccel "), std::string::npos);
  EXPECT_NE(calls[2].find("h264_vaapi"), std::string::npos);
  EXPECT_EQ(calls[3].find("-init_hw_device"), std::string::npos);
  for (std::string_view step :
       {"(full) for session " + s->ID + " died without output — demoting to hybrid: Device creation failed: -22.",
        "(hybrid) for session " + s->ID + " died without output — demoting to encode",
        "(encode) for session " + s->ID + " died without output — demoting to software"})
    EXPECT_EQ(f.count(step), 1) << step;
  Info i = s->Snapshot();
  EXPECT_TRUE(i.SwFallback);
  EXPECT_FALSE(i.HW);
  EXPECT_EQ(i.State, "encoding");
}

TEST(SessionEngineFake, ACrashAfterOutputKeepsWhatWasWritten) {
  Fake f;
  ASSERT_TRUE(f.stock.ok);
  f.conf("count=1\nerr='Conversion failed!'\nstatus=1\n");
  auto s = f.session(f.stock.film, 20000, transcodePlan());
  ASSERT_TRUE(s->Start(0));
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().State == "error"; }));
  auto seg = waitSeg(*s, 0);
  ASSERT_TRUE(seg) << seg.error().Message();
  auto missing = s->WaitSegment(f.ctx, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "encoder failed: Conversion failed!");
  EXPECT_EQ(s->ErrDetail(), "Conversion failed!");
  EXPECT_EQ(f.count("crashed after"), 1);
  auto states = f.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].at("state"), "error");
  EXPECT_EQ(states[0].at("detail"), "Conversion failed!");
  EXPECT_FALSE(states[0].contains("reason"));
}

TEST(SessionEngineFake, ACopyRunThatLandsEarlierIsPlacedByItsTimestamps) {
  Fake f;
  ASSERT_TRUE(f.stock.ok);
  f.conf("shift=-2\n");
  auto s = f.session(f.stock.film, 20000, remuxPlan(), f.stock.grid);
  ASSERT_TRUE(s->Start(5));
  auto seg = waitSeg(*s, 5);
  ASSERT_TRUE(seg) << seg.error().Message();
  // Files 5 to 11 hold segments 3 to 9: each renamed to where it belongs.
  EXPECT_TRUE(Eventually([&] { return s->Snapshot().ProgressSeg == 10; }));
  for (int n = 3; n < 10; ++n) EXPECT_TRUE(fs::exists(s->SegPath(n))) << n;
  EXPECT_FALSE(fs::exists(s->SegPath(10)));
  EXPECT_FALSE(fs::exists(s->SegPath(11)));
  ASSERT_TRUE(waitSeg(*s, 3)) << "the landed segment is servable";
  EXPECT_EQ(f.count("slot jump"), 0);
  EXPECT_EQ(f.count("grid mismatch"), 0);
}

TEST(SessionEngineFake, ACorroboratedGridMismatchFailsTheSession) {
  Fake f;
  ASSERT_TRUE(f.stock.ok);
  f.conf("");
  // A grid that puts every bound after the first 500 ms late.
  SegmentGrid late = *f.stock.grid;
  for (std::size_t i = 1; i < late.BoundsMs.size(); ++i) late.BoundsMs[i] += 500;
  auto s = f.session(f.stock.film, 20000, remuxPlan(), std::make_shared<const SegmentGrid>(late));
  ASSERT_TRUE(s->Start(2));
  auto seg = waitSeg(*s, 2);
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().Message().rfind("grid_unreliable: copy-mode segment 2 starts at ", 0), 0u)
      << seg.error().Message();
  EXPECT_EQ(f.count("copy-mode grid mismatch — respawning run once to corroborate"), 1);
  EXPECT_EQ(f.count("copy-mode grid mismatch corroborated — degrading session to uniform grid"), 1);
  EXPECT_EQ(f.calls().size(), 2u);
  Info i = s->Snapshot();
  EXPECT_EQ(i.State, "error");
  EXPECT_EQ(i.ErrReason, "grid_unreliable");
  auto states = f.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].at("reason"), "grid_unreliable");
  // Every later wait answers the failure at once.
  EXPECT_EQ(s->WaitSegment(f.ctx, 5).error().Message(), seg.error().Message());
}

TEST(SessionEngineFake, AHangingRunIsKilledWithItsSession) {
  Fake f;
  ASSERT_TRUE(f.stock.ok);
  f.conf("count=1\nhang=1\n");
  auto s = f.session(f.stock.film, 20000, transcodePlan());
  ASSERT_TRUE(s->Start(0));
  ASSERT_TRUE(waitSeg(*s, 0));
  EXPECT_TRUE(f.m.Active());
  auto pending = s->WaitSegment(f.ctx, 1);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Is(ErrSegmentPending));
  EXPECT_EQ(f.count("Transcoder: segment 1 of session " + s->ID + " still pending after"), 1);
  pid_t pid = lastPid(f);
  s->Stop("idle", "");
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(f.m.Active());
}

// A player's wait for "init.mp4" of a transcode session whose run does what conf says, once the
// run began: the session, the answer and how long the wait took.
struct InitWait {
  std::shared_ptr<Session> s;
  base::Result<std::string> init = base::Fail("not waited");
  std::chrono::steady_clock::duration took{};
};
InitWait awaitInit(Fake& f, const std::string& conf) {
  InitWait w;
  f.conf(conf);
  w.s = f.session(f.stock.film, 20000, transcodePlan());
  if (!w.s->Start(0) || !Eventually([&] { return f.calls().size() == 1; })) return w;
  auto began = std::chrono::steady_clock::now();
  w.init = w.s->InitPath(f.ctx);
  w.took = std::chrono::steady_clock::now() - began;
  return w;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A run that never writes "init.mp4": the wait ends with its error at the limit, neither before
// it nor long after.
TEST(SessionEngineFake, AnInitThatNeverComesEndsItsWaitAtTheLimit) {
  Fake f;
  ASSERT_TRUE(f.stock.ok);
  EXPECT_EQ(f.m.InitWait, 15s) << "the limit a player's request is kept to";
  f.m.InitWait = 2s;
  InitWait w = awaitInit(f, "init_delay=never\n");
  ASSERT_FALSE(w.init) << *w.init;
  EXPECT_TRUE(w.init.error().Is(ErrSegmentWaitTimedOut)) << w.init.error().Message();
  EXPECT_GE(w.took, f.m.InitWait) << seconds(w.took) << " s";
  // Generous, so a busy machine passes: it only catches a wait that outlives its limit.
  EXPECT_LT(w.took, f.m.InitWait + 10s) << seconds(w.took) << " s";
  EXPECT_FALSE(fs::exists(w.s->OutDir() + "/init.mp4"));
  EXPECT_EQ(w.s->Snapshot().State, "encoding") << "a late init says nothing against the run";
}

// A run that writes "init.mp4" late, but within the server's own limit: the wait lasts until
// the file is complete and answers its path.
TEST(SessionEngineFake, AnInitWrittenLateWithinTheLimitIsAwaited) {
  Fake f;
  ASSERT_TRUE(f.stock.ok);
  InitWait w = awaitInit(f, "init_delay=3\n");
  ASSERT_TRUE(w.init) << w.init.error().Message() << " after " << seconds(w.took) << " s";
  EXPECT_EQ(*w.init, w.s->OutDir() + "/init.mp4");
  EXPECT_TRUE(initComplete(*w.init));
  // The run writes it 3 s after it began, which was a moment before the wait began.
  EXPECT_GE(w.took, 2s) << "the file came late";
}

TEST(SessionHelpers, ClockTextInitFilesAndQuality) {
  EXPECT_EQ(fmtClock(3605000), "1:00:05");
  EXPECT_EQ(fmtClock(65999), "1:05");
  EXPECT_EQ(qualityPreset("fast"), (std::pair<std::string, int>{"veryfast", 21}));
  EXPECT_EQ(qualityPreset("max"), (std::pair<std::string, int>{"slow", 18}));
  EXPECT_EQ(qualityPreset("speed"), (std::pair<std::string, int>{"superfast", 23}));
  EXPECT_EQ(qualityPreset("quality"), (std::pair<std::string, int>{"medium", 19}));

  testing::TempDir t;
  auto box = [](std::string type, std::string body) {
    uint32_t n = uint32_t(8 + body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + type + body;
  };
  auto write = [&](const std::string& data) {
    std::ofstream(t.file("init.mp4"), std::ios::binary) << data;
    return initComplete(t.file("init.mp4"));
  };
  std::string moov = box("moov", std::string(20, 'x'));
  EXPECT_TRUE(write(box("ftyp", "isom") + moov));
  EXPECT_FALSE(write(box("ftyp", "isom") + moov.substr(0, moov.size() - 1))) << "cut short";
  // A 64-bit size before the moov.
  std::string wide = std::string("\0\0\0\1free", 8) + std::string("\0\0\0\0\0\0\0\x14", 8) + "abcd";
  EXPECT_TRUE(write(wide + moov));
  EXPECT_FALSE(write(box("ftyp", "isom")));
  EXPECT_FALSE(initComplete(t.file("missing.mp4")));
}

}  // namespace
}  // namespace orvo::transcode
