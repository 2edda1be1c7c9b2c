// The dashboard routes over the real server: now-playing cards, the command route, metrics,
// activities and logs, and the now-playing hooks.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/now_playing_card.h"
#include "api_fixture.h"
#include "base/json.h"
#include "events/bus.h"
#include "logbuf/core.h"
#include "nowplaying/registry.h"
#include "store/activity.h"
#include "store/item_rows.h"
#include "sysmon/monitor.h"
#include "transcode/records.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

mediafacts::ProbedStream stream(int index, std::string type, std::string codec, std::string lang, int channels = 0,
                                int64_t bitrate = 0, bool def = false) {
  mediafacts::ProbedStream s;
  s.Index = index;
  s.Type = std::move(type);
  s.Codec = std::move(codec);
  s.Language = std::move(lang);
  s.Channels = channels;
  s.Bitrate = bitrate;
  s.Default = def;
  return s;
}

// Each test gets its own store, registry and logs. SetUp does not start the server, so that a test
// can still change services or preferences before it calls serve().
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    f.withVerifier();
    f.grant("u-owner", "owner");
    auth = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
    lib = f.library("/media/films");
    store::ProbedFile p;
    p.Path = "/media/films/Heat (1995).mkv";
    p.Title = "Heat";
    p.Year = 1995;
    p.SizeBytes = 5'000'000'000;
    p.Container = "mkv";
    p.VideoCodec = "h264";
    p.Bitrate = 8'000'000;
    p.Width = 1920;
    p.Height = 1080;
    // The video stream has no bitrate of its own, which leaves the file's 8,000,000 bit/s as the
    // source figure on the cards.
    auto video = stream(0, "video", "h264", "", 0, 0);
    video.FrameRate = 23.976;
    // The default audio is the second one, French AAC, so a card that simply took the first audio
    // stream would show English and fail.
    p.Streams = {video, stream(1, "audio", "ac3", "eng", 6, 640'000),
                 stream(2, "audio", "aac", "fre", 2, 128'000, true), stream(3, "subtitle", "subrip", "eng")};
    film = f.film(lib, p);
    f.services().nowPlaying = &registry;
    f.services().monitor = &monitor;
    f.services().logCore = &logs;
    // Reads the member at each call, so a test can fill in sessions later and the server sees it.
    f.services().sessions.List = [this] { return sessions; };
    // Records each stop as id|reason|detail and reports success, so tests can compare whole calls
    // as text.
    f.services().sessions.Stop = [this](std::string_view id, std::string_view reason, std::string_view detail) {
      stopped.push_back(std::string(id) + "|" + std::string(reason) + "|" + std::string(detail));
      return true;
    };
  }

  // The device id is the part that differs between entries of one test and gives each its own id.
  // The user is never granted in this fixture, which is why the cards carry no userName.
  nowplaying::Entry entry(const std::string& device) {
    nowplaying::Entry e;
    e.UserID = "u-house";
    e.DeviceID = device;
    e.ItemID = film.item;
    e.TimeMs = 1000;
    e.DurationMs = 7'000'000;
    e.Lan = true;
    return e;
  }
  json::array cards() {
    auto r = f.get("/v1/now-playing", auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("items").as_array();
  }
  // The id goes into the path unchanged, so malformed ids can be sent too.
  listener::testing::Response command(const std::string& npID, const std::string& body) {
    return f.send({"POST", "/v1/now-playing/" + npID + "/command", auth, body});
  }

  APIFixture f;
  std::string auth;
  int64_t lib = 0;
  APIFixture::Film film;
  nowplaying::Registry registry;
  sysmon::Monitor monitor{base::Logger(std::make_shared<orvo::testing::CaptureLog>()), nullptr};
  logbuf::Core logs{"", [] { return std::vector<std::string>(); }};
  std::vector<transcode::Info> sessions;
  std::vector<std::string> stopped;
};

TEST_F(Dashboard, Cards) {
  transcode::Info s;
  s.ID = "sess-1";
  // Points at the French stream, while the entry bound to this session asks for English; the card
  // must follow the session.
  s.AudioStreamIndex = 2;
  s.Video = "transcode";
  s.Audio = "copy";
  s.Subtitle = "burn";
  // The audio is copied, so its source rate is added to this target: 4000 + 128 = 4128 kbit/s on
  // the card.
  s.TargetVideoBitrateKbps = 4000;
  s.SourceVideoRange = "HDR10";
  sessions = {s};

  // A subtitle index of -1 means off, and index 0 without a session still counts as a sidecar but
  // has no language, since stream 0 is the video. An unknown part falls back to the film's own
  // file. canTerminate is true when the player is known or a live session is bound; a session
  // missing from the list counts as direct play.
  struct Case {
    std::string name;
    std::function<void(nowplaying::Entry&)> setup;
    std::map<std::string, std::string> want;  // key -> JSON text; "-" for absent
  } cases[] = {
      {"direct play, nothing chosen",
       [](nowplaying::Entry&) {},
       {{"playback", "\"directplay\""},
        {"audioLanguage", "\"fre\""},
        {"audioCodec", "\"aac\""},
        {"audioChannels", "2"},
        {"canTerminate", "false"},
        {"connection", "\"local\""},
        {"subtitle", "-"},
        {"sessionId", "-"},
        {"bandwidthKbps", "0"},
        {"title", "\"Heat\""},
        {"year", "1995"},
        {"container", "\"mkv\""},
        {"sourceBitrateKbps", "8000"},
        {"sourceWidth", "1920"},
        {"sourceHeight", "1080"},
        {"sizeBytes", "5000000000"},
        {"videoFrameRate", "23.976"},
        {"hdr", "false"},
        {"videoRange", "\"SDR\""},
        {"userName", "-"}}},
      {"audio and subtitle chosen, player known",
       [](nowplaying::Entry& e) {
         e.AudioStreamIndex = 1;
         e.SubtitleStreamIndex = 3;
         e.PlayerProduct = "Orvo Web";
       },
       {{"audioLanguage", "\"eng\""},
        {"audioChannels", "6"},
        {"subtitle", "\"sidecar\""},
        {"subtitleLanguage", "\"eng\""},
        {"subtitleCodec", "\"subrip\""},
        {"canTerminate", "true"},
        {"playerProduct", "\"Orvo Web\""}}},
      {"subtitles off",
       [](nowplaying::Entry& e) { e.SubtitleStreamIndex = -1; },
       {{"subtitle", "-"}, {"subtitleLanguage", "-"}}},
      {"subtitle index 0 without a session",
       [](nowplaying::Entry& e) { e.SubtitleStreamIndex = 0; },
       {{"subtitle", "\"sidecar\""}, {"subtitleLanguage", "-"}}},
      {"a part of another item",
       [](nowplaying::Entry& e) { e.PartID = 987654; },
       {{"sizeBytes", "5000000000"}, {"container", "\"mkv\""}}},
      {"remote without a connection", [](nowplaying::Entry& e) { e.Lan = false; }, {{"connection", "\"remote\""}}},
      {"bound to a session",
       [](nowplaying::Entry& e) {
         e.SessionID = "sess-1";
         e.AudioStreamIndex = 1;
       },
       {{"playback", "\"transcode\""},
        {"sessionId", "\"sess-1\""},
        {"audioLanguage", "\"fre\""},
        {"subtitle", "\"burn\""},
        {"targetContainer", "\"fmp4\""},
        {"targetBitrateKbps", "4128"},
        {"videoRange", "\"HDR10\""},
        {"canTerminate", "true"},
        {"bandwidthKbps", "0"},
        {"doViStripped", "-"}}},
      {"a session that is gone",
       [](nowplaying::Entry& e) { e.SessionID = "sess-gone"; },
       {{"playback", "\"directplay\""}, {"sessionId", "-"}, {"canTerminate", "false"}}},
  };
  f.serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the device id, so the cases pile up in one registry without
    // replacing each other and each card is found by its own id.
    auto e = entry(c.name);
    c.setup(e);
    registry.Report(e, "playing");
    const json::object* found = nullptr;
    // Must outlive found, which points into it.
    auto got = cards();
    for (const auto& card : got)
      if (card.at("id").as_string() == e.WireID()) found = &card.as_object();
    ASSERT_TRUE(found);
    const auto& card = *found;
    for (const auto& [key, want] : c.want) {
      SCOPED_TRACE(key);
      if (want == "-") {
        EXPECT_FALSE(card.contains(key));
      } else {
        // Fatal, because at() would throw on a missing key and end the remaining cases.
        ASSERT_TRUE(card.contains(key));
        std::string text;
        base::AppendJSON(text, card.at(key));  // numbers in the server's own form
        EXPECT_EQ(text, want);
      }
    }
  }
}

TEST_F(Dashboard, CardsSkipDeletedItemsAndWithoutRegistryAreEmpty) {
  f.serve();
  auto gone = entry("a");
  // No such item is in the store, so this playback gets no card, while the one beside it still
  // appears.
  gone.ItemID = 424242;
  registry.Report(gone, "playing");
  registry.Report(entry("b"), "paused");
  auto got = cards();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("state"), "paused");
  EXPECT_EQ(got[0].at("deviceId"), "b");
}

TEST(SessionTargetKbps, Figures) {
  store::MediaRow media;
  media.Bitrate = 8'000'000;
  store::StreamRow video, audio;
  audio.Bitrate = 640'000;
  // With no target the overall media rate is used alone, because it already includes the audio:
  // 8000, not 8640. A video stream's own rate needs the audio added: 7000 + 640 = 7640. Session
  // targets replace the source figure for each stream: 3000 + 192 = 3192, or 3000 + 640 = 3640
  // when only the video has one.
  struct Case {
    std::string name;
    int targetVideo, targetAudio;
    std::optional<int64_t> videoRate;
    bool withMedia;
    int64_t want;
  } cases[] = {
      {"media rate holds the audio", 0, 0, std::nullopt, true, 8000},
      {"video stream rate plus audio", 0, 0, 7'000'000, true, 7640},
      {"session targets", 3000, 192, 7'000'000, true, 3192},
      {"video target, source audio", 3000, 0, std::nullopt, true, 3640},
      {"nothing known but audio", 0, 0, std::nullopt, false, 640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcode::Info s;
    s.TargetVideoBitrateKbps = c.targetVideo;
    s.TargetAudioBitrateKbps = c.targetAudio;
    // An empty rate means that the video stream does not state one; the function then turns to the
    // media row, which may be null as well.
    video.Bitrate = c.videoRate;
    EXPECT_EQ(sessionTargetKbps(c.withMedia ? &media : nullptr, &video, &audio, s).total, c.want);
  }
}

TEST_F(Dashboard, CommandChecksAndEffects) {
  std::vector<events::EventPtr> published;
  // The subscription has to exist before the first command. It takes only command events, so the
  // queue size below counts commands and nothing else.
  auto sub = f.bus().SubscribeFuncN(64, [](const events::Event& e) { return e.type == "session.command"; });
  f.serve();
  // Two playbacks that differ in having a session: stop must reach the transcoder for one and only
  // send an event for the other.
  auto direct = entry("direct");
  registry.Report(direct, "playing");
  auto bound = entry("bound");
  bound.SessionID = "sess-9";
  registry.Report(bound, "playing");

  struct Case {
    std::string name, npID, body;
    int status;
    std::string title;
  } cases[] = {
      {"not JSON", direct.WireID(), "nope", 400, "Invalid command"},
      {"capital action", direct.WireID(), R"({"action":"STOP"})", 400, "Invalid command"},
      {"no action", direct.WireID(), R"({"message":"hi"})", 400, "Invalid command"},
      {"message not text", direct.WireID(), R"({"action":"pause","message":5})", 400, "Invalid command"},
      {"message without text", direct.WireID(), R"({"action":"message"})", 400, "A message command needs a message"},
      {"empty message", direct.WireID(), R"({"action":"message","message":""})", 400,
       "A message command needs a message"},
      {"padded id", direct.WireID() + "=", R"({"action":"play"})", 404, "No such playback"},
      {"unknown id", "dW5rbm93bg", R"({"action":"play"})", 404, "No such playback"},
  };
  // Action names are matched with their case, and a message that is present must be text. The
  // playback id is compared in its exact form, so a single added "=" makes it unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = command(c.npID, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ProblemTitle(r), c.title);
  }
  // A refused command must not reach any player.
  EXPECT_EQ(sub.Queue().size(), 0u);

  EXPECT_EQ(command(direct.WireID(), R"({"action":"pause","message":"dinner"})").status, 204);
  EXPECT_EQ(command(direct.WireID(), R"({"action":"stop"})").status, 204);
  EXPECT_TRUE(stopped.empty());  // no session to stop; the entry stays
  EXPECT_TRUE(registry.Get(direct.ID()));
  EXPECT_EQ(command(bound.WireID(), R"({"action":"stop","message":"bye"})").status, 204);
  // The message of the command is passed on as the detail of the stop.
  EXPECT_EQ(stopped, (std::vector<std::string>{"sess-9|terminated|bye"}));
  // The entry stays in the registry but no longer names the stopped session.
  EXPECT_EQ(registry.Get(bound.ID())->SessionID, "");

  // Declarators are evaluated from left to right, so the three names match the order in which the
  // commands were sent.
  auto pause = sub.Queue().TryPop(), stopDirect = sub.Queue().TryPop(), stopBound = sub.Queue().TryPop();
  ASSERT_TRUE(pause && stopDirect && stopBound);
  // The whole text is compared, which also fixes the key order and the item id being a string.
  EXPECT_EQ(json::serialize(*pause->data), R"({"action":"pause","deviceId":"direct","itemId":")" +
                                               std::to_string(film.item) + R"(","message":"dinner","npId":")" +
                                               direct.WireID() + R"(","userId":"u-house"})");
  EXPECT_FALSE(stopDirect->data->as_object().contains("sessionId"));
  EXPECT_EQ(stopBound->data->as_object().at("sessionId").as_string(), "sess-9");
}

TEST_F(Dashboard, QueryClamps) {
  // The monitor reads this variable through its clock function, so the test moves time by adding
  // to it and nothing has to wait.
  int64_t now = 1'700'000'000'000;
  sysmon::Monitor clocked(base::Logger(std::make_shared<orvo::testing::CaptureLog>()), nullptr,
                          {.nowMs = [&] { return now; }});
  // At one second per tick this is 4000 seconds of history, more than the largest window of 3600,
  // so the clamp and not a lack of samples sets the size.
  for (int i = 0; i < 4000; ++i) {
    now += 1000;
    clocked.Tick();
  }
  f.services().monitor = &clocked;
  // More than the 2000 lines a request may get, for the same reason.
  for (int i = 0; i < 2100; ++i) {
    logbuf::Entry e;
    e.level = "info";
    e.msg = "line " + std::to_string(i);
    logs.Add(e);
  }
  for (int i = 0; i < 3; ++i) {
    store::ActivityRow row;
    row.At = 1000 + i;
    row.Kind = "k";
    row.Level = "info";
    row.Title = "t";
    ASSERT_TRUE(f.st().AppendActivity(base::Context(), row));
  }
  f.serve();

  auto count = [&](const std::string& target, const std::string& key) {
    auto r = f.get(target, auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return int64_t(json::parse(r.body).at(key).as_array().size());
  };
  // Asks the monitor directly with the window the route should have used. The clock stands still
  // from here on, so both answers cover the same samples.
  auto bw = [&](int64_t seconds) { return int64_t(clocked.SnapshotBandwidth(std::chrono::seconds(seconds)).size()); };
  struct Case {
    std::string target, key;
    int64_t want;
  } cases[] = {
      {"/v1/metrics?window=1", "bandwidth", bw(5)},
      {"/v1/metrics?window=100000", "bandwidth", bw(3600)},
      {"/v1/metrics?window=abc", "bandwidth", bw(120)},
      {"/v1/metrics", "bandwidth", bw(120)},
      {"/v1/metrics?window=30", "bandwidth", bw(30)},
      {"/v1/metrics?window=99999999999999999999", "bandwidth", bw(120)},
      {"/v1/logs?limit=0", "items", 1},
      {"/v1/logs?limit=-3", "items", 1},
      {"/v1/logs?limit=9999", "items", 2000},
      {"/v1/logs", "items", 500},
      {"/v1/logs?limit=7", "items", 7},
      {"/v1/activities?limit=0", "items", 0},
      {"/v1/activities?limit=2", "items", 2},
      {"/v1/activities?offset=-5", "items", 3},
      {"/v1/activities?offset=2", "items", 1},
  };
  // The window is kept within 5 to 3600 seconds, and a missing, unreadable or overflowing one
  // gives 120. The log limit is kept within 1 to 2000 with 500 as the default. Activities allow a
  // limit of 0, and a negative offset counts as 0, so all three rows come back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(count(c.target, c.key), c.want);
  }
  // If both windows held the same number of samples, the comparisons above could not tell a clamp
  // from a default.
  EXPECT_GT(bw(3600), bw(120));
  auto meta = [&](const std::string& target) {
    return json::serialize(json::parse(f.get(target, auth).body).at("meta"));
  };
  EXPECT_EQ(meta("/v1/activities?limit=0"), R"({"offset":0,"limit":0,"total":3})");
  // A limit of 201 is cut to 200. An offset too large for 64 bits becomes the largest int64, while
  // the metrics window falls back to its default in that case.
  EXPECT_EQ(meta("/v1/activities?limit=201&offset=-5"), R"({"offset":0,"limit":200,"total":3})");
  EXPECT_EQ(meta("/v1/activities?offset=99999999999999999999"),
            R"({"offset":9223372036854775807,"limit":50,"total":3})");
  // Activities come newest first: the rows were stamped 1000, 1001 and 1002.
  auto newest = json::parse(f.get("/v1/activities?limit=1", auth).body).at("items").at(0).as_object();
  EXPECT_EQ(newest.at("at"), 1002);
  EXPECT_FALSE(newest.contains("detail") || newest.contains("libraryId"));
  auto last = json::parse(f.get("/v1/logs?limit=1", auth).body).at("items").at(0);
  EXPECT_EQ(last.at("msg"), "line 2099");
}

TEST_F(Dashboard, PausedStopHookStopsAndTells) {
  ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:terminatePausedMinutes", "1"));
  // An empty filter lets every event type through, which the order check below needs.
  auto sub = f.bus().SubscribeFuncN(64, {});
  f.serve();  // builds the server, which installs the hooks
  ASSERT_TRUE(registry.PausedLimit && registry.OnExpire && registry.OnPausedStop);
  EXPECT_EQ(registry.PausedLimit(), std::chrono::minutes(1));
  auto e = entry("tv");
  e.SessionID = "sess-3";
  e.State = "paused";
  // The hook is called directly, so the test does not wait for the minute to pass.
  registry.OnPausedStop(e);
  EXPECT_EQ(stopped, (std::vector<std::string>{
                         "sess-3|terminated|Playback was stopped because it was paused for more than 1 minute."}));
  std::vector<std::string> types;
  while (auto ev = sub.Queue().TryPop()) types.push_back(ev->type);
  EXPECT_NE(std::find(types.begin(), types.end(), "session.command"), types.end());
  // The player is told to stop before the playback is announced as ended.
  EXPECT_EQ(types.back(), "media.stop");
  EXPECT_TRUE(f.logs().contains("[Now] stopping item " + std::to_string(film.item) +
                                " for user u-house — paused for more than 1 minute"));

  // The limit is read anew at each stop, so a changed preference works without building the server
  // again. The second text also checks the plural, "5 minutes" after "1 minute".
  ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:terminatePausedMinutes", "5"));
  stopped.clear();
  registry.OnPausedStop(e);
  EXPECT_EQ(stopped, (std::vector<std::string>{
                         "sess-3|terminated|Playback was stopped because it was paused for more than 5 minutes."}));
}

// The hooks need a registry, a store and a bus but no verifier: without one no route group is
// built, yet an expired playback still keeps its last position and ends with "media.stop".
TEST(NowPlayingHooks, WiredWithoutAVerifier) {
  APIFixture f;
  store::ProbedFile p;
  p.Path = "/media/films/Heat (1995).mkv";
  p.Title = "Heat";
  auto film = f.film(f.library("/media/films"), p);
  nowplaying::Registry registry;
  f.services().nowPlaying = &registry;
  auto sub = f.bus().SubscribeFuncN(64, {});
  f.serve();
  ASSERT_TRUE(registry.PausedLimit && registry.OnExpire && registry.OnPausedStop);
  nowplaying::Entry e;
  e.UserID = "u-house";
  e.DeviceID = "tv";
  e.ItemID = film.item;
  // Position 420,000 of 1,000,000 ms is 42 percent, well inside the film, so there is a position
  // worth keeping.
  e.TimeMs = 420000;
  e.DurationMs = 1000000;
  e.UpdatedAt = std::chrono::system_clock::now();
  registry.OnExpire(e);
  std::vector<std::string> types;
  while (auto ev = sub.Queue().TryPop()) types.push_back(ev->type);
  // The position is saved first and the stop announced after it, with no other event in between.
  EXPECT_EQ(types, (std::vector<std::string>{"timeline.item", "media.stop"}));
}

}  // namespace
