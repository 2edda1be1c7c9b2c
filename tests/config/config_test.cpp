/*
 * Loads, changes and saves the server configuration in a fresh directory per test and checks both
 * the values in memory and the text of config.toml. Values come from built-in defaults, then the
 * file, then environment variables. Much of what is tested is which of these may reach the disk:
 * the first start writes defaults only, a later save writes overrides as well, and the subtitles
 * key from the environment is never written. The remaining tests cover error texts, file modes,
 * rollback after a failed save and the choice of data directory.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace fs = std::filesystem;
using orvo::config::Config;
using orvo::config::Credential;

namespace {

// Cleared before and after each test. A variable missing from this list could leak in from the
// developer's shell or from an earlier test and change what Load returns.
const char* const kVars[] = {"ORVO_DATA_DIR",
                             "ORVO_PORT",
                             "ORVO_NAME",
                             "ORVO_CLOUD_URL",
                             "ORVO_APP_URL",
                             "ORVO_METADATA_URL",
                             "ORVO_ADVERTISE_ADDRESSES",
                             "ORVO_FFMPEG",
                             "ORVO_FFPROBE",
                             "ORVO_TRANSCODE_DIR",
                             "ORVO_OPENSUBTITLES_API_KEY",
                             "XDG_DATA_HOME"};

// The exact text a new file starts with, including the UTF-8 bytes of a dash. The first test also
// pins its length at 213 bytes, so an edit here has to change that number too.
const std::string kHeader =
    "# orvo-server configuration. The [credential] block is written by claim;\n"
    "# deleting it (and restarting) unclaims the server \xE2\x80\x94 the identity key in\n"
    "# identity/ survives, so re-claiming keeps the same serverHash.\n"
    "\n";

// Masks off the file type and keeps the permission bits along with setuid, setgid and sticky. It
// uses EXPECT because a fatal assertion cannot return from a function with a value; after a failed
// stat the zeroed struct gives mode 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    // Process id and test name keep parallel runs apart. The directory is removed but not created,
    // so that Load has to make it, as on a first start.
    dir = fs::path(testing::TempDir()) / ("config-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    fs::remove_all(dir);
  }

  // Answers null after recording the failure. The message is evaluated only when the check fails,
  // so error() is not called on a good result.
  std::unique_ptr<Config> load() {
    auto cfg = orvo::config::Load(dir.string());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? std::move(*cfg) : nullptr;
  }
  // For loads that must fail. An unexpected success is recorded and gives an empty string.
  std::string loadError() {
    auto cfg = orvo::config::Load(dir.string());
    EXPECT_FALSE(cfg);
    return cfg ? "" : cfg.error().Message();
  }
  // Replaces the whole file, so settings from an earlier call do not carry over.
  void writeConfig(const std::string& body) {
    fs::create_directories(dir);
    ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / "config.toml", body, 0600));
  }
  std::string fileText() { return *orvo::base::ReadFile(dir / "config.toml"); }
  // Entries of the data directory other than the ones Load makes.
  std::vector<std::string> strayFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename();
      // What remains would be, for example, a temporary file left behind by a save.
      if (n != "config.toml" && n != "identity" && n != "cache" && n != "assets" && n != "logs") out.push_back(n);
    }
    return out;
  }

  fs::path dir;
};

TEST_F(ConfigTest, FirstStartWritesDefaultsOnlyAndKeepsOverridesInMemory) {
  ::setenv("ORVO_PORT", "8080", 1);
  ::setenv("ORVO_NAME", "Den", 1);
  auto cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server.port, 8080);
  EXPECT_EQ(cfg->ServerName(), "Den");
  EXPECT_FALSE(cfg->Claimed());

  std::string text = fileText();
  EXPECT_EQ(kHeader.size(), 213u);
  ASSERT_TRUE(text.starts_with(kHeader));
  // The file holds the default port, although 8080 from the environment is in use in memory.
  EXPECT_NE(text.find("port = 41400\n"), std::string::npos);
  EXPECT_EQ(text.find("Den"), std::string::npos);
  // The leading newline matters: the header itself mentions [credential], so a search without it
  // would always find a match.
  EXPECT_EQ(text.find("\n[credential]\n"), std::string::npos);
  EXPECT_EQ(text.find("advertise_addresses"), std::string::npos);
  // Tables in their fixed order.
  std::size_t last = 0;
  for (const char* t : {"[server]", "[cloud]", "[media]", "[metadata]", "[opensubtitles]", "[offline]"}) {
    std::size_t at = text.find(t);
    ASSERT_NE(at, std::string::npos) << t;
    // Each table must start after the one before. The header pushes even [server] past the initial
    // 0.
    EXPECT_GT(at, last) << t;
    last = at;
  }
  EXPECT_EQ(modeOf(dir / "config.toml"), 0600u);
  EXPECT_EQ(modeOf(dir / "identity"), 0700u);
  for (const char* d : {"cache", "assets", "logs"}) EXPECT_TRUE(fs::is_directory(dir / d)) << d;
  EXPECT_TRUE(strayFiles().empty());

  // Without the overrides the file's defaults come back.
  ::unsetenv("ORVO_PORT");
  ::unsetenv("ORVO_NAME");
  auto again = load();
  // Neither override was written, so 41400 comes from the file.
  EXPECT_EQ(again->server.port, 41400);
  EXPECT_EQ(again->offline.sharedGraceHours, 72);
  EXPECT_EQ(again->cloud.apiURL, orvo::config::DefaultCloudAPIURL);
  EXPECT_FALSE(again->ServerName().empty());
}

TEST_F(ConfigTest, PortVariableMustBeAPort) {
  // 0 and 65536 lie just outside the range, and the last value is too large even for 64 bits. "
  // 80" and "80x" show that the whole text must be a number, with no blanks or tail.
  for (const char* bad : {"0", "65536", "abc", "-1", " 80", "80x", "99999999999999999999"}) {
    ::setenv("ORVO_PORT", bad, 1);
    EXPECT_EQ(loadError(), std::string("ORVO_PORT: \"") + bad + "\" is not a port");
  }
  ::setenv("ORVO_PORT", "\x01", 1);
  // A control byte is shown as a visible escape in the message instead of being copied raw.
  EXPECT_EQ(loadError(), "ORVO_PORT: \"\\x01\" is not a port");
  // Both ends of the range are accepted.
  for (auto [good, want] : {std::pair{"65535", 65535}, std::pair{"1", 1}}) {
    ::setenv("ORVO_PORT", good, 1);
    EXPECT_EQ(load()->server.port, want);
  }
}

TEST_F(ConfigTest, PortFromFileOutsideRangeIsRefused) {
  for (const char* bad : {"0", "70000", "-5"}) {
    writeConfig(std::string("[server]\nport = ") + bad + "\n");
    // The number stands without quotes here, unlike the message for the variable, which quotes the
    // text as given.
    EXPECT_EQ(loadError(), std::string("config.toml: server.port ") + bad + " is not a port");
  }
  writeConfig("[server]\nport = 65535\n");
  EXPECT_EQ(load()->server.port, 65535);
  // The port in use is checked: the variable replaces a bad one from the file.
  writeConfig("[server]\nport = 70000\n");
  ::setenv("ORVO_PORT", "8081", 1);
  // The range check runs after the override, so 70000 in the file does no harm while 8081 replaces
  // it.
  EXPECT_EQ(load()->server.port, 8081);
}

TEST_F(ConfigTest, DecodingKeepsDefaultsIgnoresUnknownKeysAndNamesErrors) {
  // The unknown key "mystery" and the unknown table [extra] are skipped, while the missing port
  // keeps its default.
  writeConfig("[server]\nname = \"Attic\"\nmystery = 3\n[metadata]\nurl = \"http://meta.test/\"\n[extra]\nx = 1\n");
  auto cfg = load();
  EXPECT_EQ(cfg->ServerName(), "Attic");
  EXPECT_EQ(cfg->server.port, 41400);
  // A URL from the file keeps its trailing slash; just the environment variables have one removed.
  EXPECT_EQ(cfg->metadata.url, "http://meta.test/");
  EXPECT_EQ(cfg->cloud.appURL, orvo::config::DefaultAppURL);

  writeConfig("[server\nport = 1\n");
  // Only the prefix is compared for a syntax error; the type errors below are checked word for
  // word.
  EXPECT_TRUE(loadError().starts_with("config.toml: "));
  writeConfig("[server]\nport = \"8080\"\n");
  // A quoted number is not converted. Type errors give the full key, the type wanted and the type
  // found.
  EXPECT_EQ(loadError(), "config.toml: server.port: want an integer, have string");
  writeConfig("[server]\nadvertise_addresses = [\"10.0.0.1\", 2]\n");
  EXPECT_EQ(loadError(), "config.toml: server.advertise_addresses: want an array of strings, have integer");
  writeConfig("cloud = 5\n");
  EXPECT_EQ(loadError(), "config.toml: cloud: want a table, have integer");
}

TEST_F(ConfigTest, URLVariablesLoseOneTrailingSlash) {
  writeConfig("[cloud]\napi_url = \"http://file.test\"\napp_url = \"http://app.file\"\n");
  ::setenv("ORVO_CLOUD_URL", "http://c.test//", 1);
  ::setenv("ORVO_METADATA_URL", "http://m.test/", 1);
  ::setenv("ORVO_APP_URL", "", 1);
  auto cfg = load();
  // One of the two slashes goes and the other stays.
  EXPECT_EQ(cfg->cloud.apiURL, "http://c.test/");
  EXPECT_EQ(cfg->metadata.url, "http://m.test");
  // A variable that is set but empty leaves the file's value alone.
  EXPECT_EQ(cfg->cloud.appURL, "http://app.file");
}

TEST_F(ConfigTest, TokenIssuerStaysWithTheDistributionsCloudUnlessTheFileSetsIt) {
  ::setenv("ORVO_CLOUD_URL", "http://127.0.0.1:9", 1);
  auto cfg = load();
  EXPECT_EQ(cfg->cloud.apiURL, "http://127.0.0.1:9");
  // Pointing the server at another cloud address does not change whose tokens it accepts: the
  // issuer keeps its default.
  EXPECT_EQ(cfg->cloud.tokenIssuer, orvo::config::DefaultCloudAPIURL);
  ASSERT_TRUE(cfg->Save());
  EXPECT_NE(fileText().find("token_issuer = \"https://api.orvo.app\""), std::string::npos);

  writeConfig("[cloud]\ntoken_issuer = \"https://issuer.test\"\n");
  EXPECT_EQ(load()->cloud.tokenIssuer, "https://issuer.test");
}

TEST_F(ConfigTest, AdvertiseAddressesVariableReplacesTheList) {
  writeConfig("[server]\nadvertise_addresses = [\"10.1.1.1\"]\n");
  EXPECT_EQ(load()->server.advertiseAddresses, std::vector<std::string>{"10.1.1.1"});
  ::setenv("ORVO_ADVERTISE_ADDRESSES", " , ", 1);
  // The variable is not empty but holds no address, so it replaces the file's list with an empty
  // one.
  EXPECT_TRUE(load()->server.advertiseAddresses.empty());
  ::setenv("ORVO_ADVERTISE_ADDRESSES", " 10.0.0.1 ,, 192.168.1.2 ", 1);
  // Blanks around an entry are trimmed and empty entries dropped.
  EXPECT_EQ(load()->server.advertiseAddresses, (std::vector<std::string>{"10.0.0.1", "192.168.1.2"}));
}

TEST_F(ConfigTest, LaterSaveWritesOverridesButNeverTheEnvironmentKey) {
  // The file must exist before the overrides are set, because a load that creates it writes
  // defaults alone.
  load();  // first start: defaults only
  ::setenv("ORVO_NAME", "Den", 1);
  ::setenv("ORVO_PORT", "9000", 1);
  ::setenv("ORVO_FFMPEG", "/opt/ffmpeg", 1);
  ::setenv("ORVO_ADVERTISE_ADDRESSES", "10.0.0.9", 1);
  ::setenv("ORVO_OPENSUBTITLES_API_KEY", "envkey123", 1);
  auto cfg = load();
  // The claim is used here for its save, which writes the current values, overrides included. The
  // empty name leaves "Den" in place.
  ASSERT_TRUE(cfg->ApplyClaim("", Credential{"sid", "owner", "hash", "zone.test"}));
  std::string text = fileText();
  for (const char* want : {"name = \"Den\"", "port = 9000", "ffmpeg_path = \"/opt/ffmpeg\"",
                           "advertise_addresses = [\"10.0.0.9\"]", "server_id = \"sid\""})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  // The key from the environment stays usable in memory, as the next check shows, but must not
  // reach the disk.
  EXPECT_EQ(text.find("envkey123"), std::string::npos);
  EXPECT_EQ(cfg->OpenSubtitlesAPIKey(), "envkey123");

  // With the variables gone, whatever is read back can only have come from the file.
  for (const char* v : kVars) ::unsetenv(v);
  auto reread = load();
  EXPECT_EQ(reread->ServerName(), "Den");
  EXPECT_EQ(reread->server.port, 9000);
  ASSERT_TRUE(reread->Claimed());
  EXPECT_EQ(reread->ClaimedCredential()->directZone, "zone.test");
}

TEST_F(ConfigTest, OpenSubtitlesKeyPrefersEnvironmentThenFileThenBuildSetting) {
  // With neither variable nor file key, the value compiled into the build is used.
  EXPECT_EQ(load()->OpenSubtitlesAPIKey(), ORVO_OPENSUBTITLES_DEFAULT_KEY);
  writeConfig("[opensubtitles]\napi_key = \"filekey\"\n");
  EXPECT_EQ(load()->OpenSubtitlesAPIKey(), "filekey");
  ::setenv("ORVO_OPENSUBTITLES_API_KEY", "envkey", 1);
  auto cfg = load();
  EXPECT_EQ(cfg->OpenSubtitlesAPIKey(), "envkey");
  // The environment's key does not overwrite the field read from the file, so the two stay apart.
  EXPECT_EQ(cfg->openSubtitles.apiKey, "filekey");
}

TEST_F(ConfigTest, CredentialWithEmptyServerIDIsUnclaimedAndKeptOnSave) {
  writeConfig("[credential]\nserver_id = \"\"\nowner_user_id = \"u1\"\n");
  auto cfg = load();
  // An empty server id counts as unclaimed even though the block exists and names an owner.
  EXPECT_FALSE(cfg->Claimed());
  EXPECT_EQ(cfg->ClaimedCredential(), nullptr);
  ASSERT_TRUE(cfg->SetServerName("Loft"));
  std::string text = fileText();
  // The save rewrites the file, and the block has to survive it unchanged, not be dropped for
  // being unclaimed.
  EXPECT_NE(text.find("[credential]\nserver_id = \"\"\nowner_user_id = \"u1\"\n"), std::string::npos);
}

TEST_F(ConfigTest, NameChangesAndClaims) {
  auto cfg = load();
  std::string host = cfg->ServerName();
  ASSERT_TRUE(cfg->ApplyClaim("", Credential{"sid", "o", "h", "z"}));
  // A claim with an empty name keeps the current one.
  EXPECT_EQ(cfg->ServerName(), host);
  // Held across the next claim to show that a claim puts a new credential in place instead of
  // editing the one already handed out.
  auto held = cfg->ClaimedCredential();
  ASSERT_TRUE(cfg->ApplyClaim("Cellar", Credential{"sid2", "o", "h", "z"}));
  EXPECT_EQ(cfg->ServerName(), "Cellar");
  EXPECT_EQ(held->serverID, "sid");  // a reader's copy never changes under it
  // Unlike in ApplyClaim, an empty name is a real value here. It is saved and read back as empty,
  // not replaced by the default name.
  ASSERT_TRUE(cfg->SetServerName(""));
  EXPECT_EQ(cfg->ServerName(), "");
  EXPECT_EQ(load()->ServerName(), "");
  ASSERT_TRUE(cfg->ClearCredential());
  EXPECT_FALSE(cfg->Claimed());
  EXPECT_EQ(fileText().find("\n[credential]\n"), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveRestoresPreviousValuesAndLeavesNoTemporaryFile) {
  auto cfg = load();
  ASSERT_TRUE(cfg->ApplyClaim("Before", Credential{"sid", "o", "h", "z"}));
  // A non-empty folder in place of config.toml makes the final rename fail.
  fs::remove(dir / "config.toml");
  // The inner folder matters, since a rename must not be able to replace the target.
  fs::create_directories(dir / "config.toml" / "block");

  EXPECT_FALSE(cfg->SetServerName("After"));
  // The new name is undone in memory when the save fails, so memory and file do not drift apart.
  // The claim and the clearing below follow the same rule.
  EXPECT_EQ(cfg->ServerName(), "Before");
  EXPECT_FALSE(cfg->ApplyClaim("After", Credential{"other", "o", "h", "z"}));
  EXPECT_EQ(cfg->ServerName(), "Before");
  EXPECT_EQ(cfg->ClaimedCredential()->serverID, "sid");
  EXPECT_FALSE(cfg->ClearCredential());
  EXPECT_TRUE(cfg->Claimed());
  // The folder named config.toml is itself left out of the list, so a temporary file would be the
  // thing to show up here.
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ConfigTest, StringsRoundTripThroughTheFile) {
  auto cfg = load();
  // Mixes characters that need escaping in a TOML string (quote, backslash, newline, DEL) with
  // multi-byte UTF-8, which must pass through intact.
  const std::string name = "Q\"uo\\te\n\ttab \x7f \xE2\x80\x94 snow\xE2\x98\x83";
  ASSERT_TRUE(cfg->SetServerName(name));
  EXPECT_EQ(load()->ServerName(), name);
  // Invalid UTF-8 cannot stand in TOML: it is replaced so the file still reads back.
  ASSERT_TRUE(cfg->SetServerName("bad\xff\xc3"));
  // Each of the two bad bytes, the second a lead byte with nothing after it, becomes one U+FFFD of
  // three bytes.
  EXPECT_EQ(load()->ServerName(), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ConfigTest, IdentityFolderIsRestrictedAtEveryLoad) {
  // The folder exists beforehand with wider permissions, so Load has to tighten it and not just
  // create it correctly.
  fs::create_directories(dir / "identity");
  ::chmod((dir / "identity").c_str(), 0755);
  load();
  EXPECT_EQ(modeOf(dir / "identity"), 0700u);
}

// The data directory and the folders Load makes are the owner's alone whatever the umask; an
// existing data directory open to others is made so, and Load says what it was.
TEST_F(ConfigTest, TheDataDirectoryIsTheOwnersAlone) {
  // A umask of 0 removes nothing, so the modes seen are those Load asks for. The old mask is put
  // back before the first ASSERT, which could otherwise return early and leave the process with 0.
  const mode_t mask = ::umask(0);
  auto fresh = load();
  ::umask(mask);
  ASSERT_TRUE(fresh);
  // A directory Load has just made had no wider mode to report.
  EXPECT_EQ(fresh->TightenedDataDirMode(), std::nullopt);
  for (const fs::path& d : {dir, dir / "identity", dir / "cache", dir / "assets", dir / "logs"})
    EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(modeOf(dir / "config.toml"), 0600u);

  ::chmod(dir.c_str(), 0755);
  auto opened = load();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->TightenedDataDirMode(), 0755u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // The previous load already changed the mode, so there is nothing left to tighten or report.
  EXPECT_EQ(load()->TightenedDataDirMode(), std::nullopt) << "made owner-only once";
}

TEST_F(ConfigTest, PathHelpersAndMetadataChain) {
  ::setenv("ORVO_METADATA_URL", "http://meta.test//", 1);
  auto cfg = load();
  EXPECT_EQ(cfg->IdentityDir(), (dir / "identity").string());
  EXPECT_EQ(cfg->DBPath(), (dir / "orvo.db").string());
  EXPECT_EQ(cfg->StatsDBPath(), (dir / "stats.db").string());
  EXPECT_EQ(cfg->TranscodeDir(), (dir / "cache" / "transcode").string());
  // The variable lost one "/", the chain another.
  EXPECT_EQ(cfg->MetadataChain({"tmdb", "", "tvdb"}),
            (std::vector<std::string>{"http://meta.test/tmdb", "http://meta.test/tvdb"}));
  // Without a base URL the chain is empty, even when a provider is named.
  cfg->metadata.url = "";
  EXPECT_TRUE(cfg->MetadataChain({"tmdb"}).empty());
  // A configured folder is used as it stands and replaces the default under cache.
  cfg->media.transcodeDir = "/scratch";
  EXPECT_EQ(cfg->TranscodeDir(), "/scratch");
}

TEST_F(ConfigTest, DataDirectoryChoice) {
  ::setenv("ORVO_DATA_DIR", "/srv/orvo", 1);
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  // With both variables set, ORVO_DATA_DIR wins and is used without a subfolder.
  EXPECT_EQ(*orvo::config::DefaultDataDir(), "/srv/orvo");
  ::setenv("ORVO_DATA_DIR", "", 1);
  // An empty ORVO_DATA_DIR counts as unset, and the XDG folder gets "orvo-server" added.
  EXPECT_EQ(*orvo::config::DefaultDataDir(), "/xdg/orvo-server");
  ::unsetenv("XDG_DATA_HOME");
  // The last fallback depends on who runs the tests: root gets a system folder, others one below
  // HOME.
  if (::geteuid() == 0) {
    EXPECT_EQ(*orvo::config::DefaultDataDir(), "/var/lib/orvo-server");
  } else {
    // HOME is not in kVars, so TearDown does not touch it and the test puts it back itself. The
    // value is copied into a string because setenv may invalidate the pointer getenv returned.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(*orvo::config::DefaultDataDir(), "/home/someone/.local/share/orvo-server");
    ::setenv("HOME", home.c_str(), 1);
  }
}

}  // namespace
