// Transcoder, network and task administration over the real server, with the transcoder's and
// the network's hooks injected and a real maintenance runner over a task table of the test: the
// replies as tables, the commands and their problems, and the wire forms' presence rules.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <mutex>
#include <set>
#include <string_view>

#include "api/admin_json.h"
#include "api_fixture.h"
#include "base/json.h"
#include "tasks/runner.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

using namespace std::chrono_literals;

boost::json::object jsonBody(const listener::testing::Response& r) { return boost::json::parse(r.body).as_object(); }

// Only the two modes vary between sessions; the rest is fixed so that whole replies can be
// compared as text. The start 1773480413 is 2026-03-14T09:26:53Z, and 65 seconds later gives the
// last access of 09:27:58Z that the first test expects.
transcode::Info session(std::string id, std::string video, std::string audio) {
  transcode::Info s;
  s.ID = std::move(id);
  s.ItemID = 7;
  s.UserID = "u1";
  s.State = "encoding";
  s.Video = std::move(video);
  s.Audio = std::move(audio);
  s.Subtitle = "none";
  s.StartedAt = std::chrono::system_clock::time_point(1773480413s);
  s.LastAccess = s.StartedAt + 65s;
  return s;
}

// Pins which keys a session always has and which it gets only when there is something to say. The
// bare session expects zeros, false flags and an empty reasons list to be written, yet no size,
// bitrate, detail, hwTier or doViStripped key.
TEST(AdminJSON, SessionPresenceRules) {
  transcode::Info bare = session("s1", "transcode", "copy");
  // The item number 7 is expected as the string "7", while the counters stay numbers. The keys of
  // the expected text are in alphabetical order, so a new key has to be put at its sorted place.
  EXPECT_EQ(base::WriteJSON(sessionJSON(bare), true),
            R"({"aheadSec":0,"audio":"copy","audioPadded":false,"hw":false,"id":"s1","itemId":"7",)"
            R"("lastAccessAt":"2026-03-14T09:27:58Z","progressSeg":0,"reasons":[],"segCount":0,)"
            R"("startedAt":"2026-03-14T09:26:53Z","state":"encoding","subtitle":"none","swFallback":false,)"
            R"("throttled":false,"userId":"u1","video":"transcode"})");

  transcode::Info full = bare;
  full.Width = 1280;
  full.Height = 720;
  full.SourceWidth = 0;  // unknown source size: neither key
  full.SourceHeight = 1080;
  full.BitrateKbps = 4000;
  full.ErrDetail = "boom";
  full.StripDoVi = true;
  full.Reasons = {"video.codec.unsupported"};
  full.TargetAudioChannels = 2;
  full.HWTier = "full";
  // at() throws on a missing key, so a field that is wrongly left out fails the test just as a
  // wrong value does.
  auto o = sessionJSON(full);
  EXPECT_EQ(o.at("width"), 1280);
  EXPECT_EQ(o.at("height"), 720);
  EXPECT_FALSE(o.contains("sourceWidth"));
  EXPECT_FALSE(o.contains("sourceHeight"));
  EXPECT_EQ(o.at("bitrateKbps"), 4000);
  EXPECT_EQ(o.at("detail"), "boom");
  EXPECT_EQ(o.at("doViStripped"), true);
  EXPECT_EQ(base::WriteJSON(o.at("reasons")), R"(["video.codec.unsupported"])");
  EXPECT_EQ(o.at("hwTier"), "full");

  // Height is still 720 here, so this shows that a size is written as a pair or not at all. It
  // mirrors the source size above, where the width is 0 and the height 1080.
  full.Width = 0;  // a height without a width: neither
  full.StripDoVi = false;
  o = sessionJSON(full);
  EXPECT_FALSE(o.contains("width"));
  EXPECT_FALSE(o.contains("height"));
  EXPECT_FALSE(o.contains("doViStripped"));
}

TEST(AdminJSON, Interfaces) {
  std::vector<NetInterface> all = {
      {"lo", true, true, {"127.0.0.1"}},
      {"eth0", true, false, {"192.168.1.20", "fe80::1", "169.254.3.4", "::ffff:10.0.0.5"}},
      {"wlan0", false, false, {"192.168.2.20"}},  // down
      {"v6only", true, false, {"2001:db8::1"}},
  };
  struct Case {
    std::string preferred;
    // An empty preference counts as found, as nothing is missing then. v6only is found although
    // the list leaves it out, while wlan0 (down), lo (loopback) and an unknown name are not.
    bool found;
  } cases[] = {{"", true}, {"eth0", true}, {"v6only", true}, {"wlan0", false}, {"lo", false}, {"nope", false}};
  for (const auto& c : cases) {
    // Starts as false, so the cases that expect true prove that interfacesJSON sets it.
    bool found = false;
    auto list = interfacesJSON(all, c.preferred, found);
    EXPECT_EQ(found, c.found) << c.preferred;
    EXPECT_EQ(base::WriteJSON(list), R"([{"addrs":["192.168.1.20","10.0.0.5"],"name":"eth0"}])");
  }
}

// The hooks' state, changed by the tests between requests.
struct Hooks {
  // Guards the fields below, which the hooks read while a request is served and the tests change
  // in between. A test must let go of it before it sends a request, or the hook would wait for it
  // and the request would not finish.
  std::mutex mu;
  std::vector<transcode::Info> sessions;
  // One entry for each session the Stop hook ended, as "id reason [message]"; the brackets make an
  // empty message visible.
  std::vector<std::string> stopped;
  transcode::Capabilities caps;
  // Empty until a test sets it, which the network reply shows as null for both checkedAt and
  // directOk.
  std::optional<ReachabilityView> reach;
  std::string observed;
  bool relay = false, discovery = false, https = false;
};

// An on/off task and an analysis task whose mode preference is "never" unless set.
std::vector<tasks::Task> taskTable() {
  // The backup task leaves its interval unset, and the task list then shows one day for it. The
  // previews task sets 7 * 24h and shows 7.
  tasks::Task backup, previews;
  backup.Name = "backup";
  backup.Title = "Back up databases";
  backup.Description = "Copies both databases.";
  backup.PrefKey = "maintenanceBackupEnabled";
  backup.defaultOn = true;
  previews.Name = "previews";
  previews.Title = "Preview thumbnails";
  previews.Description = "Makes preview sheets.";
  previews.Interval = 7 * 24h;
  previews.PrefMode = "generatePreviewThumbnails";
  previews.defaultMode = "never";
  // Both tasks share a body that does nothing, since the tests look at queueing and not at the
  // work.
  backup.Run = previews.Run = [](const base::Context&, const tasks::Env&) -> base::Result<tasks::Result> {
    return tasks::Result{};
  };
  return {backup, previews};
}

// Puts the hooks and the runner into the services first and starts the server after that, because
// the routes it registers depend on the services that are present. The tests then change the
// hooks' state and the stored preferences between requests.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    f.withVerifier();
    auto& s = f.services();
    // The comma keeps the temporary lock alive until the end of the full expression, so the value
    // is copied into the result while the mutex is still held. The hooks below that return a field
    // of h do the same.
    s.net.HTTPSReady = [this] { return lock(), h.https; };
    s.net.RelayConnected = [this] { return lock(), h.relay; };
    s.net.DiscoveryRunning = [this] { return lock(), h.discovery; };
    s.net.ObservedPublicIP = [this] { return lock(), h.observed; };
    s.net.Port = [] { return 32400; };
    s.net.Reachability = [this] { return lock(), h.reach; };
    s.sessions.Capabilities = [this](const base::Context&) { return lock(), h.caps; };
    s.sessions.List = [this] { return lock(), h.sessions; };
    // Removes the session as a real stop would, so a second stop of the same id finds nothing and
    // returns false, which the route turns into a 404.
    s.sessions.Stop = [this](std::string_view id, std::string_view reason, std::string_view message) {
      auto l = lock();
      auto at = std::find_if(h.sessions.begin(), h.sessions.end(), [&](const auto& x) { return x.ID == id; });
      if (at == h.sessions.end()) return false;
      h.sessions.erase(at);
      h.stopped.push_back(std::string(id) + " " + std::string(reason) + " [" + std::string(message) + "]");
      return true;
    };
    // Noon, outside the default window of 3 to 6; every folder 200 bytes with 100 free.
    tasks::Clock noon{[] { return int64_t(1773480413000); },
                      [](int64_t) {
                        // Ignores the time it is given, so the hour does not depend on the time
                        // zone of the machine that runs the test. With 12 the reply's window is
                        // expected as not open.
                        std::tm local{};
                        local.tm_hour = 12;
                        return local;
                      }};
    tasks::Paths paths;
    // The expected default backup folder, /data/backups, is derived from this.
    paths.DataDir = "/data";
    runner.emplace(tasks::RunnerDeps{f.st(),
                                     {},
                                     nullptr,
                                     base::DefaultLogger(),
                                     paths,
                                     &base::SteadyTimer(),
                                     noon,
                                     [](std::string_view) {
                                       return base::DiskUsage{100, 200};
                                     }},
                   taskTable());
    // Points into the optional, so the runner must not be emplaced again once the server has this
    // address.
    s.tasks = &*runner;
    f.serve();
    f.grant("u-owner", "owner");
    f.grant("u-house", "household");
    // A whole header line with its line end, because the fixture takes the headers as raw text.
    owner = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
  }
  // Returns the lock itself, so the caller holds the mutex for as long as it keeps the result: a
  // named variable until the end of its scope, a temporary until the end of the expression.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(h.mu); }
  // Sends as the owner; a test for another role has to call f.send with its own header.
  listener::testing::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
    return f.send({method, target, owner, body});
  }
  // Stores the value under the "pref:" prefix. A failed assertion here leaves this helper but not
  // the calling test, which goes on and fails at its next check.
  void pref(const std::string& key, const std::string& value) {
    ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:" + key, value));
  }

  // The hooks capture this fixture and read h, so h is declared before f and is destroyed after
  // the server.
  Hooks h;
  std::optional<tasks::Runner> runner;  // outlives the server
  APIFixture f;
  std::string owner;
};

// The cases run in order against one server and build on each other: what a case does not reset
// carries over. The relay preference "0" and the three true flags of the second case therefore
// still show in the third.
TEST_F(Admin, Network) {
  // The host's own parts (interfaces, published addresses) are checked for shape only.
  auto hostParts = [](boost::json::object o) {
    EXPECT_TRUE(o.at("interfaces").is_array());
    EXPECT_TRUE(o.at("publishedLocalAddresses").is_null() || o.at("publishedLocalAddresses").is_array());
    o.erase("interfaces");
    o.erase("publishedLocalAddresses");
    return base::WriteJSON(o, true);  // erase moved the last key into the gap
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"defaults, nothing known", [] {},
       R"({"customConnections":null,"discovery":{"enabled":true,"running":false},"httpsReady":false,"natMethod":"none",)"
       R"("port":32400,"preferredInterfaceFound":true,"reachability":{"checkedAt":null,"directOk":null},)"
       R"("relay":{"connected":false,"enabled":true}})"},
      {"everything on",
       [&] {
         // With manual mapping on, natMethod becomes "manual" and the stored port appears as
         // publicPort; the third case sets "0" and loses that key although 40000 is still stored.
         pref("manualPortMappingMode", "1");
         pref("manualPublicPort", "40000");
         // The preference and the connection are reported apart: the relay is expected as not
         // enabled and yet connected, since the hook says so.
         pref("relayEnabled", "0");
         // Split at the commas this gives four pieces. Spaces are trimmed, the empty piece and the
         // repeated address are dropped, and two addresses remain in their order.
         pref("customConnections", " https://a.example:1 ,,https://a.example:1, https://b.example ");
         pref("preferredNetworkInterface", "no-such-interface");
         // Taken after the preferences are stored and released when the setup returns, before the
         // request that makes the hooks lock the same mutex.
         auto l = lock();
         h.https = h.relay = h.discovery = true;
         h.observed = "203.0.113.9";
         h.reach = ReachabilityView{true, "2026-03-14T09:26:53Z", "", "https://probe"};
       },
       R"({"customConnections":["https://a.example:1","https://b.example"],"discovery":{"enabled":true,"running":true},)"
       R"("httpsReady":true,"natMethod":"manual","observedPublicAddress":"203.0.113.9","port":32400,)"
       R"("preferredInterfaceFound":false,"publicPort":40000,)"
       R"("reachability":{"checkedAt":"2026-03-14T09:26:53Z","directOk":true,"probedUri":"https://probe"},)"
       R"("relay":{"connected":true,"enabled":false}})"},
      {"manual mode off hides the stored public port; a verdict without its time is unknown",
       [&] {
         pref("manualPortMappingMode", "0");
         pref("customConnections", "");
         pref("preferredNetworkInterface", "");
         auto l = lock();
         // The verdict says false with a reason, but its time is empty, so both reachability keys
         // are null and the reason does not appear.
         h.reach = ReachabilityView{false, "", "refused", ""};
         // An empty address leaves the observedPublicAddress key out instead of writing an empty
         // string.
         h.observed = "";
       },
       R"({"customConnections":null,"discovery":{"enabled":true,"running":true},"httpsReady":true,"natMethod":"none",)"
       R"("port":32400,"preferredInterfaceFound":true,"reachability":{"checkedAt":null,"directOk":null},)"
       R"("relay":{"connected":true,"enabled":false}})"},
  };
  for (const auto& c : cases) {
    c.setup();
    auto r = send("GET", "/v1/network");
    ASSERT_EQ(r.status, 200) << c.name << r.body;
    EXPECT_EQ(hostParts(jsonBody(r)), c.want) << c.name;
  }
  // A valid token is not enough: the network reply is refused to a household user.
  EXPECT_EQ(f.send({"GET", "/v1/network",
                    "Authorization: Bearer " + f.token({.userId = "u-house", .role = "household"}) + "\r\n", ""})
                .status,
            403);
}

TEST_F(Admin, SessionsAndTranscoder) {
  EXPECT_EQ(send("GET", "/v1/sessions").body, "{\"items\":[]}\n");
  EXPECT_EQ(send("GET", "/v1/transcodes").body, "{\"items\":[]}\n");
  {
    auto l = lock();
    // Four mode pairs for the transcode filter. A copied video counts as a transcode, and so does
    // a direct video with transcoded audio, while a direct video with copied audio does not. The
    // last one shows that the words must match exactly: "Transcode" and "copyish" are not taken.
    h.sessions = {session("copy-copy", "copy", "copy"), session("direct", "directplay", "copy"),
                  session("audio", "directplay", "transcode"), session("odd", "Transcode", "copyish")};
  }
  auto ids = [](const listener::testing::Response& r) {
    std::vector<std::string> out;
    // Kept in a variable because the loop below refers into it; the temporary object would be gone
    // before the first step.
    auto o = jsonBody(r);
    for (const auto& s : o.at("items").as_array()) out.emplace_back(s.at("id").as_string());
    return out;
  };
  EXPECT_EQ(ids(send("GET", "/v1/sessions")), (std::vector<std::string>{"copy-copy", "direct", "audio", "odd"}));
  EXPECT_EQ(ids(send("GET", "/v1/transcodes")), (std::vector<std::string>{"copy-copy", "audio"}));

  // The order matters: the first case ends "direct", so the same request finds nothing the second
  // time. A body that is not JSON does not prevent the stop; the message is just empty.
  struct Case {
    std::string target, body;
    int status;
    std::string stopped;
  } cases[] = {
      {"/v1/sessions/direct", R"({"message":"Server maintenance"})", 204, "direct terminated [Server maintenance]"},
      {"/v1/sessions/direct", "", 404, ""},  // gone already
      {"/v1/sessions/audio", "not json", 204, "audio terminated []"},
      {"/v1/sessions/unknown", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = send("DELETE", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(ProblemTitle(r), "No such session");
    }
    // Locked only after the reply has arrived, as the Stop hook takes the same mutex. The list is
    // cleared for the next case, so each one sees its own stop alone, and a 404 must leave it
    // empty.
    auto l = lock();
    EXPECT_EQ(h.stopped, c.stopped.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.stopped});
    h.stopped.clear();
  }

  // No hardware: empty device list and none of the device keys.
  {
    auto l = lock();
    h.caps.FFmpegPath = "/usr/bin/ffmpeg";
    // Only the first and third values, the default and the effective folder, reach the reply; the
    // empty strings and zeros leave no keys.
    h.caps.TempDir = {"/data/cache/transcode", "", "/data/cache/transcode", 0, 0, ""};
  }
  EXPECT_EQ(
      send("GET", "/v1/transcoder").body,
      R"({"dolbyVisionStrip":false,"dolbyVisionToneMap":false,"ffmpegPath":"/usr/bin/ffmpeg","hdr10PlusStrip":false,)"
      R"("hwDevices":[],"subtitleBurnIn":false,"tempDir":{"default":"/data/cache/transcode",)"
      R"("effective":"/data/cache/transcode"},"toneMapAlgorithms":[],"toneMapMode":"","toneMapping":false})"
      "\n");
  {
    auto l = lock();
    transcode::Device d;
    d.ID = "vaapi:/dev/dri/renderD128";
    d.Kind = "vaapi";
    d.Label = "Intel iHD";
    d.Path = "/dev/dri/renderD128";
    d.H264 = true;
    d.HEVC = true;
    d.Decode = true;
    // The encoder names are built from the codec flags and the kind: H264 and HEVC with "vaapi"
    // give h264_vaapi and hevc_vaapi.
    h.caps.Devices = {d};
    h.caps.Active = transcode::ActiveHW{d.ID, d.Label, "h264_vaapi", true, false};
  }
  auto caps = jsonBody(send("GET", "/v1/transcoder"));
  EXPECT_EQ(base::WriteJSON(caps.at("hwDevices")),
            R"([{"decode":true,"encoders":["h264_vaapi","hevc_vaapi"],"id":"vaapi:/dev/dri/renderD128",)"
            R"("kind":"vaapi","label":"Intel iHD","path":"/dev/dri/renderD128","scale":false,"toneMap":false}])");
  // A device writes its false flags, as scale and toneMap above, whereas the active entry leaves
  // its false flag out and does not repeat the label.
  EXPECT_EQ(base::WriteJSON(caps.at("hwActive")),
            R"({"decode":true,"deviceId":"vaapi:/dev/dri/renderD128","encoder":"h264_vaapi"})");
  EXPECT_EQ(caps.at("hwEncoder"), "h264_vaapi");
  // The device's path, without the "vaapi:" that its id starts with.
  EXPECT_EQ(caps.at("hwDevice"), "/dev/dri/renderD128");
}

TEST_F(Admin, Tasks) {
  // Gives the backup task a past run: the time in milliseconds becomes lastRunAt and 1500 becomes
  // lastDurationMs. The previews task has no stored result, so its entry has none of the last-run
  // keys.
  ASSERT_TRUE(f.st().SetTaskResult(base::Context(), "backup", 1773480413000, "ok", "", 1500));
  // A folder that is refused: the reply keeps "/" as the preference, adds the error and falls back
  // to the default as the effective folder.
  pref("maintenanceBackupDir", "/");
  auto r = send("GET", "/v1/tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"backup":{"default":"/data/backups","effective":"/data/backups","error":"cannot be the filesystem root",)"
      R"("freeBytes":100,"pref":"/","totalBytes":200},"items":[{"description":"Copies both databases.",)"
      R"("enabled":true,"intervalDays":1,"lastDurationMs":1500,"lastRunAt":"2026-03-14T09:26:53Z",)"
      R"("lastStatus":"ok","name":"backup","prefKey":"maintenanceBackupEnabled","queued":false,"running":false,)"
      R"("title":"Back up databases"},{"description":"Makes preview sheets.","enabled":false,"intervalDays":7,)"
      R"("mode":"never","name":"previews","prefKey":"generatePreviewThumbnails","queued":false,"running":false,)"
      R"("title":"Preview thumbnails"}],"window":{"endHour":6,"open":false,"startHour":3}})"
      "\n");

  // Nothing runs the queue here, so a queued task stays queued.
  struct Case {
    // The cases share one queue and must stay in this order. The first queues the backup, so the
    // second is a conflict; the two deletes show that a stop also succeeds when there is nothing
    // to stop; the last one queues the backup again for the check after the loop.
    std::string method, name;
    int status;
    std::string title, detail;
  } cases[] = {
      {"POST", "backup", 202, "", ""},
      {"POST", "backup", 409, "Task already running",
       "The task is already running or queued — stop it first or wait for it to finish."},
      {"POST", "nope", 404, "No such task", ""},
      {"POST", "previews", 409, "Task is turned off", "Enable it under Library › Media analysis before running it."},
      {"DELETE", "backup", 204, "", ""},  // dequeued
      {"DELETE", "backup", 204, "", ""},  // idle
      {"DELETE", "nope", 404, "No such task", ""},
      {"POST", "backup", 202, "", ""},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, "/v1/tasks/" + c.name + "/run");
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.name;
    // The title is empty for the replies that are no problem, so this also checks that a success
    // carries none.
    EXPECT_EQ(ProblemTitle(res), c.title) << c.name;
    if (c.status == 202) {
      EXPECT_EQ(res.body, "{\"status\":\"queued\"}\n");
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(boost::json::parse(res.body).at("detail").as_string(), c.detail);
    }
  }
  auto queued = jsonBody(send("GET", "/v1/tasks")).at("items").as_array();
  // The list keeps the order of the task table, so the first entry is the backup.
  EXPECT_EQ(queued[0].at("queued"), true);

  // The stored task states cannot be read.
  ASSERT_TRUE(f.catalogue().Exec(base::Context(), "DROP TABLE tasks_state"));
  EXPECT_EQ(send("GET", "/v1/tasks").status, 500);
}

// A store and a verifier without a transcoder, a claimer or a task runner: every route is there
// but for the groups that need one of those, which the server answers as unknown paths.
TEST(AdminRoutes, RoutesFollowTheirServices) {
  APIFixture f;
  f.withVerifier();
  f.serve();
  // Keyed by path alone, so a path listed here must be absent for all its methods. A new route
  // that needs one of these services has to be added, or the loop below fails.
  const std::set<std::string_view> absent = {
      // the task runner and the administrable sessions
      "/v1/tasks", "/v1/tasks/{name}/run", "/v1/transcoder", "/v1/sessions", "/v1/sessions/{sessionID}",
      "/v1/transcodes",
      // the claimer
      "/v1/setup/status", "/v1/setup/claim/start", "/v1/setup/claim", "/v1/setup/owner-token",
      // the transcoder
      "/v1/playback/sessions", "/v1/playback/sessions/{sessionID}", "/v1/playback/sessions/{sessionID}/master.m3u8",
      "/v1/playback/sessions/{sessionID}/{variant}/index.m3u8", "/v1/playback/sessions/{sessionID}/{variant}/{file}",
      "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", "/v1/parts/{partID}/previews/{tile}.jpg",
      "/v1/parts/{partID}/chapters/{index}/thumb"};
  for (const auto& route : f.server().Routes()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    // Checks both directions: a listed route must not be registered, and a route that is not
    // listed must be.
    EXPECT_EQ(route.registered, !absent.contains(route.path));
    if (absent.contains(route.path)) {
      // The placeholders are filled in to get a path that can be requested. No token is sent, so
      // the 404 comes without signing in.
      EXPECT_EQ(f.send({std::string(route.method), ConcretePath(route.path), "", ""}).status, 404);
    }
  }
}

}  // namespace
