// Direct play, artwork and the token routes over the real HTTP server, store and verifier: the
// token and grant checks of both query-token routes, the part file's answers and its refusal of
// files inside the data directory, scaled artwork and its cache, and the token exchanges.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <map>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "api_fixture.h"
#include "eventually.h"
#include "file_bytes.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;

namespace {

std::string random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The width and height in a JPEG's frame header.
std::pair<int, int> jpegSize(const std::string& b) {
  for (std::size_t i = 2; i + 9 < b.size();) {
    if (uint8_t(b[i]) != 0xFF) return {0, 0};
    uint8_t m = uint8_t(b[i + 1]);
    int len = (uint8_t(b[i + 2]) << 8) | uint8_t(b[i + 3]);
    if (m >= 0xC0 && m <= 0xC3)
      return {(uint8_t(b[i + 7]) << 8) | uint8_t(b[i + 8]), (uint8_t(b[i + 5]) << 8) | uint8_t(b[i + 6])};
    i += 2 + std::size_t(len);
  }
  return {0, 0};
}

// A catalogue of one film library with a film whose file is real, and its users.
struct DirectPlay {
  // The byte counts arrive on the server's handler threads, which can still be finishing a
  // reply after the client has read it: they are declared first, so the server stops first.
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> counted;
  APIFixture f;
  orvo::testing::TempDir media, otherMedia;
  std::string moviePath = media.file("Film (2003).mkv");
  std::string movie = random(300000, 7);
  int64_t lib = 0, otherLib = 0;
  APIFixture::Film film;

  DirectPlay() {
    f.withVerifier();
    f.services().mon = [this](std::string_view key, int64_t n, bool) {
      std::lock_guard lock(mu);
      counted.emplace_back(key, n);
    };
    f.serve();
    orvo::testing::WriteFileBytes(moviePath, movie);
    lib = f.library(media.path().string());
    otherLib = f.library(otherMedia.path().string());
    film = f.film(lib, moviePath);
    f.grant("u1", "household");
    f.grant("u-narrow", "shared", false, "[" + std::to_string(otherLib) + "]");
    f.grant("u-gone", "household", true);
  }
  std::string mint(const std::string& user, const std::string& scope) {
    auto t = f.verifier().MintAssetToken(user, scope);
    EXPECT_TRUE(t);
    return t ? t->token : "";
  }
  std::string partURL(int64_t part, const std::string& token) {
    return "/v1/parts/" + std::to_string(part) + "/file?token=" + token;
  }
  int64_t countedUnder(const std::string& key) {
    std::lock_guard lock(mu);
    int64_t n = 0;
    for (const auto& [k, v] : counted)
      if (k == key) n += v;
    return n;
  }
};

TEST(DirectPlay, TokenAndGrantChecksOfBothRoutes) {
  DirectPlay d;
  std::string part = "part:" + std::to_string(d.film.part);
  d.f.verifier().SetClock([] { return std::chrono::system_clock::now() - std::chrono::hours(5); });
  std::string expiredPart = d.mint("u1", part), expiredAssets = d.mint("u1", "assets");
  d.f.verifier().SetClock({});
  struct Case {
    std::string name, partToken, assetsToken;
    bool unclaimed;
    int status;
    std::string title;
  } cases[] = {
      {"valid", d.mint("u1", part), d.mint("u1", "assets"), false, 0, ""},
      {"none", "", "", false, 401, "Invalid token"},
      {"wrong scope", d.mint("u1", "assets"), d.mint("u1", part), false, 403, "Access revoked"},
      {"another part's", d.mint("u1", "part:" + std::to_string(d.film.part + 1)), d.mint("u1", "session:x"), false, 403,
       "Access revoked"},
      {"expired", expiredPart, expiredAssets, false, 401, "Token expired"},
      {"revoked grant", d.mint("u-gone", part), d.mint("u-gone", "assets"), false, 403, "Access revoked"},
      {"no grant", d.mint("u-nobody", part), d.mint("u-nobody", "assets"), false, 403, "Access revoked"},
      {"grant without the library", d.mint("u-narrow", part), d.mint("u-narrow", "assets"), false, 404, ""},
      {"unclaimed", d.mint("u1", part), d.mint("u1", "assets"), true, 401, "Invalid token"},
  };
  orvo::testing::WriteFileBytes(d.f.cfg().AssetsDir() + "/items/" + std::to_string(d.film.item) + "/poster.jpg",
                                "not decoded here");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.f.claimed() = !c.unclaimed;
    int checksBefore = d.f.tokenChecks();
    auto file = d.f.get(d.partURL(d.film.part, c.partToken));
    EXPECT_EQ(d.f.tokenChecks() - checksBefore, 1) << "token checks of one part-file request";
    auto image = d.f.get("/v1/items/" + std::to_string(d.film.item) + "/images/poster?token=" + c.assetsToken);
    if (c.status == 0) {
      EXPECT_EQ(file.status, 200);
      EXPECT_EQ(image.status, 200);
      continue;
    }
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(image.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(ProblemTitle(file), "No such part");
      EXPECT_EQ(ProblemTitle(image), "No such item");
    } else {
      EXPECT_EQ(ProblemTitle(file), c.title);
      EXPECT_EQ(ProblemTitle(image), c.title);
    }
  }
  // No token reaches the log, not even the access log's URL.
  d.f.claimed() = true;
  std::string secret = d.mint("u1", part);
  d.f.get(d.partURL(d.film.part, secret));
  for (const auto& r : d.f.logs().records()) {
    EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    for (const auto& a : r.attrs) EXPECT_EQ(a.value.Text().find(secret), std::string::npos) << a.key;
  }
}

TEST(DirectPlay, PartFileAnswers) {
  DirectPlay d;
  std::string token = d.mint("u1", "part:" + std::to_string(d.film.part));

  // 007 is part 7's path for a part 7 token; the whole file, typed, counted under the part key.
  std::string padded = "/v1/parts/00" + std::to_string(d.film.part) + "/file?token=" + token;
  auto whole = d.f.get(padded);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(whole.body == d.movie);
  EXPECT_EQ(whole.header("Content-Type"), "video/x-matroska");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.header("Cache-Control"), "");
  // The last slice is counted once it has gone out, which can be just after the client has it.
  std::string key = "p:u1:" + std::to_string(d.film.part);
  EXPECT_TRUE(orvo::testing::Eventually([&] { return d.countedUnder(key) >= int64_t(d.movie.size()); }));
  EXPECT_EQ(d.countedUnder(key), int64_t(d.movie.size()));
  // The access-log entry closes once the body has gone, with every byte of it.
  EXPECT_TRUE(orvo::testing::Eventually([&] {
    for (const auto& rec : d.f.logs().starting("Completed: "))
      if (rec.message.find("] 200 GET /v1/parts/00") != std::string::npos &&
          rec.message.ends_with(" " + std::to_string(d.movie.size()) + " bytes"))
        return true;
    return false;
  }));
  EXPECT_EQ(d.f.logs()
                .starting("Direct Play: serving part " + std::to_string(d.film.part) + " 'Film (2003).mkv' to user u1")
                .size(),
            1u);

  auto ranged = d.f.get(d.partURL(d.film.part, token), "Range: bytes=1000-1999\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(ranged.body == d.movie.substr(1000, 1000));
  auto verbose =
      d.f.logs().starting("Direct Play: serving part " + std::to_string(d.film.part) + " range bytes=1000-1999");
  ASSERT_EQ(verbose.size(), 1u);
  EXPECT_EQ(verbose[0].level, base::level::Verbose);

  auto head = d.f.send({"HEAD", d.partURL(d.film.part, token), "", ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(d.movie.size()));
  EXPECT_EQ(head.body, "");

  // An extension outside the table (letter case counts) is not sniffed.
  std::string upper = d.media.file("Loud.MKV");
  orvo::testing::WriteFileBytes(upper, "abc");
  auto loud = d.f.film(d.lib, upper);
  auto plain = d.f.get(d.partURL(loud.part, d.mint("u1", "part:" + std::to_string(loud.part))));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Type"), "application/octet-stream");

  // A file gone from disk, a deleted item, a bad id.
  auto gone = d.f.film(d.lib, d.media.file("Gone.mkv"));
  auto missing = d.f.get(d.partURL(gone.part, d.mint("u1", "part:" + std::to_string(gone.part))));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ProblemTitle(missing), "File missing on disk");
  ASSERT_TRUE(d.f.catalogue().Exec(base::Context(), "UPDATE items SET deleted_at = 5 WHERE id = ?", d.film.item));
  auto deleted = d.f.get(d.partURL(d.film.part, token));
  EXPECT_EQ(deleted.status, 404);
  EXPECT_EQ(ProblemTitle(deleted), "No such part");
  EXPECT_EQ(ProblemTitle(d.f.get("/v1/parts/x/file?token=" + token)), "No such part");
}

TEST(DirectPlay, OnlyRegularFilesOutsideTheDataDirectoryAreServed) {
  DirectPlay d;
  fs::path key = fs::path(d.f.cfg().IdentityDir()) / "server.key";
  ASSERT_TRUE(fs::exists(key));
  // A link planted in the library, the data directory reached through a linked folder, a
  // folder, and a link to an ordinary file elsewhere.
  fs::create_symlink(key, d.media.path() / "Key (2003).mkv");
  fs::create_symlink(key.parent_path() / "asset.secret", d.media.path() / "Secret (2003).mkv");
  fs::create_directory_symlink(d.f.dataDir(), d.media.path() / "data");
  fs::create_directory(d.media.path() / "Folder.mkv");
  orvo::testing::TempDir elsewhere;
  orvo::testing::WriteFileBytes(elsewhere.file("real.mkv"), "real bytes");
  fs::create_symlink(elsewhere.file("real.mkv"), d.media.path() / "Linked.mkv");

  struct Case {
    std::string path;
    bool served;
  } cases[] = {
      {(d.media.path() / "Key (2003).mkv").string(), false}, {(d.media.path() / "Secret (2003).mkv").string(), false},
      {(d.media.path() / "data/orvo.db").string(), false},   {(d.media.path() / "Folder.mkv").string(), false},
      {(d.media.path() / "Linked.mkv").string(), true},
  };
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto film = d.f.film(d.lib, c.path);
    auto r = d.f.get(d.partURL(film.part, d.mint("u1", "part:" + std::to_string(film.part))));
    if (c.served) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "real bytes");
      continue;
    }
    ++refusals;
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(ProblemTitle(r), "No such part");
    auto warned = d.f.logs().starting("Direct Play: refused part " + std::to_string(film.part));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::level::Warn);
  }
  EXPECT_EQ(d.f.logs().starting("Direct Play: refused part").size(), refusals);
}

TEST(DirectPlay, ScaledArtworkAndItsCache) {
  DirectPlay d;
  std::string poster = d.f.cfg().AssetsDir() + "/items/" + std::to_string(d.film.item) + "/poster.jpg";
  fs::create_directories(fs::path(poster).parent_path());
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=s=400x300 -frames:v 1 '" + poster + "'").c_str()), 0);
  std::string original = orvo::testing::ReadFileBytes(poster);
  std::string token = d.mint("u1", "assets");
  std::string base = "/v1/items/" + std::to_string(d.film.item) + "/images/";
  std::string cacheDir = d.f.cfg().CacheDir() + "/images/";
  auto cached = [&](int w) {
    return cacheDir + std::to_string(d.film.item) + "-poster-w" + std::to_string(w) + ".jpg";
  };

  struct Case {
    std::string width;
    std::pair<int, int> size;
    bool cacheFile;
  } cases[] = {
      {"31", {400, 300}, false},   {"32", {32, 24}, true},    {"4097", {400, 300}, false}, {"400", {400, 300}, false},
      {"1000", {400, 300}, false}, {"301", {301, 225}, true}, {"abc", {400, 300}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("width " + c.width);
    auto r = d.f.get(base + "poster?width=" + c.width + "&token=" + token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(jpegSize(r.body), c.size);
    if (c.cacheFile) {
      EXPECT_EQ(orvo::testing::ReadFileBytes(cached(std::stoi(c.width))), r.body);
    } else if (c.width != "abc") {
      EXPECT_FALSE(fs::exists(cached(std::stoi(c.width))));
      EXPECT_TRUE(r.body == original);
    }
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(cacheDir)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));

  // A second request is answered from the cache: the original is not decoded again.
  std::string scaled = orvo::testing::ReadFileBytes(cached(32));
  orvo::testing::WriteFileBytes(poster, "no longer an image");
  auto again = d.f.get(base + "poster?width=32&token=" + token);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == scaled);
  // A width that would need the broken original falls back to it.
  auto broken = d.f.get(base + "poster?width=64&token=" + token);
  EXPECT_EQ(broken.body, "no longer an image");
  EXPECT_FALSE(d.f.logs().starting("resize failed — serving original").empty());

  auto backdrop = d.f.get(base + "backdrop?token=" + token);
  EXPECT_EQ(backdrop.status, 404);
  EXPECT_EQ(backdrop.body, "");
  auto capital = d.f.get(base + "Poster");
  EXPECT_EQ(capital.status, 404);
  EXPECT_EQ(ProblemTitle(capital), "No such image");
  auto head = d.f.send({"HEAD", base + "poster?width=32&token=" + token, "", ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(scaled.size()));
}

TEST(DirectPlay, TokenRoutes) {
  DirectPlay d;
  d.f.grant("u-owner", "owner");
  std::string cloud = d.f.token({.userId = "u1", .role = "household", .deviceId = "tv"});

  // An artwork token for a logged-in caller.
  auto asset = d.f.send({"POST", "/v1/auth/asset-token", "Authorization: Bearer " + cloud + "\r\n", ""});
  ASSERT_EQ(asset.status, 200) << asset.body;
  EXPECT_EQ(asset.header("Content-Type"), "application/json");
  EXPECT_TRUE(asset.body.starts_with("{\"expiresAt\":\"")) << asset.body;
  auto o = boost::json::parse(asset.body).as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_TRUE(d.f.verifier().VerifyAssetToken(std::string(o.at("token").as_string()), "assets"));

  // A cloud token for a local one, which then works as a bearer.
  auto local = d.f.send({"POST", "/v1/auth/local-token", "", "{\"token\":\"" + cloud + "\",\"x\":1}"});
  ASSERT_EQ(local.status, 200) << local.body;
  std::string localToken(boost::json::parse(local.body).as_object().at("token").as_string());
  auto used = d.f.send({"POST", "/v1/auth/asset-token", "Authorization: Bearer " + localToken + "\r\n", ""});
  EXPECT_EQ(used.status, 200) << used.body;

  struct Case {
    std::string name, body;
    int status;
    std::string title;
  } cases[] = {
      {"no body", "", 400, "Body must carry token"},
      {"not JSON", "{", 400, "Body must carry token"},
      {"empty token", "{\"token\":\"\"}", 400, "Body must carry token"},
      {"token not text", "{\"token\":5}", 400, "Body must carry token"},
      {"invalid cloud token", "{\"token\":\"abc\"}", 403, "Local exchange denied"},
      {"revoked grant", "{\"token\":\"" + d.f.token({.userId = "u-gone", .role = "household"}) + "\"}", 403,
       "Local exchange denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.f.send({"POST", "/v1/auth/local-token", "", c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ProblemTitle(r), c.title);
  }
}

// A path whose parameters do not parse answers its route's 404 before any token is looked at,
// so a client learns of a bad link without one; every registered route of the table is tried.
TEST(DirectPlay, MalformedPathsAnswerBeforeTheTokenCheck) {
  DirectPlay d;
  std::map<std::string, bool> registered;
  for (const auto& r : d.f.server().Routes()) registered[std::string(r.path)] = r.registered;
  struct Case {
    std::string pattern, path, title;
  } cases[] = {
      {"/v1/parts/{partID}/file", "/v1/parts/x/file", "No such part"},
      {"/v1/parts/{partID}/subtitles/{streamIndex}.vtt", "/v1/parts/x/subtitles/1.vtt", "No such part"},
      {"/v1/parts/{partID}/subtitles/{streamIndex}.vtt", "/v1/parts/1/subtitles/abc.vtt", "No such stream"},
      {"/v1/parts/{partID}/subtitles/{streamIndex}.vtt", "/v1/parts/1/subtitles/+1.vtt", "No such stream"},
      {"/v1/parts/{partID}/previews/{tile}.jpg", "/v1/parts/x/previews/1.jpg", "No such tile"},
      {"/v1/parts/{partID}/previews/{tile}.jpg", "/v1/parts/1/previews/-1.jpg", "No such tile"},
      {"/v1/parts/{partID}/chapters/{index}/thumb", "/v1/parts/1/chapters/x/thumb", "No such chapter"},
      {"/v1/items/{itemID}/images/{kind}", "/v1/items/x/images/poster", "No such image"},
      {"/v1/items/{itemID}/images/{kind}", "/v1/items/1/images/banner", "No such image"},
  };
  int tried = 0;
  for (const auto& c : cases) {
    if (!registered[c.pattern]) continue;
    ++tried;
    for (const std::string query : {"", "?token=x"}) {
      SCOPED_TRACE(c.path + query);
      auto r = d.f.get(c.path + query);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(ProblemTitle(r), c.title);
      EXPECT_EQ(r.header("WWW-Authenticate"), "");
    }
  }
  EXPECT_GE(tried, 3);  // the part file and the artwork at least
}

}  // namespace
