/*
 * Exercises the generated client without a network. The free builder functions turn a base URL, a
 * path id and optional parameters into a request, and the table compares the exact URL text. The
 * Client tests inject a lambda as the doer, which records what would be sent, so the effect of
 * request editors can be read from the recorded headers. A failing builder or editor shows up as
 * an error result, not as an exception.
 */
#include <gtest/gtest.h>

#include "provider/gen_client.h"

using namespace orvo;
using namespace orvo::provider::gen;

namespace {

TEST(GenRequest, BuildsPathsAndQueriesBelowTheBase) {
  // All four fields are set so that their order in the query is fixed too. In the title, the UTF-8
  // é becomes %C3%A9, the space + and the ampersand %26, which keeps it from starting a new
  // parameter.
  MatchCandidatesParams film;
  film.Type = "movie";
  film.Title = "Amélie & Co";
  film.Year = 2001;
  film.Language = "fr";
  MatchCandidatesParams byID;
  byID.Type = "show";
  byID.Tvdb = "81189";
  GetMetadataChildrenParams page;
  page.Language = "de-AT";
  page.Order = "aired";
  page.Offset = 200;
  page.Limit = 200;
  GetMetadataImagesParams posters;
  posters.Type = "poster";

  struct Case {
    const char* name;
    base::Result<httplog::Request> req;
    std::string want;
  };
  const Case cases[] = {
      {"match without slash", NewMatchCandidatesRequest("http://h:1/tmdb", &film),
       "http://h:1/tmdb/v1/match?type=movie&title=Am%C3%A9lie+%26+Co&year=2001&language=fr"},
      {"match with slash", NewMatchCandidatesRequest("http://h:1/tmdb/", &film),
       "http://h:1/tmdb/v1/match?type=movie&title=Am%C3%A9lie+%26+Co&year=2001&language=fr"},
      {"base query dropped", NewMatchCandidatesRequest("http://h:1/tmdb?key=1", &byID),
       "http://h:1/tmdb/v1/match?type=show&tvdb=81189"},
      {"base without path", NewMatchCandidatesRequest("http://h:1", &byID), "http://h:1/v1/match?type=show&tvdb=81189"},
      {"no params", NewMatchCandidatesRequest("http://h:1/tmdb", nullptr), "http://h:1/tmdb/v1/match"},
      {"path id unchanged", NewGetMetadataRequest("https://m.example/a/tvdb", "movie:tmdb-603", nullptr),
       "https://m.example/a/tvdb/v1/metadata/movie:tmdb-603"},
      {"slash escaped in the segment", NewGetMetadataRequest("http://h/tmdb", "movie:tmdb-60/3 x?", nullptr),
       "http://h/tmdb/v1/metadata/movie:tmdb-60%2F3%20x%3F"},
      {"children query order", NewGetMetadataChildrenRequest("http://h/tmdb/", "show:tmdb-1396", &page),
       "http://h/tmdb/v1/metadata/show:tmdb-1396/children?language=de-AT&order=aired&offset=200&limit=200"},
      {"images", NewGetMetadataImagesRequest("http://h/tmdb", "show:tmdb-1396", &posters),
       "http://h/tmdb/v1/metadata/show:tmdb-1396/images?type=poster"},
      {"descriptor", NewGetProviderDescriptorRequest("http://h/tvdb"), "http://h/tvdb/v1/provider"},
  };
  for (const auto& c : cases) {
    // Must be an ASSERT, because the checks below dereference the result.
    ASSERT_TRUE(c.req) << c.name << ": " << c.req.error().Message();
    EXPECT_EQ(c.req->url, c.want) << c.name;
    EXPECT_EQ(c.req->method, "GET") << c.name;
    EXPECT_TRUE(c.req->body.empty()) << c.name;
    EXPECT_TRUE(c.req->headers.empty()) << c.name;
  }
}

TEST(GenRequest, SendsIfNoneMatchUnchangedAndRefusesABadBase) {
  GetMetadataParams p;
  p.IfNoneMatch = "W/\"abc\"";
  auto req = NewGetMetadataRequest("http://h/tmdb", "movie:tmdb-603", &p);
  ASSERT_TRUE(req);
  EXPECT_EQ(httplog::HeaderOf(req->headers, "If-None-Match"), "W/\"abc\"");
  // Null parameters add no header at all, not an empty If-None-Match.
  EXPECT_FALSE(NewGetMetadataRequest("http://h/tmdb", "movie:tmdb-603", nullptr)->headers.size());
  EXPECT_FALSE(NewMatchCandidatesRequest("not a url", nullptr));
}

TEST(GenClient, RunsItsEditorsThenTheCallsAndStopsAtAFailingOne) {
  std::vector<httplog::Request> sent;
  auto doer = [&](const base::Context&, httplog::Request r) -> base::Result<httplog::Response> {
    sent.push_back(r);
    httplog::Response resp;
    resp.status = 204;
    return resp;
  };
  // Each editor appends instead of replacing, so the order of the X-Step headers shows the order
  // in which the editors ran.
  auto tag = [](std::string v) {
    return [v](const base::Context&, httplog::Request& r) -> base::Result<void> {
      r.headers.emplace_back("X-Step", v);
      return {};
    };
  };
  Client c("http://h/tmdb", doer, {tag("client")});
  EXPECT_EQ(c.Server(), "http://h/tmdb/");
  base::Context ctx;
  const RequestEditorFn callEditors[] = {tag("call")};
  ASSERT_TRUE(c.GetProviderDescriptor(ctx, callEditors));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].headers.size(), 2u);
  EXPECT_EQ(sent[0].headers[0].second, "client");
  EXPECT_EQ(sent[0].headers[1].second, "call");

  const RequestEditorFn failing[] = {
      [](const base::Context&, httplog::Request&) -> base::Result<void> { return base::Fail("no token"); }};
  auto r = c.GetProviderDescriptor(ctx, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no token");
  // Still the one request from the first call: the failing editor ended the second before the doer
  // was reached.
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
