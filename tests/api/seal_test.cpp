// The sealed form of secret preferences and the one hook that opens it.
#include "api/secret_seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api_fixture.h"
#include "base/encoding.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

TEST(SecretSealer, SealsUnderAKeyFileOnlyTheOwnerReads) {
  orvo::testing::TempDir tmp;
  std::string keyPath = tmp.file("prefs.key");
  SecretSealer sealer(keyPath);
  auto sealed = sealer.Seal("hunter2-password");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(SecretSealer::IsSealed(*sealed));
  EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
  EXPECT_NE(*sealer.Seal("hunter2-password"), *sealed);  // a fresh nonce each time
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another sealer over the same key file opens it; one with another key does not.
  EXPECT_EQ(*SecretSealer(keyPath).Unseal(*sealed), "hunter2-password");
  SecretSealer stranger(tmp.file("other.key"));
  EXPECT_FALSE(stranger.Unseal(*sealed));  // no key at all: nothing is created by opening
  EXPECT_FALSE(std::filesystem::exists(tmp.file("other.key")));
  ASSERT_TRUE(stranger.Seal("x"));
  EXPECT_FALSE(stranger.Unseal(*sealed));

  // Any change to the sealed text is refused.
  std::string raw = *base::Base64URLDecode(sealed->substr(SealedPrefix.size()));
  raw[raw.size() / 2] ^= 1;
  EXPECT_FALSE(sealer.Unseal(std::string(SealedPrefix) + base::Base64URLEncode(raw)));
  EXPECT_FALSE(sealer.Unseal(std::string(SealedPrefix) + "!!"));
  EXPECT_FALSE(sealer.Unseal("plain text"));
}

TEST(OpenSubtitlesCredentials, PlainRowsAsTheyStandSealedRowsOpened) {
  APIFixture f;
  Server server(f.services());
  base::Context ctx;
  auto empty = server.OpenSubtitlesCredentials(ctx);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::pair<std::string, std::string>{"", ""}));

  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:openSubtitlesUsername", "alice"));
  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:openSubtitlesPassword", "legacy-plain"));
  EXPECT_EQ(*server.OpenSubtitlesCredentials(ctx), (std::pair<std::string, std::string>{"alice", "legacy-plain"}));

  SecretSealer sealer(f.cfg().IdentityDir() + "/prefs.key");
  ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:openSubtitlesPassword", *sealer.Seal("s3cret")));
  EXPECT_EQ(*server.OpenSubtitlesCredentials(ctx), (std::pair<std::string, std::string>{"alice", "s3cret"}));

  std::filesystem::remove(f.cfg().IdentityDir() + "/prefs.key");
  Server restarted(f.services());
  EXPECT_FALSE(restarted.OpenSubtitlesCredentials(ctx));
}

}  // namespace
