// Playback progress over the real HTTP server and store: the five routes' answers, the watch
// state they write, the now-playing registry and the events read from a bus subscription, the
// watched point, the session binding, and the last position of an expired entry.
#include "api/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>

#include "api/watch_state.h"
#include "api_fixture.h"
#include "nowplaying/registry.h"
#include "store/analysis_rows.h"
#include "store/prefs.h"
#include "store/user_state.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace json = boost::json;

namespace {

// Whether every object in v has its keys in byte order, as published maps must.
bool keysSorted(const json::value& v) {
  // An array has no keys of its own, but the objects inside it are checked by calling this
  // function again.
  if (v.is_array()) return std::all_of(v.as_array().begin(), v.as_array().end(), keysSorted);
  if (!v.is_object()) return true;
  std::string_view prev;
  bool first = true;
  for (const auto& kv : v.as_object()) {
    // The first flag is needed because prev starts empty, and an empty first key would otherwise
    // count as out of order.
    if (!first && kv.key() <= prev) return false;
    first = false;
    prev = kv.key();
    if (!keysSorted(kv.value())) return false;
  }
  return true;
}

// Runs a server with a now-playing registry and a made-up session list, signed in as user u1 on
// device tv. Reports go in through timeline or post, and their effects are read in three places:
// the registry, the stored user state and the queued events. The members are built in the order
// they are declared, and areas, prefs and watch each use ones above them, so that order has to
// stay.
struct Progress {
  APIFixture f;
  orvo::testing::TempDir media;
  nowplaying::Registry reg;
  int64_t lib = 0;
  APIFixture::Film film;
  std::string auth;
  events::Subscription sub;
  // Session id to owning user. Only s-mine belongs to the user whose token the requests carry.
  std::map<std::string, std::string> liveSessions{{"s-mine", "u1"}, {"s-other", "u2"}};
  // The session ids that the callback accepted, in call order; refused ones are not recorded.
  std::vector<std::string> touched;
  // The watched point and last position over the server's store and bus.
  StoreAreas areas = AreasOf(&f.st());
  store::StorePrefs prefs{*areas.serverState};
  WatchState watch{prefs, *areas.analysis, *areas.userState, &f.bus(), base::DefaultLogger()};

  Progress() {
    f.withVerifier();
    // The registry and the session callback are placed in the services before serve starts the
    // server.
    f.services().nowPlaying = &reg;
    f.services().sessions.TouchOwned = [this](std::string_view id, std::string_view user) {
      auto it = liveSessions.find(std::string(id));
      // An unknown session and one that belongs to somebody else give the same answer, so the
      // caller cannot tell them apart.
      if (it == liveSessions.end() || it->second != user) return false;
      touched.emplace_back(id);
      return true;
    };
    f.serve();
    lib = f.library(media.path().string());
    film = f.film(lib, media.file("Film.mkv"));
    f.grant("u1", "household");
    auth = "Authorization: Bearer " + f.token({.userId = "u1", .role = "household", .deviceId = "tv"}) + "\r\n";
    // Subscribing last keeps whatever the setup publishes out of the queue. No filter is given, so
    // media and timeline events arrive in one queue and their relative order can be checked.
    sub = f.bus().SubscribeFuncN(256, {});
  }
  listener::testing::Response post(const std::string& path, const std::string& body,
                                   const std::string& method = "POST") {
    return f.send({method, path, auth, body});
  }
  listener::testing::Response timeline(const std::string& state, int64_t timeMs, int64_t durationMs,
                                       const std::string& extra = "") {
    // The item id is sent as a JSON string, since the route refuses a bare number. extra is pasted
    // in before the closing brace, so it has to begin with a comma.
    return post("/v1/timeline", "{\"itemId\":\"" + std::to_string(film.item) + "\",\"state\":\"" + state +
                                    "\",\"timeMs\":" + std::to_string(timeMs) +
                                    ",\"durationMs\":" + std::to_string(durationMs) + extra + "}");
  }
  // The events published since the last call: "type state" each, and their payloads.
  std::vector<std::string> events(std::vector<json::object>* payloads = nullptr) {
    // Empties the queue, so tests also call this just to discard events before the step they want
    // to check. Payloads are appended to the vector, which keeps what it held before.
    std::vector<std::string> out;
    while (auto ev = sub.Queue().TryPop()) {
      auto o = ev->data->as_object();
      EXPECT_TRUE(keysSorted(o)) << ev->type << " " << json::serialize(o);
      // at throws if an event has no state, so this helper suits only events that carry one.
      out.push_back(ev->type + " " + std::string(o.at("state").as_string()));
      if (payloads) payloads->push_back(o);
    }
    return out;
  }
  store::UserState state() { return f.st().UserState(base::Context(), "u1", film.item); }
  // Writes the row directly, so tests can plant values that PATCH would refuse, such as a
  // threshold of 40.
  void pref(const std::string& key, const std::string& value) {
    ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:" + key, value));
  }
  void credits(std::vector<std::pair<int64_t, bool>> starts) {
    // The rows replace the part's earlier credits markers, so an empty list clears what the
    // previous case left.
    std::vector<store::MarkerRow> rows;
    for (auto [start, final] : starts)
      rows.push_back({.Type = "credits",
                      .StartMs = start,
                      .EndMs = start + 1000,
                      .Final = final,
                      .Source = "chromaprint",
                      .Version = 1});
    ASSERT_TRUE(f.st().ReplaceMarkers(base::Context(), film.part, "credits", rows));
  }
};

TEST(Progress, TimelineRefusesMalformedReports) {
  Progress p;
  std::string item = std::to_string(p.film.item);
  // The title separates two kinds of refusal. A wrong JSON type, such as a numeric itemId or a
  // timeMs of 1.5, is an invalid body. A value of the right type that makes no sense, such as
  // "Playing" or -1, is an invalid timeline. A well-formed id without an item gives 404.
  struct Case {
    std::string body;
    int status;
    std::string title;
  } cases[] = {
      {"", 400, "Invalid body"},
      {"[1]", 400, "Invalid body"},
      {"{\"itemId\":" + item + ",\"state\":\"playing\"}", 400, "Invalid body"},
      {"{\"itemId\":\"" + item + "\",\"state\":\"playing\",\"timeMs\":1.5}", 400, "Invalid body"},
      {"{\"itemId\":\"" + item + "\",\"state\":\"playing\",\"player\":\"x\"}", 400, "Invalid body"},
      {"{\"itemId\":\"0\",\"state\":\"playing\"}", 400, "Invalid timeline"},
      {"{\"itemId\":\"-5\",\"state\":\"playing\"}", 400, "Invalid timeline"},
      {"{\"itemId\":\"abc\",\"state\":\"playing\"}", 400, "Invalid timeline"},
      {"{\"itemId\":\"" + item + "\",\"state\":\"Playing\"}", 400, "Invalid timeline"},
      {"{\"itemId\":\"" + item + "\",\"state\":\"playing\",\"timeMs\":-1}", 400, "Invalid timeline"},
      {"{\"itemId\":\"" + item + "\",\"state\":\"playing\",\"durationMs\":-1}", 400, "Invalid timeline"},
      {"{\"itemId\":\"999999\",\"state\":\"playing\"}", 404, "No such item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = p.post("/v1/timeline", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ProblemTitle(r), c.title);
  }
  // A refused report must leave no trace, neither an event nor a registry entry.
  EXPECT_TRUE(p.events().empty());
  EXPECT_TRUE(p.reg.List().empty());

  // A part id that is no number and an unknown connection are dropped without an error.
  auto r = p.timeline("playing", 1000, 0,
                      ",\"partId\":\"x\",\"connection\":\"LAN\",\"playQueueItemId\":\"q\",\"unknown\":[1]");
  EXPECT_EQ(r.status, 204) << r.body;
  auto e = p.reg.List();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].PartID, 0);
  EXPECT_EQ(e[0].Connection, "");
  // The device comes from the token, since the report does not send one.
  EXPECT_EQ(e[0].DeviceID, "tv");
  EXPECT_EQ(e[0].RemoteAddr, "127.0.0.1");
  // The flag is set although the connection text was dropped, so it does not depend on what the
  // client claims.
  EXPECT_TRUE(e[0].Lan);
}

TEST(Progress, ReportsWriteStateAndPublishEvents) {
  // The steps below share one server and one film and depend on each other. Setting watched to
  // false resets the stored flag, but the registry entry stays as the last report left it.
  Progress p;
  const int64_t D = 1000000;  // watched from 900,000 ms (90 %)
  std::vector<json::object> payloads;

  ASSERT_EQ(p.timeline("paused", 800000, D,
                       ",\"partId\":\"" + std::to_string(p.film.part) +
                           "\",\"connection\":\"local\",\"player\":{\"product\":\"Orvo TV\",\"version\":\"2\"}")
                .status,
            204);
  // The first report opens an entry, so media.play comes out with the state "playing" even though
  // the report says "paused". The timeline event that follows carries the reported state.
  EXPECT_EQ(p.events(&payloads), (std::vector<std::string>{"media.play playing", "timeline.item paused"}));
  auto& play = payloads[0];
  EXPECT_EQ(play.at("itemId"), json::value(std::to_string(p.film.item)));
  EXPECT_EQ(play.at("userId"), "u1");
  EXPECT_EQ(play.at("deviceId"), "tv");
  // The event and the registry must agree on the id, so a client can match the event to its entry.
  EXPECT_EQ(play.at("npId"), json::value(p.reg.List()[0].WireID()));
  EXPECT_EQ(play.at("timeMs"), 800000);
  EXPECT_EQ(play.at("durationMs"), D);
  EXPECT_EQ(play.at("lan"), true);
  EXPECT_EQ(play.at("connection"), "local");
  // Parts the report left out appear as empty strings, and the version it sent is not passed on.
  EXPECT_EQ(json::serialize(play.at("player")), R"({"name":"","platform":"","product":"Orvo TV"})");
  EXPECT_FALSE(play.contains("sessionId"));
  EXPECT_EQ(payloads[1].at("itemId"), json::value(std::to_string(p.film.item)));
  // 800,000 is below the watched point of 900,000, so the position is saved and the film stays
  // unwatched.
  EXPECT_EQ(p.state().ViewOffsetMs, 800000);
  EXPECT_FALSE(p.state().Watched);
  EXPECT_FALSE(
      p.f.logs()
          .starting("[Now] user u1 started item " + std::to_string(p.film.item) + " on Orvo TV (local from 127.0.0.1)")
          .empty());

  // Crossing the watched point while playing: resume, then the scrobble.
  ASSERT_EQ(p.timeline("playing", 900500, D).status, 204);
  EXPECT_EQ(p.events(),
            (std::vector<std::string>{"media.resume playing", "media.scrobble playing", "timeline.item playing"}));
  // 900,500 is past the point while the previous report, 800,000, was below it. That step across
  // the point is what scrobbles.
  EXPECT_TRUE(p.state().Watched);
  EXPECT_EQ(p.state().ViewCount, 1);

  // A "stopped" crossing after earlier reports below the point: stop, scrobble, timeline.
  p.f.st().SetWatched(base::Context(), "u1", p.film.item, false);
  // Moves the position back below the point, so that the next report crosses it again.
  ASSERT_EQ(p.timeline("playing", 100000, D).status, 204);
  p.events();
  ASSERT_EQ(p.timeline("stopped", 950000, D).status, 204);
  EXPECT_EQ(p.events(),
            (std::vector<std::string>{"media.stop stopped", "media.scrobble stopped", "timeline.item stopped"}));
  // A stop removes the entry, which is why the next "playing" report counts as a new start.
  EXPECT_TRUE(p.reg.List().empty());

  // A first report already past the point marks the item watched but scrobbles nothing; a
  // "stopped" for an entry the registry does not hold publishes no media event.
  p.f.st().SetWatched(base::Context(), "u1", p.film.item, false);
  ASSERT_EQ(p.timeline("playing", 950000, D).status, 204);
  EXPECT_EQ(p.events(), (std::vector<std::string>{"media.play playing", "timeline.item playing"}));
  EXPECT_TRUE(p.state().Watched);
  ASSERT_EQ(p.timeline("ended", 950000, D).status, 204);
  ASSERT_EQ(p.timeline("stopped", 950000, D).status, 204);
  // "ended" closes the entry and "stopped" then finds none, so a single media.stop appears.
  // Nothing scrobbles, because the film was already marked watched by the first report.
  EXPECT_EQ(p.events(),
            (std::vector<std::string>{"media.stop stopped", "timeline.item ended", "timeline.item stopped"}));

  // Every end that marks the film watched scrobbles once: after a stop (the registry no longer
  // holds the entry), and after playing below the point whatever position the end reports.
  struct EndCase {
    // The first report starts playback and its events are discarded; only the later ones are
    // compared with want. In the first case the stop at 600,000 is below the point, the first
    // "ended" scrobbles, and the second finds the film already watched and adds only its timeline
    // event.
    std::vector<std::pair<std::string, int64_t>> reports;
    std::vector<std::string> want;  // the events of the reports after the first
  } ends[] = {
      {{{"playing", 500000}, {"stopped", 600000}, {"ended", D}, {"ended", D}},
       {"media.stop stopped", "timeline.item stopped", "media.scrobble ended", "timeline.item ended",
        "timeline.item ended"}},
      {{{"playing", 500000}, {"stopped", 600000}, {"ended", 600000}},
       {"media.stop stopped", "timeline.item stopped", "media.scrobble ended", "timeline.item ended"}},
      {{{"playing", 500000}, {"ended", 500000}, {"ended", D}},
       {"media.stop stopped", "media.scrobble ended", "timeline.item ended", "timeline.item ended"}},
      {{{"playing", 500000}, {"stopped", 950000}, {"ended", D}},
       {"media.stop stopped", "media.scrobble stopped", "timeline.item stopped", "timeline.item ended"}},
  };
  for (std::size_t n = 0; n < std::size(ends); ++n) {
    SCOPED_TRACE(n);
    const EndCase& c = ends[n];
    // Each case must start unwatched, since a film already marked watched does not scrobble again.
    // The last report of every case closes the entry, so the next case begins with a fresh start.
    p.f.st().SetWatched(base::Context(), "u1", p.film.item, false);
    ASSERT_EQ(p.timeline(c.reports[0].first, c.reports[0].second, D).status, 204);
    p.events();
    for (std::size_t i = 1; i < c.reports.size(); ++i)
      ASSERT_EQ(p.timeline(c.reports[i].first, c.reports[i].second, D).status, 204);
    EXPECT_EQ(p.events(), c.want);
    EXPECT_TRUE(p.state().Watched);
  }

  // Duration unknown: only "ended" marks watched, nothing scrobbles.
  p.f.st().SetWatched(base::Context(), "u1", p.film.item, false);
  ASSERT_EQ(p.timeline("playing", 10, 0).status, 204);
  // Without a duration there is no 90 % point to reach, so even a huge position leaves the film
  // unwatched.
  ASSERT_EQ(p.timeline("playing", 999999999, 0).status, 204);
  EXPECT_FALSE(p.state().Watched);
  // rfind with position 0 returns 0 only if the text starts with the prefix, so this rejects
  // scrobble events in any state.
  for (const auto& e : p.events()) EXPECT_NE(e.rfind("media.scrobble", 0), 0u);
  ASSERT_EQ(p.timeline("ended", 20, 0).status, 204);
  EXPECT_TRUE(p.state().Watched);
}

TEST(Progress, SessionIDBindsOnlyTheReportersLiveSession) {
  Progress p;
  // s-other is live but belongs to u2, and s-gone is not in the list at all. Neither is bound, yet
  // the report itself still succeeds with 204.
  struct Case {
    std::string session;
    std::string bound;
  } cases[] = {{"s-other", ""}, {"s-gone", ""}, {"s-mine", "s-mine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    std::vector<json::object> payloads;
    // Closes the entry left by the previous case, so the "playing" report below opens a new one.
    // In the first round there is nothing to close.
    ASSERT_EQ(p.timeline("stopped", 0, 0).status, 204);
    p.events();
    ASSERT_EQ(p.timeline("playing", 1000, 5000, ",\"sessionId\":\"" + c.session + "\"").status, 204);
    p.events(&payloads);
    auto e = p.reg.List();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].SessionID, c.bound);
    ASSERT_FALSE(payloads.empty());
    // An unbound session is left out of the event altogether, not sent as an empty string.
    EXPECT_EQ(payloads[0].contains("sessionId"), !c.bound.empty());
  }
  // Refused sessions are not touched, so a report cannot keep another user's session alive.
  EXPECT_EQ(p.touched, (std::vector<std::string>{"s-mine"}));
}

TEST(Progress, WatchedPointFromPreferencesAndCredits) {
  Progress p;
  struct Case {
    // Stored texts of the two preferences, planted without the PATCH checks. Thresholds of 40 and
    // 120 lie outside 50 to 100 and an empty one is not set, so all three count as 90.
    std::string threshold, behaviour;
    // Start of each credits marker and whether it is final. With "earliest", 850,000 beats the
    // 900,000 threshold, while 950,000 is later and 450,000, less than halfway in, is ignored.
    // "finalCredits" picks 960,000 over 920,000, but uses 920,000 if no marker is final.
    std::vector<std::pair<int64_t, bool>> credits;
    // 90 % of 1,000,001 is 900,000.9, and the expected 900,001 shows that the fraction is not cut
    // off. A duration of 0 gives 0 even when credits are known.
    int64_t duration, want;
  } cases[] = {
      {"90", "threshold", {}, 1000001, 900001},
      {"", "", {}, 1000000, 900000},
      {"40", "threshold", {}, 1000000, 900000},
      {"120", "threshold", {}, 1000000, 900000},
      {"50", "threshold", {}, 1000000, 500000},
      {"90", "earliest", {{850000, false}}, 1000000, 850000},
      {"90", "earliest", {{450000, false}}, 1000000, 900000},
      {"90", "earliest", {{950000, false}}, 1000000, 900000},
      {"90", "firstCredits", {{950000, false}}, 1000000, 950000},
      {"90", "firstCredits", {{920000, false}, {960000, true}}, 1000000, 920000},
      {"90", "finalCredits", {{920000, false}, {960000, true}}, 1000000, 960000},
      {"90", "finalCredits", {{920000, false}}, 1000000, 920000},
      {"90", "earliest", {{850000, false}}, 0, 0},
      {"90", "unknown", {{850000, false}}, 1000000, 900000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold + " " + c.behaviour + " " + std::to_string(c.duration));
    p.pref("videoPlayedThreshold", c.threshold);
    p.pref("videoPlayCompletionBehavior", c.behaviour);
    p.credits(c.credits);
    // The same WatchState serves all cases, so it has to pick up rows written just before the
    // call.
    EXPECT_EQ(p.watch.WatchedAtMs(p.film.item, p.film.part, c.duration, base::Context()), c.want);
  }
}

TEST(Progress, ScrobbleRatingAndStreams) {
  Progress p;
  std::string item = "/v1/items/" + std::to_string(p.film.item);
  std::vector<json::object> payloads;
  EXPECT_EQ(p.post(item + "/scrobble", "").status, 204);
  EXPECT_TRUE(p.state().Watched);
  EXPECT_EQ(p.post(item + "/unscrobble", "").status, 204);
  EXPECT_FALSE(p.state().Watched);
  // Both routes publish the same type and state; only the watched member tells a scrobble from its
  // reversal.
  EXPECT_EQ(p.events(&payloads), (std::vector<std::string>{"timeline.item scrobble", "timeline.item scrobble"}));
  EXPECT_EQ(payloads[0].at("watched"), true);
  EXPECT_EQ(payloads[1].at("watched"), false);
  EXPECT_EQ(payloads[1].at("itemId"), json::value(std::to_string(p.film.item)));
  // An id that is not a number gets the same answer as one that matches no item.
  EXPECT_EQ(ProblemTitle(p.post("/v1/items/abc/scrobble", "")), "No such item");
  EXPECT_EQ(ProblemTitle(p.post("/v1/items/999999/unscrobble", "")), "No such item");

  // The limits differ by field: a rating may be 10 but not 10.5, and -1 is allowed for the
  // subtitle stream but not for the audio stream.
  struct Case {
    std::string path, body;
    int status;
    std::string title;
  } cases[] = {
      {"/rating", "{\"rating\":10}", 204, ""},
      {"/rating", "{\"rating\":10.5}", 400, "Invalid rating"},
      {"/rating", "{\"rating\":-0.1}", 400, "Invalid rating"},
      {"/rating", "{\"rating\":\"5\"}", 400, "Invalid rating"},
      {"/rating", "", 400, "Invalid rating"},
      {"/streams", "{}", 204, ""},
      {"/streams", "{\"subtitleStreamIndex\":-1,\"audioStreamIndex\":2}", 204, ""},
      {"/streams", "{\"audioStreamIndex\":-1}", 400, "Invalid audioStreamIndex"},
      {"/streams", "{\"audioStreamIndex\":1.5}", 400, "Invalid audioStreamIndex"},
      {"/streams", "{\"audioStreamIndex\":\"1\"}", 400, "Invalid audioStreamIndex"},
      {"/streams", "{\"subtitleStreamIndex\":-2}", 400, "Invalid subtitleStreamIndex"},
      {"/streams", "x", 400, "Invalid body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = p.post(item + c.path, c.body, "PUT");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ProblemTitle(r), c.title);
  }
  // The refused cases ran after the accepted ones, so these values also show that a refusal
  // overwrites nothing.
  auto s = p.state();
  EXPECT_EQ(s.Rating, 10.0);
  EXPECT_EQ(s.AudioStreamIndex, 2);
  EXPECT_EQ(s.SubtitleStreamIndex, -1);
  // An explicit null clears a value, while a member that is absent is left alone: the subtitle
  // choice of -1 survives the audio reset below.
  EXPECT_EQ(p.post(item + "/rating", "{\"rating\":null}", "PUT").status, 204);
  EXPECT_EQ(p.post(item + "/streams", "{\"audioStreamIndex\":null}", "PUT").status, 204);
  s = p.state();
  EXPECT_EQ(s.Rating, std::nullopt);
  EXPECT_EQ(s.AudioStreamIndex, std::nullopt);
  EXPECT_EQ(s.SubtitleStreamIndex, -1);
  EXPECT_EQ(ProblemTitle(p.post("/v1/items/0/rating", "{\"rating\":1}", "PUT")), "No such item");
  // The item is looked up even when the body asks for no change.
  EXPECT_EQ(ProblemTitle(p.post("/v1/items/999999/streams", "{}", "PUT")), "No such item");
  EXPECT_TRUE(p.events().empty());  // ratings and stream choices publish nothing
}

TEST(Progress, AFailedStoreWriteChangesNothing) {
  Progress p;
  // Without this table the user state cannot be written, which forces the failure inside the
  // server.
  ASSERT_TRUE(p.f.catalogue().Exec(base::Context(), "DROP TABLE user_item_state"));
  auto r = p.timeline("playing", 1000, 5000);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ProblemTitle(r), "Internal error");
  // The store write has to succeed before the registry changes and events go out. In the other
  // order, clients would hear of a position that was never saved.
  EXPECT_TRUE(p.reg.List().empty());
  EXPECT_TRUE(p.events().empty());
}

TEST(Progress, LastPositionOfAnExpiredEntry) {
  Progress p;
  // The entry is filled in by hand and never put in the registry, so the test does not have to
  // wait for a real one to expire.
  nowplaying::Entry e;
  e.UserID = "u1";
  e.DeviceID = "tv";
  e.ItemID = p.film.item;
  e.TimeMs = 420000;
  e.DurationMs = 1000000;
  e.UpdatedAt = std::chrono::system_clock::now();
  p.watch.PersistLastPosition(e);
  std::vector<json::object> payloads;
  // An expired entry is announced as a stopped timeline event, with no media event beside it.
  EXPECT_EQ(p.events(&payloads), (std::vector<std::string>{"timeline.item stopped"}));
  EXPECT_EQ(payloads[0].at("timeMs"), 420000);
  EXPECT_EQ(payloads[0].at("itemId"), json::value(std::to_string(p.film.item)));
  EXPECT_EQ(p.state().ViewOffsetMs, 420000);

  // A newer report of the item wins over a late expiry.
  ASSERT_EQ(p.timeline("playing", 500000, 1000000).status, 204);
  p.events();
  // The entry is now a minute older than its first save and so older than the report above. The
  // position of 10 would show at once if it were written anyway.
  e.UpdatedAt -= std::chrono::minutes(1);
  e.TimeMs = 10;
  p.watch.PersistLastPosition(e);
  EXPECT_TRUE(p.events().empty());
  EXPECT_EQ(p.state().ViewOffsetMs, 500000);

  // Of these counts only 1 takes no ending; 0 and -1 are treated as plural.
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{{1, ""}, {0, "s"}, {2, "s"}, {-1, "s"}})
    EXPECT_EQ(plural(n), want);
}

}  // namespace
