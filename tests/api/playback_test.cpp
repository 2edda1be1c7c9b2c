// The playback decision and the HLS session routes over the real HTTP server, store, verifier,
// scanner and transcode manager with the real ffmpeg: a scanned library of two generated films,
// tokens from the stand-in cloud, and every segment checked with ffprobe.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "api_fixture.h"
#include "clips.h"
#include "events/bus.h"
#include "eventually.h"
#include "nowplaying/registry.h"
#include "playback_parts.h"
#include "transcode/manager.h"
#include "transcode/session.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Valid JSON that is not an object becomes an empty object, so callers can ask contains() without
// a type check. Malformed JSON still throws, which fails the test that parsed it.
json::object parse(const std::string& body) {
  auto v = json::parse(body);
  return v.is_object() ? v.as_object() : json::object{};
}

// The first column of the first row; 0 without a row.
int64_t queryInt(db::Pool& pool, const std::string& sql) {
  auto st = pool.Query(base::Context(), sql);
  // A query that fails gives 0 as well, as does a step that fails, so a 0 from here covers errors,
  // a missing row and a real zero.
  if (!st) return 0;
  auto more = st->Step();
  return more && *more ? st->Int64(0) : 0;
}

// Strings come back without quotes and other values as their JSON text: 5 gives "5" and null gives
// "null". A missing key read with [] is therefore reported as "null" in a comparison.
std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// The key frame times of the source's video in ms, as ffprobe reads them.
std::vector<int64_t> keyframesMs(const std::string& path) {
  // Skipping non-key frames leaves one output row for each key frame, and csv=p=0 drops the
  // section name so that the row holds just the time.
  auto out = testmedia::CommandOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                                       "-show_entries", "frame=pts_time", "-of", "csv=p=0", path});
  std::vector<int64_t> ms;
  std::istringstream lines(out.value_or(""));
  // A row such as 4.083000 becomes 4083. Rounding matters because the product in floating point
  // can fall just below the whole number, and truncating would then give 4082. Empty rows are
  // skipped since stod throws on them.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ms.push_back(std::llround(std::stod(line) * 1000));
  return ms;
}

// A scanned film library served with a transcode manager.
struct Playback {
  // Members initialise in the order written and some lean on earlier ones: the film paths come
  // from media, and the event subscription needs the bus of f. Keep that order when adding fields.
  APIFixture f;
  orvo::testing::TempDir media;
  std::string filmPath = media.file("films/Film (2001)/Film (2001).mkv");
  std::string otherPath = media.file("films/Other (2002)/Other (2002).mkv");
  PlaybackParts parts;
  transcode::Manager* manager = nullptr;
  nowplaying::Registry nowPlaying;
  // Subscribed during construction and shared by the tests, so events of one test stay queued
  // until published() drains them, perhaps in a later test.
  events::Subscription events = f.bus().SubscribeFuncN(8192, {});
  // Guards counted, which the accounting callback writes while a test may be reading it.
  std::mutex countedMu;
  std::map<std::string, int64_t> counted;  // bytes by accounting key
  int64_t library = 0, film = 0, filmPart = 0, other = 0;
  std::string owner, house, stranger;  // Authorization header lines
  // Empty after a successful set-up. The constructor records a failure here and returns early, and
  // REQUIRE_FIXTURE then fails every test that uses it with this text.
  std::string error;

  Playback() {
    fs::create_directories(fs::path(filmPath).parent_path());
    fs::create_directories(fs::path(otherPath).parent_path());
    // The lengths matter to the tests below: the first film must give ten key frames, two seconds
    // apart, and four segments of six seconds.
    if (orvo::testing::MakeFilm(filmPath, 20).empty() || orvo::testing::MakeFilm(otherPath, 8).empty()) {
      error = "ffmpeg could not make the films";
      return;
    }
    f.withVerifier();
    parts.wire(f);
    manager = &*parts.manager;
    Services& svc = f.services();
    svc.nowPlaying = &nowPlaying;
    // Adds up the bytes under their key, so repeated reports for one session accumulate into a
    // single total. The flag in the third argument is ignored.
    svc.mon = [this](std::string_view key, int64_t n, bool) {
      std::lock_guard lock(countedMu);
      counted[std::string(key)] += n;
    };
    // The service pointers and callbacks are filled in before serving starts. The scan below goes
    // straight to the scanner rather than through a route, so it can follow.
    f.serve();

    auto lib = parts.scanFilms(f, media.file("films"));
    if (!lib) {
      error = "the scan failed";
      return;
    }
    library = lib->ID;
    film = queryInt(f.catalogue(), "SELECT id FROM items WHERE title = 'Film'");
    other = queryInt(f.catalogue(), "SELECT id FROM items WHERE title = 'Other'");
    // Matches on the end of the path because the films lie in a temporary folder whose name
    // differs between runs.
    filmPart = queryInt(f.catalogue(), "SELECT id FROM parts WHERE path LIKE '%Film (2001).mkv'");
    // Two household users are needed besides the owner: one starts a session and the other tries
    // to reach it, which separates a check of the session's user from a check of the role.
    f.grant("u-owner", "owner");
    f.grant("u-house", "household");
    f.grant("u-other", "household");
    // Yields a complete header line with its line break, ready to be placed in the request. Tests
    // pass an empty string instead to send no authorization.
    auto header = [&](const char* user, const char* role) {
      return "Authorization: Bearer " + f.token({.userId = user, .role = role, .deviceId = "d1"}) + "\r\n";
    };
    owner = header("u-owner", "owner");
    house = header("u-house", "household");
    stranger = header("u-other", "household");
  }

  listener::testing::Response post(const std::string& target, const std::string& body, const std::string& auth) {
    return f.send({"POST", target, auth, body});
  }
  // Parses refusals as well as successes, so a test can read code and title from the same object.
  // The status is written when a pointer is given.
  json::object decide(const std::string& body, const std::string& auth, int* status = nullptr) {
    auto r = post("/v1/playback/decisions", body, auth);
    if (status) *status = r.status;
    return parse(r.body);
  }
  // A decision for the film asked for as HLS with these constraints; its id.
  std::string hlsDecision(const std::string& constraints, const std::string& auth, int64_t item = 0) {
    // The item id goes out as a JSON string, since the route refuses a number, while constraints
    // is pasted in unquoted and must be a JSON object. Item 0 stands for the main film.
    auto d = decide(R"({"itemId":")" + std::to_string(item ? item : film) + R"(","protocol":"hls","constraints":)" +
                        constraints + "}",
                    auth);
    // A refused decision gives an empty id, which a session start then rejects, so the failure
    // shows up in the caller's check of the session reply.
    return d.contains("decisionId") ? text(d.at("decisionId")) : "";
  }
  // Starts a session; the reply.
  json::object startSession(const std::string& decisionID, int64_t startMs, const std::string& auth,
                            int* status = nullptr) {
    // The decision id is quoted and startMs is a bare number, as the route expects. A start uses
    // the decision up, so a second session needs a new one.
    auto r = post("/v1/playback/sessions",
                  R"({"decisionId":")" + decisionID + R"(","startMs":)" + std::to_string(startMs) + "}", auth);
    if (status) *status = r.status;
    return parse(r.body);
  }
  // GET of a session file, asking again while it is pending (503) or was not made within the
  // server's own wait (504: a busy machine encodes slowly), for up to a minute; `sent` adds up
  // every answer's body, the pending ones included, since they too are bytes sent for the session.
  listener::testing::Response fetch(const std::string& target, int64_t* sent = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto r = f.get(target);
      if (sent) *sent += int64_t(r.body.size());
      // Past the deadline the last pending answer is returned instead of an error, so the caller's
      // status check reports the 503 or 504 it was stuck on. Other failures, such as 502, return
      // at once.
      if ((r.status != 503 && r.status != 504) || std::chrono::steady_clock::now() >= until) return r;
      // A 503 comes back promptly and needs a pause between attempts. A 504 has already spent the
      // server's own wait, so it is asked again immediately.
      if (r.status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Empties the whole queue and throws away events of other types, so two types cannot be
  // collected by two calls in a row. Calling it and ignoring the result clears out what earlier
  // work left behind.
  std::vector<json::object> published(std::string_view type) {
    std::vector<json::object> out;
    while (auto e = events.Queue().TryPop())
      if (e->type == type) out.push_back(e->data->as_object());
    return out;
  }
};

Playback& fixture() {
  // Built by the first test that asks and never deleted, so its destructors do not run at exit.
  // The tests share its store, sessions, logs and film files, and therefore have to put back
  // whatever they change.
  static Playback* one = new Playback();
  return *one;
}

// Declares p in the calling test, and the ASSERT returns from that test when set-up failed. It has
// to stand directly in a function returning void, before the first use of p.
#define REQUIRE_FIXTURE(p) \
  Playback& p = fixture(); \
  ASSERT_EQ(p.error, "")

// Each case's body is the tail of a JSON object that the loop opens with the item id, so the
// fragments carry the closing brace themselves.
TEST(PlaybackDecision, ReplyShapesOverProfilesConstraintsAndPreferences) {
  REQUIRE_FIXTURE(p);
  struct Case {
    const char* name;
    std::string body;  // after {"itemId":"<film>",
    std::string video, audio;
    bool hls;
    std::vector<std::string> targetKeys;
  };
  // An hls section is expected when the protocol is hls and the verdict is something other than
  // direct play; a remux asked as http has none. The target lists what has to be produced: sizes
  // and bitrate join once video is transcoded, audioChannels once audio is too. The constraint
  // names are case-sensitive: "MaxBitrateKbps":1 is passed over, as a limit of 1 would have ruled
  // out direct play.
  std::vector<Case> cases{
      {"generic http", R"("protocol":"http"})", "directplay", "directplay", false, {}},
      {"generic hls plays directly", R"("protocol":"hls"})", "directplay", "directplay", false, {}},
      {"remux",
       R"("protocol":"hls","constraints":{"directPlay":false}})",
       "copy",
       "copy",
       true,
       {"audioCodec", "videoCodec"}},
      {"remux asked as http", R"("protocol":"http","constraints":{"directPlay":false}})", "copy", "copy", false, {}},
      {"transcode",
       R"("protocol":"hls","constraints":{"directPlay":false,"directStream":false}})",
       "transcode",
       "copy",
       true,
       {"audioCodec", "height", "videoBitrateKbps", "videoCodec", "width"}},
      {"registered profile by id: no Matroska in the browser",
       R"("protocol":"hls","profile":{"id":"web-chrome"}})",
       "copy",
       "copy",
       true,
       {"audioCodec", "videoCodec"}},
      {"inline profile that plays nothing",
       R"("protocol":"hls","profile":{"id":"mine","directPlay":[]}})",
       "transcode",
       "transcode",
       true,
       {"audioChannels", "audioCodec", "height", "videoBitrateKbps", "videoCodec", "width"}},
      {"unknown profile falls back to generic",
       R"("protocol":"hls","profile":{"id":"nope"}})",
       "directplay",
       "directplay",
       false,
       {}},
      {"bad inline profile falls back to the named one",
       R"("protocol":"hls","profile":{"id":"web-chrome","name":"x"}})",
       "copy",
       "copy",
       true,
       {"audioCodec", "videoCodec"}},
      {"unknown constraints are kept aside",
       R"("protocol":"hls","mediaId":"999","constraints":{"MaxBitrateKbps":1,"maxBitrateKbps":0,"decodeFailed":null}})",
       "directplay",
       "directplay",
       false,
       {}},
  };
  for (const Case& c : cases) {
    int status = 0;
    auto d = p.decide(R"({"itemId":")" + std::to_string(p.film) + R"(",)" + c.body, p.house, &status);
    // Stops here on a refusal, because the at() calls below throw when the reply lacks the
    // decision's fields.
    ASSERT_EQ(status, 200) << c.name;
    const auto& verdict = d.at("verdict").as_object();
    EXPECT_EQ(text(verdict.at("video")), c.video) << c.name;
    EXPECT_EQ(text(verdict.at("audio")), c.audio) << c.name;
    EXPECT_TRUE(verdict.at("reasons").is_array()) << c.name << ": reasons are never null";
    // The key itself must be present even when there is nothing to stream, with null as its value,
    // since at() would throw on a missing key.
    EXPECT_EQ(d.at("hls").is_null(), !c.hls) << c.name;
    // Expected in every row, whatever the verdict: a decision to transcode still carries the
    // address of the part file, with the token of that same reply.
    EXPECT_EQ(text(d.at("directUrl")),
              "/v1/parts/" + std::to_string(p.filmPart) + "/file?token=" + text(d.at("playbackToken").at("token")))
        << c.name;
    EXPECT_EQ(text(d.at("decisionId")).size(), 36u) << c.name;
    // Its text subtitles, each reached as WebVTT with the decision's part token.
    for (const auto& sub : d.at("subtitles").as_array())
      EXPECT_TRUE(text(sub.at("url")).ends_with(".vtt?token=" + text(d.at("playbackToken").at("token")))) << c.name;
    // boost::json keeps the order in which keys were read, so this comparison pins the order of
    // the target's keys as well as the set. Without a target, as in direct play, the list stays
    // empty.
    std::vector<std::string> keys;
    if (d.contains("target"))
      for (const auto& kv : d.at("target").as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, c.targetKeys) << c.name;
    if (c.hls) {
      EXPECT_EQ(text(d.at("hls").at("startUrl")), "/v1/playback/sessions") << c.name;
    }
  }
  // Both lines were logged by the cases above: the first by the inline profile with the bad
  // directPlay-less shape, the second by the transcode case, which still copies its audio.
  EXPECT_TRUE(p.f.logs().contains("inline profile rejected — falling back"));
  EXPECT_TRUE(p.f.logs().contains("Decision for item " + std::to_string(p.film) + " 'Film' part " +
                                  std::to_string(p.filmPart) + ": video transcode, audio copy, subtitle none"));

  // The part file plays with the reply's URL.
  auto d = p.decide(R"({"itemId":")" + std::to_string(p.film) + R"(","protocol":"http"})", p.house);
  auto file = p.f.get(text(d.at("directUrl")));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body.size(), fs::file_size(p.filmPath));

  // A video transcode that the owner disables is refused.
  ASSERT_TRUE(p.f.st().SetCloudState(base::Context(), "pref:transcodeDisableVideo", "1"));
  int status = 0;
  auto refused = p.decide(R"({"itemId":")" + std::to_string(p.film) +
                              R"(","protocol":"hls","constraints":{"directPlay":false,"directStream":false}})",
                          p.house, &status);
  // Put back before the results are checked, as the store is shared and later tests start video
  // transcodes.
  ASSERT_TRUE(p.f.st().SetCloudState(base::Context(), "pref:transcodeDisableVideo", "0"));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(text(refused.at("code")), "transcode_disabled");
}

// A never-probed part is probed before the decision; one whose file is missing, alone or with its
// folder (a disk away), answers 404 as a probed part's missing file does, without the warning of
// a failed probe; one whose file is no media answers 503 "upstream_failed".
TEST(PlaybackDecision, ANeverProbedPartIsProbedFirst) {
  REQUIRE_FIXTURE(p);
  auto& db = p.f.catalogue();
  // A subquery that finds the parts through their media rows. It is pasted into statements on both
  // streams and parts, so one text selects the same rows in each.
  std::string parts =
      "(SELECT p.id FROM parts p JOIN media m ON m.id = p.media_id WHERE m.item_id = " + std::to_string(p.other) + ")";
  const fs::path file = p.otherPath, folder = file.parent_path();
  const fs::path kept = p.media.file("kept.mkv"), keptFolder = p.media.file("kept-folder");
  struct Case {
    std::string name;
    std::function<void()> change, undo;
    int status;
    std::string code, title;
  };
  // Each change is made just before the decision and undone just after it. The case with the file
  // in place comes last, so the part is probed again and its stream rows are back when the test
  // ends.
  const std::vector<Case> cases{
      {"its file missing", [&] { fs::rename(file, kept); }, [&] { fs::rename(kept, file); }, 404, "not_found",
       "File missing on disk"},
      {"its folder gone", [&] { fs::rename(folder, keptFolder); }, [&] { fs::rename(keptFolder, folder); }, 404,
       "not_found", "File missing on disk"},
      {"no media in its place",
       [&] {
         // The real film is moved aside, not overwritten, and the undo step renames it back over
         // the garbage, which replaces it.
         fs::rename(file, kept);
         std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
         // Still for long: probed at once rather than waited for.
         fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24));
       },
       [&] { fs::rename(kept, file); }, 503, "upstream_failed", "Media analysis failed — the file could not be probed"},
      {"its file there", [] {}, [] {}, 200, "", ""},
  };
  const std::string warning = "on-demand analyze failed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the part look as if it had never been probed. Repeated for each case, and clearing the
    // stream rows also gives the count at the end its meaning: zero after a failure, more after a
    // probe that worked.
    ASSERT_TRUE(db.Exec(base::Context(), "DELETE FROM streams WHERE part_id IN " + parts));
    ASSERT_TRUE(db.Exec(base::Context(), "UPDATE parts SET probe_version = 0 WHERE id IN " + parts));
    // The log keeps lines from earlier cases and tests, so what counts is the growth from this
    // number and not the total.
    const std::size_t warned = p.f.logs().starting(warning).size();
    c.change();
    int status = 0;
    auto d = p.decide(R"({"itemId":")" + std::to_string(p.other) + R"(","protocol":"http"})", p.house, &status);
    // Undone before any check, so that a reply lacking a field, where at() throws, cannot leave
    // the shared film moved away.
    c.undo();
    EXPECT_EQ(status, c.status) << json::serialize(d);
    if (c.status == 200) {
      EXPECT_EQ(text(d.at("verdict").at("video")), "directplay");
      EXPECT_GT(queryInt(db, "SELECT COUNT(*) FROM streams WHERE part_id IN " + parts), 0);
      continue;
    }
    // Reading with [] adds a null for a missing key instead of throwing, so an unexpected reply
    // shows up as a mismatch against "null".
    EXPECT_EQ(text(d["code"]), c.code);
    EXPECT_EQ(text(d["title"]), c.title);
    // The garbage file alone may add a warning. A missing file is told apart beforehand and must
    // leave the count as it was.
    EXPECT_EQ(p.f.logs().starting(warning).size(), warned + (c.status == 503 ? 1 : 0));
    EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM streams WHERE part_id IN " + parts), 0);
  }
}

TEST(PlaybackRoutes, FailuresAsOneTable) {
  REQUIRE_FIXTURE(p);
  std::string item = std::to_string(p.film);
  // This decision is used up by the session started next; the table sends its id again to show
  // that a used decision answers like an unknown one.
  std::string copyID = p.hlsDecision(R"({"directPlay":false})", p.house);
  auto started = p.startSession(copyID, 0, p.house);
  ASSERT_TRUE(started.contains("sessionId")) << json::serialize(started);
  std::string sid = text(started.at("sessionId"));
  std::string master = text(started.at("masterUrl"));
  // Takes everything after "token=", six characters long, up to the end of the URL, so the token
  // has to be the last parameter.
  std::string token = master.substr(master.find("token=") + 6);
  std::string base = "/v1/playback/sessions/" + sid;
  std::string otherSession =
      text(p.startSession(p.hlsDecision(R"({"directPlay":false})", p.stranger), 0, p.stranger).at("sessionId"));
  // Minted for the other user and scoped to the other session. It is first tried on the wrong
  // session, where it must be refused, and later on its own after that has ended.
  auto otherToken = p.f.verifier().MintAssetToken("u-other", "session:" + otherSession);
  ASSERT_TRUE(otherToken);

  struct Case {
    std::string method, target, body, auth;
    int status;
    std::string code, title;
  };
  std::string dec = "/v1/playback/decisions";
  // Ids that are no positive number answer "No such item", while 999999 is well formed and fails
  // later with "Nothing playable". A segment name without a number, as in seg-x or seg-, is no
  // segment, whereas seg--1 reads as -1 and is out of range. So is seg-10, because the copy has
  // one segment for each of ten key frames, numbered 0 to 9. Variant v0 is the one that exists,
  // hence the 404 for v1.
  std::vector<Case> cases{
      {"POST", dec, "{", p.house, 400, "validation_failed", "Body must carry itemId and protocol \"http\"|\"hls\""},
      {"POST", dec, R"({"itemId":)" + item + R"(,"protocol":"hls"})", p.house, 400, "validation_failed",
       "Body must carry itemId and protocol \"http\"|\"hls\""},
      {"POST", dec, R"({"itemId":")" + item + R"(","protocol":"dash"})", p.house, 400, "validation_failed",
       "Body must carry itemId and protocol \"http\"|\"hls\""},
      {"POST", dec, R"({"itemId":"x1","protocol":"hls"})", p.house, 404, "not_found", "No such item"},
      {"POST", dec, R"({"itemId":"0","protocol":"hls"})", p.house, 404, "not_found", "No such item"},
      {"POST", dec, R"({"itemId":"999999","protocol":"hls"})", p.house, 404, "not_found", "Nothing playable"},
      {"POST", dec, R"({"itemId":")" + item + R"(","protocol":"hls","partId":"-3"})", p.house, 404, "not_found",
       "No such part"},
      {"POST", dec, R"({"itemId":")" + item + R"(","protocol":"hls","partId":"999999"})", p.house, 404, "not_found",
       "No such part"},
      {"POST", dec, R"({"itemId":")" + item + R"(","protocol":"hls","constraints":{"directPlay":"no"}})", p.house, 400,
       "validation_failed", "Body must carry itemId and protocol \"http\"|\"hls\""},
      {"POST", "/v1/playback/sessions", R"({"decisionId":""})", p.house, 400, "validation_failed",
       "Body must carry decisionId"},
      {"POST", "/v1/playback/sessions", R"({"decisionId":"x","startMs":-1})", p.house, 400, "validation_failed",
       "Body must carry decisionId"},
      {"POST", "/v1/playback/sessions", R"({"decisionId":"nope"})", p.house, 404, "decision_expired",
       "Decision unknown or expired — request a new one"},
      {"POST", "/v1/playback/sessions", R"({"decisionId":")" + copyID + R"("})", p.house, 404, "decision_expired",
       "Decision unknown or expired — request a new one"},
      {"DELETE", "/v1/playback/sessions/nope", "", p.house, 404, "not_found", "No such session"},
      {"DELETE", "/v1/playback/sessions/" + otherSession, "", p.house, 403, "forbidden", "Not your session"},
      {"GET", base + "/master.m3u8", "", "", 401, "unauthorized", "Invalid token"},
      {"GET", base + "/master.m3u8?token=" + otherToken->token, "", "", 403, "forbidden", "Access revoked"},
      {"GET", "/v1/playback/sessions/" + otherSession + "/master.m3u8?token=" + token, "", "", 403, "forbidden",
       "Access revoked"},
      {"GET", base + "/v1/index.m3u8?token=" + token, "", "", 404, "not_found", "No such variant"},
      {"GET", base + "/v1/init.mp4?token=" + token, "", "", 404, "not_found", "No such variant"},
      {"GET", base + "/v0/seg-x.m4s?token=" + token, "", "", 404, "not_found", "No such segment"},
      {"GET", base + "/v0/seg-.m4s?token=" + token, "", "", 404, "not_found", "No such segment"},
      {"GET", base + "/v0/other.mp4?token=" + token, "", "", 404, "not_found", "No such file"},
      {"GET", base + "/v0/seg-10.m4s?token=" + token, "", "", 404, "not_found", "Segment out of range"},
      {"GET", base + "/v0/seg--1.m4s?token=" + token, "", "", 404, "not_found", "Segment out of range"},
  };
  for (const Case& c : cases) {
    // The request takes its authorization before its body, the reverse of the order in Case.
    auto r = p.f.send({c.method, c.target, c.auth, c.body});
    // The target is cut at 80 characters so that a long token does not swamp the failure message.
    std::string where = c.method + " " + c.target.substr(0, 80) + " " + c.body;
    EXPECT_EQ(r.status, c.status) << where << "\n" << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/problem+json") << where;
    auto body = parse(r.body);
    EXPECT_EQ(text(body["code"]), c.code) << where;
    EXPECT_EQ(text(body["title"]), c.title) << where;
  }

  // The owner ends anybody's session; the token still checks out, the session is gone.
  EXPECT_EQ(p.f.send({"DELETE", "/v1/playback/sessions/" + otherSession, p.owner, ""}).status, 204);
  auto gone = p.f.get("/v1/playback/sessions/" + otherSession + "/master.m3u8?token=" + otherToken->token);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ProblemTitle(gone), "No such session");
  // Ends the test's own session too, since the manager is shared and later tests count sessions
  // and events.
  EXPECT_EQ(p.f.send({"DELETE", base, p.house, ""}).status, 204);
}

// The expected media playlist of segments starting at bounds and ending at durationMs.
std::string expectedVariant(const std::vector<int64_t>& bounds, int64_t durationMs, int target,
                            const std::string& token) {
  std::ostringstream out;
  out << "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" << target
      << "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4?"
         "token="
      << token << "\"\n";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // The last segment has no following bound and runs to the end of the film. Bounds 0, 6000,
    // 12000 and 18000 with a duration of 20000 give three lengths of 6.000000 and one of 2.000000.
    int64_t end = i + 1 < bounds.size() ? bounds[i + 1] : durationMs;
    // The names are relative and a query is not carried over when a player resolves them, so each
    // line repeats the token. The text is compared byte for byte, six decimals included.
    out << "#EXTINF:" << fmt::format("{:.6f}", double(end - bounds[i]) / 1000) << ",\nseg-" << i
        << ".m4s?token=" << token << "\n";
  }
  out << "#EXT-X-ENDLIST\n";
  return out.str();
}

TEST(PlaybackSessions, CopyAndTranscodeFromTheStartAndAfterASeek) {
  REQUIRE_FIXTURE(p);
  // The copy grid: the source's key frames, a first one within 100 ms counting as the start.
  std::vector<int64_t> keys = keyframesMs(p.filmPath);
  // Also protects the next line, which reads the first element.
  ASSERT_EQ(keys.size(), 10u) << "a key frame every 2 s";
  if (keys[0] <= 100) keys[0] = 0;
  // Read from the catalogue rather than from ffprobe, so the expected playlist ends at the
  // duration the scan stored.
  int64_t durationMs =
      queryInt(p.f.catalogue(), "SELECT duration_ms FROM parts WHERE id = " + std::to_string(p.filmPart));
  // Long enough for a fourth segment of six seconds, the one that begins at 18000.
  ASSERT_GT(durationMs, 19000);
  struct Case {
    const char* name;
    std::string constraints;
    int64_t startMs;
    std::vector<int64_t> bounds;
    int target;
  };
  int64_t longest = 0;
  for (std::size_t i = 0; i < keys.size(); ++i)
    longest = std::max(longest, (i + 1 < keys.size() ? keys[i + 1] : durationMs) - keys[i]);
  // Rounds up to whole seconds, since a target duration must not be shorter than the longest
  // segment: 2000 gives 2 and 2001 gives 3.
  int copyTarget = int((longest + 999) / 1000);
  std::vector<int64_t> sixes;
  // The strict comparison avoids an empty last segment when the duration is an exact multiple of
  // 6000.
  for (int64_t b = 0; b < durationMs; b += 6000) sixes.push_back(b);
  std::vector<Case> cases{
      {"copy", R"({"directPlay":false})", 0, keys, copyTarget},
      {"copy after a seek", R"({"directPlay":false})", 7100, keys, copyTarget},
      {"transcode", R"({"directPlay":false,"directStream":false})", 0, sixes, 6},
      {"transcode after a seek", R"({"directPlay":false,"directStream":false})", 13000, sixes, 6},
  };
  // Drops state events left by earlier tests, so the counts at the end cover this test's four
  // sessions.
  p.published("session.state");
  for (const Case& c : cases) {
    auto started = p.startSession(p.hlsDecision(c.constraints, p.house), c.startMs, p.house);
    ASSERT_TRUE(started.contains("sessionId")) << c.name << json::serialize(started);
    std::string sid = text(started.at("sessionId"));
    // The session starts at the segment that holds the wanted position.
    std::size_t first = 0;
    while (first + 1 < c.bounds.size() && c.bounds[first + 1] <= c.startMs) ++first;
    // The reply names the start of the segment, not the position asked for: 13000 on the
    // six-second grid gives first = 2 and a start of 12000. A position exactly on a bound belongs
    // to the segment that begins there.
    EXPECT_EQ(started.at("startMs").as_int64(), c.bounds[first]) << c.name;
    std::string masterURL = text(started.at("masterUrl"));
    std::string token = masterURL.substr(masterURL.find("token=") + 6);
    auto master = p.f.get(masterURL);
    ASSERT_EQ(master.status, 200) << c.name;
    EXPECT_EQ(master.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(master.header("Cache-Control"), "no-store");
    // The variant's address is relative and carries the same token as the master playlist.
    EXPECT_TRUE(master.body.ends_with("\nv0/index.m3u8?token=" + token + "\n")) << master.body;

    std::string base = "/v1/playback/sessions/" + sid + "/v0/";
    auto variant = p.f.get(base + "index.m3u8?token=" + token);
    ASSERT_EQ(variant.status, 200);
    // Compared against the full list of bounds after a seek as well: the playlist covers the film
    // from zero, even though the session starts producing further in.
    EXPECT_EQ(variant.body, expectedVariant(c.bounds, durationMs, c.target, token)) << c.name;

    // The init segment comes from ffmpeg and may still be pending, hence the repeated asking. The
    // playlists above are fetched once and must be ready straight away.
    auto init = p.fetch(base + "init.mp4?token=" + token);
    ASSERT_EQ(init.status, 200) << c.name << init.body;
    EXPECT_EQ(init.header("Content-Type"), "video/mp4");
    EXPECT_EQ(init.header("Cache-Control"), "private, max-age=60");
    // The case's position in the vector gives each its own file name; this works because c is a
    // reference into that vector.
    std::string joined = p.media.file(std::string("joined-") + std::to_string(&c - cases.data()) + ".mp4");
    {
      // The inner scope closes the stream, so the file is completely written before ffprobe opens
      // it.
      std::ofstream out(joined, std::ios::binary);
      out << init.body;
      // The init segment followed by media segments in order forms one playable MP4. It begins at
      // first, so after a seek the earlier segments are not asked for.
      for (std::size_t n = first; n < c.bounds.size(); ++n) {
        auto seg = p.fetch(base + "seg-" + std::to_string(n) + ".m4s?token=" + token);
        ASSERT_EQ(seg.status, 200) << c.name << " segment " << n << ": " << seg.body;
        EXPECT_EQ(seg.header("Content-Type"), "video/iso.segment");
        out << seg.body;
      }
    }
    auto probed =
        testmedia::CaptureCommand({"ffprobe", "-v", "error", "-show_entries",
                                   "stream=codec_type,codec_name,height:format=duration", "-of", "json", joined});
    ASSERT_EQ(probed.status, 0) << probed.err;
    // Checked besides the exit status, because ffprobe can print errors about damaged data and
    // still exit with 0.
    EXPECT_EQ(probed.err, "") << c.name << ": ffprobe reads the whole file";
    auto facts = parse(probed.out);
    const auto& streams = facts.at("streams").as_array();
    ASSERT_EQ(streams.size(), 2u) << probed.out;
    EXPECT_EQ(text(streams[0].at("codec_name")), "h264");
    // The copy cases carry the source's own height, so finding the same value in the transcode
    // cases shows that the picture was not scaled.
    EXPECT_EQ(streams[0].at("height").as_int64(), 36);
    EXPECT_EQ(text(streams[1].at("codec_type")), "audio");
    // The output keeps the source's timeline: it begins where the session started.
    auto firstPts = testmedia::CommandOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals",
                                              "%+#1", "-show_entries", "packet=pts_time", "-of", "csv=p=0", joined});
    // Without any output the value is -1, which misses even a start at 0 by more than the
    // tolerance of 0.6 seconds.
    EXPECT_NEAR(std::stod(firstPts.value_or("-1")), double(c.bounds[first]) / 1000, 0.6) << c.name;
    // After a seek the joined file lacks the beginning, so its length is compared with the film's
    // just for sessions that start at zero.
    if (first == 0) {
      EXPECT_NEAR(std::stod(text(facts.at("format").at("duration"))), double(durationMs) / 1000, 0.5) << c.name;
    }

    EXPECT_EQ(p.f.send({"DELETE", "/v1/playback/sessions/" + sid, p.house, ""}).status, 204);
    // Checked right after the reply without waiting: by the time the DELETE is answered, the
    // session must be out of the manager and its folder removed.
    EXPECT_EQ(p.manager->Session(sid), nullptr);
    EXPECT_FALSE(fs::exists(p.f.cfg().TranscodeDir() + "/" + sid));
  }
  auto states = p.published("session.state");
  int startedN = 0, stoppedN = 0;
  for (const auto& s : states) {
    startedN += text(s.at("state")) == "started";
    // The state is tested first so that a reason is looked up just on stopped events; at() would
    // throw on an event without one.
    stoppedN += text(s.at("state")) == "stopped" && text(s.at("reason")) == "client";
  }
  EXPECT_EQ(startedN, 4);
  EXPECT_EQ(stoppedN, 4);
}

TEST(PlaybackSessions, TwoStartsRaceForOneDecision) {
  REQUIRE_FIXTURE(p);
  std::string id = p.hlsDecision(R"({"directPlay":false})", p.house);
  ASSERT_FALSE(id.empty());
  // Each thread writes its own element and the results are read after both joins, so no lock is
  // needed.
  int status[2] = {0, 0};
  json::object reply[2];
  std::thread a([&] { reply[0] = p.startSession(id, 0, p.house, &status[0]); });
  std::thread b([&] { reply[1] = p.startSession(id, 0, p.house, &status[1]); });
  a.join();
  b.join();
  // Either thread may win, so the pair is checked by its extremes. Two successes would make the
  // maximum 200, and two refusals would make the minimum 404; one of each passes.
  EXPECT_EQ(std::min(status[0], status[1]), 200);
  EXPECT_EQ(std::max(status[0], status[1]), 404);
  for (int i = 0; i < 2; ++i)
    if (status[i] == 404) {
      EXPECT_EQ(text(reply[i].at("code")), "decision_expired");
    }
  // Ends the winner's session, whichever it was, so that it does not run on into the next test.
  for (int i = 0; i < 2; ++i)
    if (status[i] == 200) p.manager->Stop(text(reply[i].at("sessionId")), "client", "");
}

TEST(PlaybackSessions, LimitOutOfSpaceAndEncoderFailures) {
  REQUIRE_FIXTURE(p);
  const std::string transcode = R"({"directPlay":false,"directStream":false})";
  ASSERT_TRUE(p.f.st().SetCloudState(base::Context(), "pref:transcodeMaxSessions", "1"));
  // Holds the single slot while the next start is refused. It is stopped further down, after the
  // remux has shown that copying does not need a slot.
  auto first = p.startSession(p.hlsDecision(transcode, p.house), 0, p.house);
  ASSERT_TRUE(first.contains("sessionId"));
  int status = 0;
  auto limited = p.startSession(p.hlsDecision(transcode, p.house), 0, p.house, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(text(limited.at("code")), "transcode_limit");
  EXPECT_EQ(text(limited.at("title")), "Simultaneous transcode limit reached");
  auto remux = p.startSession(p.hlsDecision(R"({"directPlay":false})", p.house), 0, p.house, &status);
  EXPECT_EQ(status, 200) << "a remux is not limited";
  p.manager->Stop(text(first.at("sessionId")), "client", "");
  p.manager->Stop(text(remux.at("sessionId")), "client", "");
  // Put back so that the transcodes further down and in later tests can start.
  ASSERT_TRUE(p.f.st().SetCloudState(base::Context(), "pref:transcodeMaxSessions", "0"));

  // Replaces the manager's disk query with one that reports 1 MiB against 1 GiB, so the shortage
  // does not depend on the machine running the test.
  p.manager->FreeSpace = [](std::string_view) { return transcode::DiskUsage{1 << 20, 1 << 30}; };
  auto full = p.startSession(p.hlsDecision(transcode, p.house), 0, p.house, &status);
  // The real query returns as soon as the start has been answered, before the checks, because the
  // manager is shared.
  p.manager->FreeSpace = transcode::DiskFree;
  EXPECT_EQ(status, 507);
  EXPECT_EQ(text(full.at("title")), "Transcoder temporary directory is out of space");

  // A source that turned to garbage after its decision, keeping its size and time so that it
  // passes for the file the scan catalogued: ffmpeg fails, quoting its path. The owner sees the
  // line whole, everybody else the file's base name.
  std::string copyPath = p.media.file("films/Other (2002)/Other (2002).mkv");
  std::string kept = p.media.file("other.bak");
  fs::copy_file(copyPath, kept);
  const auto size = fs::file_size(copyPath);
  const auto mtime = fs::last_write_time(copyPath);
  // Runs the same failure twice, as owner and as household user; whole says whether the full path
  // is expected in the message.
  for (auto [auth, whole] : {std::pair{p.owner, true}, std::pair{p.house, false}}) {
    std::string id = p.hlsDecision(transcode, auth, p.other);
    // "not a film" has 10 characters, so padding with size - 10 spaces gives exactly the old size.
    // The temporary stream closes at the end of the statement, so the time set next is not
    // overwritten by a late write.
    std::ofstream(copyPath, std::ios::trunc) << std::string("not a film").append(size - 10, ' ');
    fs::last_write_time(copyPath, mtime);
    auto s = p.startSession(id, 0, auth);
    // The start itself still succeeds. The encoder's failure surfaces when a segment is asked for,
    // as a 502, which fetch returns without asking again.
    ASSERT_TRUE(s.contains("sessionId")) << json::serialize(s);
    std::string url = text(s.at("masterUrl"));
    std::string seg = "/v1/playback/sessions/" + text(s.at("sessionId")) +
                      "/v0/seg-0.m4s?token=" + url.substr(url.find("token=") + 6);
    auto failed = p.fetch(seg);
    EXPECT_EQ(failed.status, 502) << failed.body;
    std::string title = ProblemTitle(failed);
    EXPECT_TRUE(title.starts_with("Encoder failed: ")) << title;
    // Holds in both directions: the path must appear for the owner and must be absent for the
    // household user.
    EXPECT_EQ(title.find(copyPath) != std::string::npos, whole) << title;
    EXPECT_NE(title.find("Other (2002).mkv"), std::string::npos) << title;
    p.manager->Stop(text(s.at("sessionId")), "client", "");
    // The next pass needs a readable film for its decision, and so do later users of the fixture.
    // Copying gives the file a new time, so the old one is set again.
    fs::copy_file(kept, copyPath, fs::copy_options::overwrite_existing);
    fs::last_write_time(copyPath, mtime);
  }
}

TEST(PlaybackSessions, ProgressEventsAndBytesFollowASession) {
  REQUIRE_FIXTURE(p);
  auto s = p.startSession(p.hlsDecision(R"({"directPlay":false,"directStream":false})", p.house), 0, p.house);
  ASSERT_TRUE(s.contains("sessionId"));
  std::string sid = text(s.at("sessionId"));
  std::string url = text(s.at("masterUrl"));
  int64_t sent = 0;
  // The master URL is used for its token and never fetched, so the answers added up in sent are
  // the ones for this segment.
  auto seg =
      p.fetch("/v1/playback/sessions/" + sid + "/v0/seg-0.m4s?token=" + url.substr(url.find("token=") + 6), &sent);
  ASSERT_EQ(seg.status, 200);
  // The last slice is counted once it has gone out, which can be just after the client has it.
  auto countedForSession = [&] {
    std::lock_guard lock(p.countedMu);
    // Segment bytes are booked under "s:" and the session id. Before the first report, [] adds an
    // entry of 0, which needs the lock as much as the callback's own write does.
    return p.counted["s:" + sid];
  };
  // Waits for at least the expected amount, and the equality below then catches bytes counted
  // twice, which the wait alone would let through.
  EXPECT_TRUE(orvo::testing::Eventually([&] { return countedForSession() >= sent; }));
  EXPECT_EQ(countedForSession(), sent) << "segment bytes count for the session";
  // Clears progress events queued so far, so that what is read below comes after this point.
  p.published("session.progress");
  p.manager->PublishProgress(p.manager->List());
  auto progress = p.published("session.progress");
  // One event for one running session, so sessions of earlier tests must have been stopped by now.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(text(progress[0].at("sessionId")), sid);
  EXPECT_EQ(text(progress[0].at("userId")), "u-house");
  EXPECT_EQ(text(progress[0].at("itemId")), std::to_string(p.film));
  // Segment 0 has already been delivered, so at least one must be reported as produced.
  EXPECT_GE(progress[0].at("producedSeg").as_int64(), 1);
  // A film of about 20 seconds in steps of six has segments starting at 0, 6, 12 and 18 seconds.
  EXPECT_EQ(progress[0].at("segCount").as_int64(), 4);
  p.manager->Stop(sid, "client", "");
}

}  // namespace
