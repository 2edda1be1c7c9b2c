/*
 * Feeds hand-made HTTP answers to the response parsers and checks what they decode, with no server
 * involved. A parser picks its decoding by status and content type: a matching answer becomes a
 * typed record or problem, and one that matches nothing still succeeds with only its status and
 * raw body. An error is kept for content that should have been decoded but could not be. The
 * answer helper builds the input for all the tests.
 */
#include <gtest/gtest.h>

#include "provider/gen_client.h"

using namespace orvo;
using namespace orvo::provider::gen;

namespace {

httplog::Response answer(int status, std::string contentType, std::string body, httplog::Headers more = {}) {
  httplog::Response r;
  r.status = status;
  // An empty type leaves the header out entirely, as in the 304 case, instead of sending a blank
  // one.
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
  r.headers.insert(r.headers.end(), more.begin(), more.end());
  r.body = std::move(body);
  return r;
}

const char* const problemBody =
    R"({"type":"about:blank","title":"Not Found","status":404,"code":"not_found","detail":"no entry"})";

TEST(GenDecode, MetadataAnswers) {
  struct Case {
    const char* name;
    httplog::Response resp;
    // False when a body that had to be decoded could not be. An answer with ok true and record
    // false was simply not decoded, such as HTML with status 200.
    bool ok;
    bool record;
    int problem;  // status of the decoded problem, 0 for none
    // The same ETag header lands in a field chosen by the status: "t1" on a 200 fills ETag200,
    // "t2" on a 304 fills ETag304, and the other field stays unset.
    std::optional<std::string> etag200, etag304;
  };
  // The "extra" key belongs to no field of the record and must not make the parse fail.
  const std::string film = R"({"guid":"orvo://movie/tmdb-603","type":"movie","title":"The Matrix","year":1999,)"
                           R"("releaseDate":"1999-03-31","ratings":[{"provider":"tmdb","value":8.2}],"extra":{"x":1}})";
  // The body "{oops" fails under 404, where a problem is expected, but passes under 500, which
  // this request does not list. Dates must be real days in full form: 2001-02-29 is refused
  // because 2001 is no leap year, while 2000-02-29 stands because 2000 divides by 400.
  const Case cases[] = {
      {"json with charset", answer(200, "application/json; charset=utf-8", film, {{"ETag", "\"t1\""}}), true, true, 0,
       "\"t1\"", std::nullopt},
      {"html 200", answer(200, "text/html", "<html>"), true, false, 0, std::nullopt, std::nullopt},
      {"upper-case JSON is no JSON", answer(200, "application/JSON", film), true, false, 0, std::nullopt, std::nullopt},
      {"304", answer(304, "", "", {{"ETag", "\"t2\""}}), true, false, 0, std::nullopt, "\"t2\""},
      {"404 problem", answer(404, "application/problem+json", problemBody), true, false, 404, std::nullopt,
       std::nullopt},
      {"404 without json", answer(404, "text/plain", "gone"), true, false, 0, std::nullopt, std::nullopt},
      {"404 broken json", answer(404, "application/problem+json", "{oops"), false, false, 0, std::nullopt,
       std::nullopt},
      {"503 without json", answer(503, "text/plain", "busy"), true, false, 0, std::nullopt, std::nullopt},
      {"500 json is not listed", answer(500, "application/json", "{oops"), true, false, 0, std::nullopt, std::nullopt},
      {"200 broken json", answer(200, "application/json", "[1,"), false, false, 0, std::nullopt, std::nullopt},
      {"200 json array", answer(200, "application/json", "[]"), false, false, 0, std::nullopt, std::nullopt},
      {"date without zeros", answer(200, "application/json", R"({"guid":"g","releaseDate":"2001-4-25"})"), false, false,
       0, std::nullopt, std::nullopt},
      {"date with time", answer(200, "application/json", R"({"guid":"g","airDate":"2001-04-25T00:00:00Z"})"), false,
       false, 0, std::nullopt, std::nullopt},
      {"impossible day", answer(200, "application/json", R"({"guid":"g","releaseDate":"2001-02-29"})"), false, false, 0,
       std::nullopt, std::nullopt},
      {"leap day", answer(200, "application/json", R"({"guid":"g","releaseDate":"2000-02-29"})"), true, true, 0,
       std::nullopt, std::nullopt},
      {"fractional year", answer(200, "application/json", R"({"guid":"g","year":1999.5})"), false, false, 0,
       std::nullopt, std::nullopt},
      {"text score", answer(200, "application/json", R"({"guid":"g","ratings":[{"value":"8"}]})"), false, false, 0,
       std::nullopt, std::nullopt},
      {"null optional", answer(200, "application/json", R"({"guid":"g","year":null,"genres":null})"), true, true, 0,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseGetMetadataResponse(c.resp);
    ASSERT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
    // A failed parse holds no value, so the checks below would have nothing to read.
    if (!r) continue;
    EXPECT_EQ(r->JSON200.has_value(), c.record) << c.name;
    EXPECT_EQ(r->StatusCode(), c.resp.status) << c.name;
    // The raw body is kept whether or not it was decoded.
    EXPECT_EQ(r->GetBody(), c.resp.body) << c.name;
    // The broken and non-JSON answers must leave no half-filled problem behind.
    EXPECT_EQ(r->Problems.size(), c.problem ? 1u : 0u) << c.name;
    if (c.problem) {
      ASSERT_NE(r->GetProblem(c.problem), nullptr) << c.name;
      EXPECT_EQ(r->GetProblem(c.problem)->code, "not_found");
      EXPECT_EQ(r->GetProblem(c.problem)->detail, "no entry");
    }
    EXPECT_EQ(r->ETag200, c.etag200) << c.name;
    EXPECT_EQ(r->ETag304, c.etag304) << c.name;
  }
}

TEST(GenDecode, RecordsKeepSinglePrecisionScoresAndOptionalKeys) {
  auto r = ParseGetMetadataResponse(answer(200, "application/json",
                                           R"({"guid":"orvo://movie/tmdb-603","type":"movie","title":"The Matrix",)"
                                           R"("year":0,"ratings":[{"provider":"tmdb","value":8.2,"votes":12}]})"));
  ASSERT_TRUE(r) << r.error().Message();
  const Metadata& m = *r->JSON200;
  EXPECT_EQ(m.title, "The Matrix");
  // A year of 0 that was sent differs from a missing one: an unset optional would not equal 0.
  EXPECT_EQ(m.year, 0);
  EXPECT_FALSE(m.releaseDate);
  EXPECT_FALSE(m.genres);
  ASSERT_TRUE(m.ratings);
  // Compared with 8.2f because the score is held in single precision, and 8.2 as a double is a
  // different number.
  EXPECT_EQ((*m.ratings)[0].value, 8.2f);
  EXPECT_EQ((*m.ratings)[0].votes, 12);
  // A missing key shows as an empty string here, unlike the optional fields above, which stay
  // unset.
  EXPECT_TRUE(m.key.empty());

  auto match = ParseMatchCandidatesResponse(
      answer(200, "application/json", R"({"candidates":[{"guid":"orvo://movie/tmdb-603","score":0.85}]})"));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->JSON200->candidates.at(0).score, 0.85f);
  // The float nearest to 0.85 is about 0.85000002, just above the double, so a score sent as 0.85
  // still reaches a limit of 0.85 after widening.
  EXPECT_GE(double(match->JSON200->candidates.at(0).score), 0.85);
}

TEST(GenDecode, RetryAfterOfA429) {
  struct Case {
    const char* name;
    httplog::Headers headers;
    bool ok;
    std::optional<int64_t> want;
  };
  // A missing header is fine and gives no value, but one that is present must be a whole number of
  // seconds: both the date form and a blank fail the parse.
  const Case cases[] = {
      {"seconds", {{"Retry-After", "120"}}, true, 120},
      {"missing", {}, true, std::nullopt},
      {"http date", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, false, std::nullopt},
      {"blank", {{"Retry-After", ""}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The body is a valid problem in every case, so the header alone decides the outcome.
    auto r = ParseMatchCandidatesResponse(
        answer(429, "application/problem+json", R"({"status":429,"code":"rate_limited"})", c.headers));
    ASSERT_EQ(bool(r), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->RetryAfter429, c.want) << c.name;
    ASSERT_NE(r->GetProblem(429), nullptr) << c.name;
  }
  // A 429 of a request that lists no problems carries nothing decoded.
  auto d = ParseGetProviderDescriptorResponse(answer(429, "application/json", "{", {{"Retry-After", "x"}}));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->RetryAfter429);
}

TEST(GenDecode, ChildrenImagesAndDescriptor) {
  auto page = ParseGetMetadataChildrenResponse(answer(
      200, "application/json",
      R"({"items":[{"guid":"orvo://season/tmdb-1","type":"season","index":1}],"meta":{"limit":200,"offset":0,"total":1}})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->JSON200->items.at(0).index, 1);
  EXPECT_EQ(page->JSON200->meta.total, 1);
  auto images = ParseGetMetadataImagesResponse(answer(
      200, "application/json", R"({"images":[{"type":"poster","url":"http://i/p.jpg","score":0.5,"width":10}]})"));
  ASSERT_TRUE(images);
  EXPECT_EQ(images->JSON200->images.at(0).width, 10);
  // A language left out stays unset rather than becoming an empty string.
  EXPECT_FALSE(images->JSON200->images.at(0).language);
  auto d = ParseGetProviderDescriptorResponse(
      answer(200, "application/json",
             R"({"id":"tmdb","auth":{"mode":"none"},"pagination":{"maxLimit":200},"features":["match"]})"));
  ASSERT_TRUE(d);
  // The nested auth.mode and pagination.maxLimit of the answer are read into flat fields of the
  // descriptor.
  EXPECT_EQ(d->JSON200->authMode, "none");
  EXPECT_EQ(d->JSON200->maxLimit, 200);
}

}  // namespace
