/*
 * Tests loading a server's identity from a directory holding a signing key seed, a server ID and
 * an asset secret. The fixture gives each test an empty directory; a test puts files there, calls
 * Load, then checks the returned identity or error and what is on disk afterwards. Missing files
 * are created, and existing ones are read without being rewritten, even when corrupt. Files are
 * handled in the order key, server ID, asset secret, so the absence of a later file shows where a
 * failed load stopped.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"

namespace fs = std::filesystem;
using orvo::identity::Identity;

namespace {

// RFC 8032 section 7.1, test 1: the seed and its public key.
const std::string kSeedB64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kSecretB64 = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0600 is exact.
  return st.st_mode & 07777;
}

std::string hex(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that bytes above 0x7f give an index of 0 to 15; 0xd7 becomes
  // "d" then "7".
  for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

class IdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep directories apart when tests run in parallel processes.
    dir = fs::path(testing::TempDir()) / ("identity-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const char* name, const std::string& content) {
    ASSERT_TRUE(orvo::base::WriteFileAtomic(dir / name, content, 0600));
  }
  std::string read(const char* name) { return *orvo::base::ReadFile(dir / name); }
  std::string loadError() {
    auto id = orvo::identity::Load(dir.string());
    // An unexpected success is reported here and returns "", so the caller's comparison with a
    // message fails as well.
    EXPECT_FALSE(id);
    return id ? "" : id.error().Message();
  }

  fs::path dir;
};

TEST_F(IdentityTest, FirstStartCreatesThreeFilesAndSecondStartReadsThem) {
  auto first = orvo::identity::Load(dir.string());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(modeOf(dir / "server.key"), 0600u);
  EXPECT_EQ(modeOf(dir / "asset.secret"), 0600u);
  EXPECT_EQ(modeOf(dir / "server-id"), 0600u);
  for (const char* f : {"server.key", "asset.secret"}) {
    std::string text = read(f);
    EXPECT_EQ(text.size(), 45u) << f;  // 44 base64 characters and a line feed
    EXPECT_EQ(text.find('\n'), 44u) << f;
  }
  std::string id = read("server-id");
  ASSERT_EQ(id.size(), 37u);
  EXPECT_EQ(id.back(), '\n');
  EXPECT_EQ(id.substr(0, 36), first->serverID);
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: it is the UUID's version digit,
  // and 4 means randomly generated.
  EXPECT_EQ(id[14], '4');
  // Exactly three entries also means that no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

  auto second = orvo::identity::Load(dir.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->serverID, first->serverID);
  EXPECT_EQ(second->privateKey, first->privateKey);
  EXPECT_EQ(second->assetSecret, first->assetSecret);
  EXPECT_EQ(*second->ServerHash(), *first->ServerHash());
}

TEST_F(IdentityTest, KeyPairAndJWKFollowRFC8032) {
  // The three files carry different surrounding whitespace (CRLF, spaces, a doubled line feed),
  // all of which must be ignored.
  put("server.key", kSeedB64 + "\r\n");
  put("server-id", "  " + kUUID + " \r\n");
  put("asset.secret", kSecretB64 + "\n\n");
  auto id = orvo::identity::Load(dir.string());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->serverID, kUUID);
  EXPECT_EQ(hex(id->PublicKey()), kPublicHex);
  // The first 32 bytes of the private key are the seed itself, so this is kSeedB64 in hex.
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(id->privateKey.data()), 32)),
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(id->assetSecret[31], 31);
  auto jwk = id->PublicJWK();
  // x is the public key in the URL-safe base64 alphabet without padding, hence the underscore and
  // the missing "=".
  EXPECT_EQ(jwk, (orvo::serverhash::Table{
                     {"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}}));
  // Computed outside this code base: sha256 of the canonical JWK, lower-case base32, 26 characters.
  EXPECT_EQ(*id->ServerHash(), "sd5mv7vjwfkwngcub5ymael2el");
}

TEST_F(IdentityTest, CorruptServerKeyStopsBeforeTheServerID) {
  // Seeds of 31, 32 and 33 bytes all encode to 44 characters and differ only in padding, so the
  // length of the text cannot reveal a wrong size; the decoded length has to be checked.
  const std::string seed31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  const std::string seed33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  for (const std::string& bad : {seed31, seed33, std::string("not base64 at all!"), std::string("")}) {
    put("server.key", bad + "\n");
    EXPECT_EQ(loadError(), "identity/server.key is corrupt (expected base64 Ed25519 seed)") << bad;
    EXPECT_FALSE(fs::exists(dir / "server-id"));
    EXPECT_EQ(read("server.key"), bad + "\n");
  }
}

TEST_F(IdentityTest, ServerIDFormsAreAcceptedAsWritten) {
  put("server.key", kSeedB64);
  for (const std::string& form : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), "{" + kUUID + "}",
                                  "urn:uuid:" + kUUID, std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    put("server-id", form + "\n");
    auto id = orvo::identity::Load(dir.string());
    ASSERT_TRUE(id) << form;
    // The ID is kept in the form it was written, not rewritten to lower case with hyphens.
    EXPECT_EQ(id->serverID, form);
  }
  // The successful loads above created this file. It has to go before its absence can show that a
  // bad ID stops the load.
  fs::remove(dir / "asset.secret");
  // In turn: one digit short, no UUID at all, an unclosed brace, and underscores for hyphens.
  for (const std::string& bad : {std::string("0f8fad5b-d9cb-469f-a165-70867728950"), std::string("not-a-uuid"),
                                 "{" + kUUID, std::string("0f8fad5b_d9cb_469f_a165_70867728950e")}) {
    put("server-id", bad);
    EXPECT_EQ(loadError(), "identity/server-id is corrupt (expected a uuid)") << bad;
    EXPECT_FALSE(fs::exists(dir / "asset.secret"));
  }
}

TEST_F(IdentityTest, CorruptAssetSecret) {
  put("server.key", kSeedB64);
  put("server-id", kUUID);
  // Valid base64, but its 8 characters decode to only 5 bytes, so the size is what gets refused.
  put("asset.secret", "c2hvcnQ=\n");
  EXPECT_EQ(loadError(), "identity/asset.secret is corrupt");
}

TEST_F(IdentityTest, OnlyTheMissingFileIsCreated) {
  put("server.key", kSeedB64 + "\n");
  put("server-id", kUUID + "\n");
  auto id = orvo::identity::Load(dir.string());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serverID, kUUID);
  EXPECT_EQ(read("server.key"), kSeedB64 + "\n");
  EXPECT_EQ(read("server-id"), kUUID + "\n");
  EXPECT_TRUE(fs::exists(dir / "asset.secret"));
}

TEST_F(IdentityTest, LeftoverTemporaryFileIsReplaced) {
  put("server.key.tmp", "half-written");
  auto id = orvo::identity::Load(dir.string());
  ASSERT_TRUE(id);
  EXPECT_FALSE(fs::exists(dir / "server.key.tmp"));
  EXPECT_EQ(read("server.key").size(), 45u);
}

TEST_F(IdentityTest, UnreadableKeyIsNotReplaced) {
  // A directory in the file's place fails to read even for root, whom permission bits would not
  // stop. An error other than absence must not lead to a new key.
  fs::create_directories(dir / "server.key");  // exists, yet cannot be read as a file
  std::string err = loadError();
  EXPECT_TRUE(err.starts_with("identity key: ")) << err;
  EXPECT_NE(err.find("server.key"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(dir / "server.key"));
  EXPECT_FALSE(fs::exists(dir / "server-id"));
}

}  // namespace
