// GET and PATCH "/v1/prefs" as the owner sends them, over the real server with stand-in tokens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/secret_seal.h"
#include "api_fixture.h"
#include "base/paths.h"
#include "prefs/table.h"
#include "store/library.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::prefs;
using namespace orvo::api::testing;

namespace {

// Drives the preference routes of a running server as a signed-in owner and checks what each
// request leaves behind. A test sends JSON through patch, reads the answer or a later GET, and
// then looks past the API with row at the text kept in the store. Some tests also read the event
// bus, the log records, the config or files in the data directory. GoogleTest builds a new fixture
// object for each test, so stored values carry over between the requests of one test but not from
// test to test.
class Prefs : public ::testing::Test {
 protected:
  // The token names the same user and role that grant records. The header line carries its own
  // CRLF because it is handed to the request as raw header text.
  void SetUp() override {
    f.withVerifier();
    f.serve();
    f.grant("u-owner", "owner");
    auth = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
  }
  listener::testing::Response patch(const std::string& body) { return f.send({"PATCH", "/v1/prefs", auth, body}); }
  // A status other than 200 is recorded but does not stop the test. If the body is then not a JSON
  // object, parse or as_object throws and the test ends there.
  boost::json::object prefs() {
    auto r = f.get("/v1/prefs", auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
  }
  // Reads the stored text directly, so a test can tell what was written from how GET formats it. A
  // key that was never written reads as an empty string, which OneBadKeyWritesNothing relies on.
  std::string row(const std::string& key) { return *f.st().CloudState(base::Context(), "pref:" + key); }

  APIFixture f;
  std::string auth;
};

TEST_F(Prefs, DefaultsOfAFreshServer) {
  auto r = f.get("/v1/prefs", auth);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto got = boost::json::parse(r.body).as_object();
  // Each table row answers with one member, and the object holds one member more than that. Adding
  // a member to the answer without a table row changes this count.
  EXPECT_EQ(got.size(), PrefTable().size() + 1);
  for (const auto& row : PrefTable()) {
    std::string key(row.key);
    SCOPED_TRACE(key);
    // The table keeps its defaults as text, while the answer uses the JSON type of the kind: a
    // Bool row with default "1" must come back as true. A secret has no value in the answer, only
    // a flag named after the key with "Set" added.
    switch (row.kind) {
      case PrefKind::Int: EXPECT_EQ(got.at(key).as_int64(), std::stoll(std::string(row.def))); break;
      case PrefKind::Bool: EXPECT_EQ(got.at(key).as_bool(), row.def == "1"); break;
      case PrefKind::String:
        // The name is the one string whose default is taken from the config and not from the
        // table's text.
        EXPECT_EQ(got.at(key).as_string(), key == "friendlyName" ? f.cfg().ServerName() : std::string(row.def));
        break;
      case PrefKind::Secret: EXPECT_EQ(got.at(key + "Set").as_bool(), false); break;
    }
  }
  // This flag follows the config, so the test compares it with the config and does not assume
  // false.
  EXPECT_EQ(got.at("openSubtitlesApiKeySet").as_bool(), !f.cfg().OpenSubtitlesAPIKey().empty());
  EXPECT_FALSE(got.contains("openSubtitlesAccount"));
  // Keys in byte order.
  std::string last;
  // Boost.JSON objects iterate in insertion order, so the loop sees the keys as the body listed
  // them. The strict comparison also fails on a repeated key.
  for (const auto& [k, v] : got) {
    EXPECT_LT(last, std::string(k));
    last = k;
  }
}

TEST_F(Prefs, EveryValueCheck) {
  // The path holds "..", a doubled slash and a final slash, so the stored row matches only if it
  // was cleaned. It also leads out of the data directory, which transcodeTempDir may not touch:
  // from /t/data it becomes /t/scratch/tmp.
  std::string temp = f.dataDir() + "/../scratch//tmp/";
  struct Case {
    // Raw JSON text, so number literals reach the server exactly as written. That matters for
    // 20.5, 1e300 and 18446744073709551615, which is above the signed 64-bit maximum: all three
    // must be refused as not whole, while the string "20" is refused as not an integer.
    std::string body;
    std::string field;            // "" = accepted
    std::string detail;           // for a refusal
    std::string key{}, stored{};  // for an acceptance: the row afterwards
  } cases[] = {
      {R"({"transcodeMaxHeight": 900})", "transcodeMaxHeight",
       "transcodeMaxHeight must be one of: 0, 480, 720, 1080, 1440, 2160"},
      {R"({"transcodeMaxHeight": 1080})", "", "", "transcodeMaxHeight", "1080"},
      {R"({"videoPlayedThreshold": 101})", "videoPlayedThreshold", "videoPlayedThreshold must be between 50 and 100"},
      {R"({"videoPlayedThreshold": 49})", "videoPlayedThreshold", "videoPlayedThreshold must be at least 50"},
      {R"({"videoPlayedThreshold": 95.0})", "", "", "videoPlayedThreshold", "95"},
      {R"({"scanIntervalMinutes": -1})", "scanIntervalMinutes", "scanIntervalMinutes must be at least 0"},
      {R"({"sharedGraceHours": 100000})", "", "", "sharedGraceHours", "100000"},
      {R"({"continueWatchingLimit": 20.5})", "continueWatchingLimit", "continueWatchingLimit must be a whole number"},
      {R"({"continueWatchingLimit": 1e300})", "continueWatchingLimit", "continueWatchingLimit must be a whole number"},
      {R"({"continueWatchingLimit": 18446744073709551615})", "continueWatchingLimit",
       "continueWatchingLimit must be a whole number"},
      {R"({"continueWatchingLimit": "20"})", "continueWatchingLimit", "continueWatchingLimit must be an integer"},
      {R"({"debugLogging": 1})", "debugLogging", "debugLogging must be true or false"},
      {R"({"debugLogging": false})", "", "", "debugLogging", "0"},
      {R"({"transcodeQuality": "best"})", "transcodeQuality",
       "transcodeQuality must be one of: speed, balanced, quality, max"},
      {R"({"transcodeQuality": 3})", "transcodeQuality", "transcodeQuality must be a string"},
      {R"({"transcodePruneSeconds": 29})", "transcodePruneSeconds",
       "transcodePruneSeconds must be 0 (keep everything) or between 30 and 3600"},
      {R"({"transcodePruneSeconds": 3601})", "transcodePruneSeconds",
       "transcodePruneSeconds must be 0 (keep everything) or between 30 and 3600"},
      {R"({"transcodePruneSeconds": 0})", "", "", "transcodePruneSeconds", "0"},
      {R"({"transcodePruneSeconds": 30})", "", "", "transcodePruneSeconds", "30"},
      {R"({"transcodePruneSeconds": 3600})", "", "", "transcodePruneSeconds", "3600"},
      {R"({"friendlyName": "   "})", "friendlyName", "friendlyName cannot be blank"},
      {R"({"friendlyName": ")" + std::string(121, 'a') + R"("})", "friendlyName",
       "friendlyName must be 120 characters or fewer"},
      {R"({"openSubtitlesUsername": "me@example.com"})", "openSubtitlesUsername",
       "use your OpenSubtitles username, not your email address"},
      {R"({"lanNetworks": " 10.0.0.7/8 , ::ffff:192.168.1.5 , "})", "", "", "lanNetworks", "10.0.0.0/8,192.168.1.5"},
      {R"({"lanNetworks": "10.0.0.0/8, office"})", "lanNetworks",
       "\"office\" is not an IP address or CIDR network (like 192.168.1.0/24)"},
      {R"({"webhookUrls": "HTTPS://hooks.example.com/x/"})", "", "", "webhookUrls", "https://hooks.example.com/x"},
      {R"({"webhookUrls": "http://a.test,http://b.test,http://c.test,http://d.test,http://e.test,http://f.test"})",
       "webhookUrls", "at most 5 webhook URLs (got 6)"},
      {R"({"customConnections": "http://1.test,http://2.test,http://3.test,http://4.test,http://5.test,http://6.test,http://7.test,http://8.test,http://9.test"})",
       "customConnections", "at most 8 custom access URLs (got 9)"},
      {R"({"customConnections": "ftp://files.test"})", "customConnections",
       "\"ftp://files.test\" is not a full http:// or https:// URL"},
      {R"({"customConnections": "https://"})", "customConnections",
       "\"https://\" is not a full http:// or https:// URL"},
      {R"({"transcodeHwDevice": "renderD128"})", "transcodeHwDevice",
       "no hardware devices are available on this server"},
      {R"({"transcodeHwDevice": ""})", "", "", "transcodeHwDevice", ""},
      {R"({"preferredNetworkInterface": "lo"})", "", "", "preferredNetworkInterface", "lo"},
      {R"({"preferredNetworkInterface": "nope0"})", "preferredNetworkInterface",
       "no network interface named \"nope0\" on this server"},
      {R"({"transcodeTempDir": "relative/dir"})", "transcodeTempDir", "must be an absolute path"},
      {R"({"transcodeTempDir": "/"})", "transcodeTempDir", "cannot be the filesystem root"},
      {R"({"transcodeTempDir": ")" + f.dataDir() + R"(/tmp"})", "transcodeTempDir",
       "cannot be inside, equal to, or contain the server data directory (" + f.dataDir() +
           ") — leave empty for the default"},
      {R"({"transcodeTempDir": ")" + temp + R"("})", "", "", "transcodeTempDir", base::CleanPath(temp)},
      {R"({"maintenanceBackupDir": "bk/daily"})", "maintenanceBackupDir", "must be an absolute path"},
      {R"({"maintenanceBackupDir": ")" + f.dataDir() + R"(/bk/"})", "", "", "maintenanceBackupDir",
       f.dataDir() + "/bk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = patch(c.body);
    if (c.field.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(row(c.key), c.stored);
      continue;
    }
    // A refusal is a problem document that names the preference twice, in the title and in field,
    // so a client can point at the right input.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "application/problem+json");
    auto p = boost::json::parse(r.body).as_object();
    EXPECT_EQ(p.at("type"), "about:blank");
    EXPECT_EQ(p.at("code"), "validation_failed");
    EXPECT_EQ(p.at("title").as_string(), "Invalid " + c.field);
    EXPECT_EQ(p.at("field").as_string(), c.field);
    // The detail is compared whole, because its wording depends on how the value failed: 101 for
    // videoPlayedThreshold answers "between 50 and 100", but 49 answers "at least 50". For a list
    // it quotes just the bad piece, such as "office".
    EXPECT_EQ(p.at("detail").as_string(), c.detail);
  }
  // The test itself never makes this folder, so finding it shows that the accepted
  // transcodeTempDir value created it, with its parent.
  EXPECT_TRUE(std::filesystem::is_directory(base::CleanPath(temp)));
}

TEST_F(Prefs, LibraryFoldersAreOffLimits) {
  // The library folder lies beside the data directory, so the refusal must come from the library
  // rule and not from the data directory rule.
  std::string media = f.dataDir() + "/../media/films";
  std::filesystem::create_directories(media);
  store::CreateLibraryParams lib;
  lib.Type = "movie";
  lib.Title = "Films";
  // The location is stored with its ".." still in it, yet the expected detail shows the cleaned
  // path.
  lib.Locations = {media};
  ASSERT_TRUE(f.st().CreateLibrary(base::Context(), lib));
  // Both keys share this rule, although they differ about the data directory: EveryValueCheck
  // accepts a backup folder inside it and refuses a transcode folder there.
  for (std::string key : {"transcodeTempDir", "maintenanceBackupDir"}) {
    // The value sent is a subfolder that does not exist, while the detail names the library folder
    // that contains it.
    auto r = patch(R"({")" + key + R"(": ")" + media + R"(/scratch"})");
    EXPECT_EQ(r.status, 400);
    auto p = boost::json::parse(r.body).as_object();
    EXPECT_EQ(p.at("detail").as_string(), "cannot be inside, equal to, or contain the library folder " +
                                              base::CleanPath(media) + " — never a media folder");
  }
}

// Whole numbers beyond a double's 53 bits are written, stored and read back digit for digit.
TEST_F(Prefs, LargeIntegersKeepEveryDigit) {
  // 9007199254740993 is 2^53 + 1, and the nearest double is 9007199254740992, so a detour through
  // a double would change the last digit. 9223372036854775807 is the largest signed 64-bit value.
  struct Case {
    std::string key, value;
  } cases[] = {
      {"scanIntervalMinutes", "9223372036854775807"},
      {"sharedGraceHours", "9007199254740993"},
      {"scanIntervalMinutes", "9007199254740993"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto r = patch(R"({")" + c.key + R"(": )" + c.value + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(row(c.key), c.value);
    // Both the PATCH answer and a later GET are searched as raw text, so no parser can hide a
    // changed digit. The comma in the pattern ends the number, which works because other keys sort
    // after both of these.
    for (const auto& body : {r.body, f.get("/v1/prefs", auth).body})
      EXPECT_NE(body.find("\"" + c.key + "\":" + c.value + ","), std::string::npos) << body;
  }
}

// A folder the preference check creates is the owner's alone: backups (copies of every database)
// and transcode scratch space (live segments).
TEST_F(Prefs, FoldersMadeByTheChecks) {
  struct Case {
    std::string key;
    // The mode asked for before the umask is applied. With a umask of 022, 0700 stays 0700, while
    // a folder made with the usual 0777 would end up as 0755 and fail.
    mode_t want;
  } cases[] = {{"maintenanceBackupDir", 0700}, {"transcodeTempDir", 0700}};
  // umask cannot be read without being set, so the old mask comes back as the result and is
  // restored at once, before a request makes a folder.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Neither this folder nor its subfolder exists yet, so the check has to create two levels.
    // Using the key as the name keeps the two cases apart.
    std::string top = base::CleanPath(f.dataDir() + "/../" + c.key);
    auto r = patch(R"({")" + c.key + R"(": ")" + top + R"(/nightly"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The parent is checked too, since creating a path in one go can give the levels in between a
    // different mode from the last one.
    for (const std::string& dir : {top, top + "/nightly"}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
      // type that st_mode also carries.
      EXPECT_EQ(st.st_mode & 07777, c.want & ~mask) << dir;
    }
  }
}

TEST_F(Prefs, ListenPortTrial) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads the
  // choice back. A fixed number could already be in use where the test runs.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket stays open until the answer has been checked, so the port is still taken when the
  // server tries it.
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is in network byte order. Without ntohs, 8080 (0x1F90) would read as 36895 (0x901F)
  // on a little-endian machine.
  int busy = ntohs(addr.sin_port);
  auto r = patch(R"({"manualPublicPort": )" + std::to_string(busy) + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("port " + std::to_string(busy) + " is already in use on this server"), std::string::npos)
      << r.body;
  ::close(fd);
  // Binding to port 0 succeeds because the kernel then chooses a port, so a trial alone would let
  // this value through. It has to be refused by its value.
  EXPECT_EQ(patch(R"({"manualPublicPort": 0})").status, 400);
  // The port the server listens on now passes without a trial.
  EXPECT_EQ(patch(R"({"manualPublicPort": )" + std::to_string(f.cfg().server.port) + "}").status, 200);
}

TEST_F(Prefs, OneBadKeyWritesNothing) {
  // Two values are bad and one is good. Every value must be checked before the first write, or
  // transcodeQuality could be stored although the request fails.
  auto r = patch(R"({"videoPlayedThreshold": 200, "allowMediaDeletion": "yes", "transcodeQuality": "max"})");
  EXPECT_EQ(r.status, 400);
  // The answer names one field only. allowMediaDeletion sorts before videoPlayedThreshold,
  // although the body lists it second.
  EXPECT_EQ(boost::json::parse(r.body).at("field"), "allowMediaDeletion");
  EXPECT_EQ(row("transcodeQuality"), "");
  // The bodies cover empty input, text that is not JSON, valid JSON that is not an object, and an
  // object cut short. All share one title, because no preference can be named yet.
  for (std::string body : {"", "nope", "[1,2]", "\"text\"", R"({"a":)"}) {
    auto bad = patch(body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(boost::json::parse(bad.body).at("title"), "Invalid body") << body;
  }
  // Past the 1 MiB cap the body is refused unread.
  auto big = patch(R"({"transcodeQuality": "max", "pad": ")" + std::string(1 << 20, 'x') + R"("})");
  // The padding alone is 1048576 bytes, exactly 1 MiB, and the JSON around it takes the body over
  // the cap.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(row("transcodeQuality"), "");
  // A JSON null is accepted as a request without changes, unlike the array and the string above.
  EXPECT_EQ(patch("null").status, 200);
}

TEST_F(Prefs, ChangesAreAnnouncedInByteOrder) {
  // The filter lets through one event type, so events that the server publishes for other reasons
  // cannot disturb the counts below.
  auto sub = f.bus().SubscribeFunc([](const events::Event& e) { return e.type == "prefs.changed"; });
  // Takes one event per call and does not wait, so an event must already be queued when the PATCH
  // answer arrives. An empty queue gives "none".
  auto keysOf = [&] {
    auto ev = sub.Queue().TryPop();
    return ev ? boost::json::serialize(ev->data->at("keys")) : std::string("none");
  };
  // The body lists webhooksEnabled first, but the event sorts its keys. The unknown key and the
  // empty name are accepted without being announced.
  EXPECT_EQ(patch(R"({"webhooksEnabled": false, "debugLogging": true, "unknownKey": 1, "friendlyName": ""})").status,
            200);
  EXPECT_EQ(keysOf(), R"(["debugLogging","webhooksEnabled"])");
  // debugLogging is already true here, so a key is announced when it is written, even if its value
  // stays the same.
  EXPECT_EQ(patch(R"({"debugLogging": true})").status, 200);
  EXPECT_EQ(keysOf(), R"(["debugLogging"])");
  EXPECT_EQ(patch(R"({"unknownKey": 1})").status, 200);
  EXPECT_EQ(patch(R"({"friendlyName": ""})").status, 200);
  // One check covers both requests above, since an event from either would still be in the queue.
  EXPECT_EQ(keysOf(), "none");

  // The spaces around the name are trimmed before it is used, and a name takes effect in the
  // config as well as in the answer.
  auto named = patch(R"({"friendlyName": "  Living room  "})");
  EXPECT_EQ(boost::json::parse(named.body).at("friendlyName"), "Living room");
  EXPECT_EQ(f.cfg().ServerName(), "Living room");
  // Reading the file from disk shows that the name has been saved by the time the PATCH answers,
  // not just changed in memory.
  std::ifstream file(f.dataDir() + "/config.toml");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\"Living room\""), std::string::npos);
  std::string euros;
  for (int i = 0; i < 41; ++i) euros += "\xe2\x82\xac";  // 123 bytes in 41 characters
  // The length is measured in UTF-8 bytes: 41 signs of 3 bytes make 123, which is over 120 and
  // refused.
  auto tooLong = patch(R"({"friendlyName": ")" + euros + R"("})");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(boost::json::parse(tooLong.body).at("detail"), "friendlyName must be 120 characters or fewer");
}

TEST_F(Prefs, PasswordIsNeverInTheClear) {
  // The text is distinctive, so a match in the searches below can come only from this password.
  const std::string secret = "Pa55-unique-Secret-7781";
  auto r = patch(R"({"openSubtitlesPassword": ")" + secret + R"(", "openSubtitlesUsername": "alice"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  auto got = boost::json::parse(r.body).as_object();
  EXPECT_EQ(got.at("openSubtitlesPasswordSet"), true);
  EXPECT_FALSE(got.contains("openSubtitlesPassword"));
  EXPECT_TRUE(SecretSealer::IsSealed(row("openSubtitlesPassword")));
  // Reading it back through the server shows that the sealed row still opens to the same password.
  // A row that was merely scrambled would pass the checks above.
  EXPECT_EQ(f.server().OpenSubtitlesCredentials(base::Context())->second, secret);

  for (const auto& rec : f.logs().records()) {
    EXPECT_EQ(rec.message.find(secret), std::string::npos) << rec.message;
    // Log attributes are kept apart from the message, so a search of the message alone would miss
    // a password logged as a value.
    for (const auto& a : rec.attrs) EXPECT_EQ(a.value.Text().find(secret), std::string::npos) << a.key;
  }
  // The iterator does not enter subfolders, so the search covers the regular files directly in the
  // data directory.
  for (const auto& entry : std::filesystem::directory_iterator(f.dataDir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }

  // The empty value clears it.
  EXPECT_EQ(boost::json::parse(patch(R"({"openSubtitlesPassword": ""})").body).at("openSubtitlesPasswordSet"), false);
}

TEST_F(Prefs, AccountStatusShowsForTheStoredUserAndClearsOnChanges) {
  base::Context ctx;
  // The status is planted in the store, so no request to the subtitle service is needed. An ASSERT
  // inside the lambda leaves only the lambda, not the test.
  auto setStatus = [&] {
    ASSERT_TRUE(f.st().SetCloudState(
        ctx, "opensubtitles:account",
        R"({"username":"alice","plan":"vip","allowedDownloads":1000,"state":"ok","checkedAt":"2026-03-07T09:05:03.5Z"})"));
  };
  setStatus();
  // The status is stored but must stay hidden, because it is shown only for the user name that is
  // stored.
  EXPECT_FALSE(prefs().contains("openSubtitlesAccount"));  // no user name stored
  ASSERT_EQ(patch(R"({"openSubtitlesUsername": "alice"})").status, 200);
  // Going from no name to alice is a change of name and clears the status, so it has to be planted
  // again.
  setStatus();
  auto shown = prefs();
  ASSERT_TRUE(shown.contains("openSubtitlesAccount"));
  // Comparing the serialised text also checks the order of the members and the fraction in the
  // time.
  EXPECT_EQ(
      boost::json::serialize(shown.at("openSubtitlesAccount")),
      R"({"username":"alice","plan":"vip","allowedDownloads":1000,"state":"ok","checkedAt":"2026-03-07T09:05:03.5Z"})");
  // The same name keeps it; another name or any password clears it.
  EXPECT_TRUE(boost::json::parse(patch(R"({"openSubtitlesUsername": "alice"})").body)
                  .as_object()
                  .contains("openSubtitlesAccount"));
  EXPECT_FALSE(boost::json::parse(patch(R"({"openSubtitlesUsername": "bob"})").body)
                   .as_object()
                   .contains("openSubtitlesAccount"));
  // The row itself is emptied, not just hidden, so going back to alice cannot bring the old status
  // back.
  EXPECT_EQ(*f.st().CloudState(ctx, "opensubtitles:account"), "");
  setStatus();
  ASSERT_EQ(patch(R"({"openSubtitlesUsername": "alice"})").status, 200);
  // The change back to alice clears the status planted before it. Without this second planting the
  // password check below would pass with nothing to clear.
  setStatus();
  EXPECT_FALSE(
      boost::json::parse(patch(R"({"openSubtitlesPassword": "x"})").body).as_object().contains("openSubtitlesAccount"));

  // A broken status row must not break the whole answer: prefs still expects 200, and the problem
  // shows up as a log record.
  ASSERT_TRUE(f.st().SetCloudState(ctx, "opensubtitles:account", "not json"));
  EXPECT_FALSE(prefs().contains("openSubtitlesAccount"));
  EXPECT_FALSE(f.logs().starting("opensubtitles account status unreadable — ignoring").empty());
}

TEST_F(Prefs, KeptForTheNextServer) {
  ASSERT_EQ(patch(R"({"transcodeQuality": "quality", "relayEnabled": false})").status, 200);
  // A second Server over the same services takes the place of a restart. It has handled no PATCH,
  // so the values it shows must come from what was stored.
  Server next(f.services());
  auto snap = next.PrefsSnapshot(base::Context());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->at("transcodeQuality"), "quality");
  EXPECT_EQ(snap->at("relayEnabled"), false);
}

}  // namespace
