// The key-set cache against the stand-in cloud: fetching, the cache file, loading it back,
// staleness and the fetch's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/files.h"
#include "base/text.h"
#include "orvoauth/cache.h"
#include "standin_cloud.h"
#include "temp_dir.h"

namespace orvo::orvoauth {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The staleness budget used by most caches here.
constexpr auto ThirtyDays = std::chrono::hours(24 * 30);

// The members are initialised in the order they are declared, so cloud and dir have to stay above
// the url and path built from them.
class CacheTest : public ::testing::Test {
 protected:
  orvo::testing::StandinCloud cloud;
  orvo::testing::TempDir dir;
  std::string path = dir.file("cache/jwks.json");
  std::string url = cloud.url() + "/v1/keys/jwks.json";

  // The stand-in's current key id, as its key set lists it.
  std::string currentKid() {
    // Reads the same address the cache fetches from, so a waiting fault would be spent on this
    // call. Tests therefore ask for the id before setting a fault or after the refresh that uses
    // it up.
    return std::string(cloud.call("GET", "/v1/keys/jwks.json").at("keys").at(0).at("kid").as_string());
  }
  // Makes the folder first, since a test may write the file before a cache has ever stored one.
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(dir / "cache");
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
  }
};

TEST_F(CacheTest, RefreshWritesTheFileThatLoadReadsBack) {
  Cache cache(url, path, ThirtyDays);
  EXPECT_FALSE(cache.Usable(std::chrono::system_clock::now()));
  // Taken before the fetch, so the recorded fetch time can only be equal or later.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(cache.Refresh(base::Context()));
  std::string kid = currentKid();
  EXPECT_TRUE(cache.Key(kid));
  EXPECT_FALSE(cache.Key("other"));
  EXPECT_GE(cache.FetchedAt(), before);
  EXPECT_TRUE(cache.Usable(std::chrono::system_clock::now()));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json::object file = json::parse(*base::ReadFile(path)).as_object();
  EXPECT_EQ(file.at("jwks"), cloud.call("GET", "/v1/keys/jwks.json"));
  // The file keeps the fetch time to the nanosecond; a coarser format would make the comparison
  // after loading fail.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cache.FetchedAt().time_since_epoch()).count();
  EXPECT_EQ(file.at("fetchedAt").as_string(), base::FormatRFC3339Nano(ns));
  EXPECT_TRUE(std::filesystem::directory_iterator(dir / "cache")->path().filename() == "jwks.json");

  // A restart without the cloud still knows the keys, with the file's fetch time.
  Cache again(cloud.url() + "/nowhere", path, ThirtyDays);
  // The address leads nowhere, so the keys can only have come from the file.
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.Key(kid));
  EXPECT_EQ(again.FetchedAt(), cache.FetchedAt());
}

// A file that does not exist is a normal first start: loading succeeds and the cache is just not
// usable yet. A file that is there but unreadable is an error, and the cache stays unusable.
TEST_F(CacheTest, MissingFileLeavesTheCacheEmptyAndBadFilesAreErrors) {
  Cache cache(url, path, ThirtyDays);
  ASSERT_TRUE(cache.Load());
  EXPECT_FALSE(cache.Usable(std::chrono::system_clock::now()));

  writeFile("not json");
  auto r = cache.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("orvoauth: corrupt jwks cache: ")) << r.error().Message();
  writeFile(R"({"fetchedAt":"yesterday","jwks":{}})");
  EXPECT_TRUE(cache.Load().error().Message().starts_with("orvoauth: corrupt jwks cache: "));
  // The wrapper is well formed here, so the error comes from the key set itself and lacks the
  // corrupt-file prefix.
  writeFile(R"({"fetchedAt":"2026-01-01T00:00:00Z","jwks":{"keys":[]}})");
  EXPECT_EQ(cache.Load().error().Message(), "orvoauth: jwks contains no Ed25519 keys");
  EXPECT_FALSE(cache.Usable(std::chrono::system_clock::now()));
}

TEST_F(CacheTest, StalenessBudgetEndsExactlyAtItsLength) {
  // This cache exists only to store a file with real keys; the test then changes the fetch time
  // and leaves the keys alone.
  ASSERT_TRUE(Cache(url, path, ThirtyDays).Refresh(base::Context()));
  json::object file = json::parse(*base::ReadFile(path)).as_object();
  file["fetchedAt"] = "2026-01-01T00:00:00.5Z";
  writeFile(json::serialize(file));
  Time fetched = Time(std::chrono::nanoseconds(*base::ParseRFC3339("2026-01-01T00:00:00.5Z")));

  Cache cache(url, path, ThirtyDays);
  ASSERT_TRUE(cache.Load());
  EXPECT_EQ(cache.FetchedAt(), fetched);
  // The limit is inclusive: exactly 30 days after the fetch still counts, one nanosecond more does
  // not.
  EXPECT_TRUE(cache.Usable(fetched + ThirtyDays));
  EXPECT_FALSE(cache.Usable(fetched + ThirtyDays + 1ns));
  EXPECT_TRUE(cache.Usable(fetched - 1h));  // a fetch time in the future counts as fresh

  // A budget of zero means no limit, so the same keys still count after 300 days.
  Cache unlimited(url, path, 0ns);
  ASSERT_TRUE(unlimited.Load());
  EXPECT_TRUE(unlimited.Usable(fetched + 10 * ThirtyDays));
}

// A refresh replaces keys, time and file only after the new document has passed its checks. Each
// fault serves one answer, and after each the old key, fetch time and file bytes must be
// unchanged.
TEST_F(CacheTest, FailedFetchesKeepTheKeysAndTheFile) {
  Cache cache(url, path, ThirtyDays);
  ASSERT_TRUE(cache.Refresh(base::Context()));
  std::string kid = currentKid();
  std::string fileBefore = *base::ReadFile(path);
  Time fetched = cache.FetchedAt();

  struct Case {
    orvo::testing::Fault fault;
    std::string want;
  } cases[] = {
      {{.path = "/v1/keys/", .status = 503, .times = 1}, "orvoauth: jwks fetch: status 503"},
      {{.path = "/v1/keys/", .status = 200, .times = 1, .body = R"({"keys":[{"kty":"RSA"}]})"},
       "orvoauth: jwks contains no Ed25519 keys"},
      {{.path = "/v1/keys/", .status = 200, .times = 1, .body = std::string(MaxJWKSBytes + 1, ' ')},
       "orvoauth: jwks document too large"},
  };
  for (const auto& c : cases) {
    cloud.fault(c.fault);
    auto r = cache.Refresh(base::Context());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(cache.Key(kid));
    EXPECT_EQ(cache.FetchedAt(), fetched);
    EXPECT_EQ(*base::ReadFile(path), fileBefore);
  }
}

TEST_F(CacheTest, DocumentOfExactlyTheLimitIsAccepted) {
  std::string doc = json::serialize(cloud.call("GET", "/v1/keys/jwks.json"));
  // Spaces go in right after the opening brace, where JSON allows them, filling the document up to
  // the limit to the byte. The case above with one byte more is refused.
  doc.insert(1, std::string(MaxJWKSBytes - doc.size(), ' '));
  ASSERT_EQ(doc.size(), MaxJWKSBytes);
  cloud.fault({.path = "/v1/keys/", .status = 200, .times = 1, .body = doc});
  Cache cache(url, "", ThirtyDays);
  auto r = cache.Refresh(base::Context());
  ASSERT_TRUE(r) << r.error().Message();
  // The padded answer was used up by the refresh, so this call gets the plain document with the
  // same key.
  EXPECT_TRUE(cache.Key(currentKid()));
  EXPECT_FALSE(std::filesystem::exists(path));  // no path, no file
}

}  // namespace
}  // namespace orvo::orvoauth
