// The stand-in metadata service through the protocol client: entity tags, the provider
// descriptor, a slow answer, cleared faults and a catalogue file.
#include <gtest/gtest.h>

#include <fstream>

#include "httplog/client.h"
#include "httplog/curl_transport.h"
#include "provider/gen_client.h"
#include "standin_server.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::provider::gen;

namespace {

class Standin : public ::testing::Test {
 protected:
  // The doer captures this and sends through the http member, so the returned Client must not
  // outlive the fixture.
  Client client(const orvo::testing::StandinMetadata& s, const std::string& provider) {
    return Client(s.url("/" + provider),
                  [this](const base::Context& ctx, httplog::Request req) { return http.Do(ctx, std::move(req)); });
  }

  // Declared before http, which is built from it: members are initialised in declaration order and
  // destroyed in reverse.
  httplog::CurlTransport transport;
  httplog::Client http{transport};
  base::Context ctx;
};

TEST_F(Standin, AnswersEntityTagsAndItsDescriptor) {
  orvo::testing::StandinMetadata standin;
  Client tmdb = client(standin, "tmdb");
  auto first = tmdb.GetMetadataWithResponse(ctx, "show:tmdb-1396", nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->JSON200 && first->ETag200);
  EXPECT_EQ(first->JSON200->childCount, 2);
  GetMetadataParams again;
  again.IfNoneMatch = *first->ETag200;
  auto unchanged = tmdb.GetMetadataWithResponse(ctx, "show:tmdb-1396", &again);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->StatusCode(), 304);
  EXPECT_EQ(unchanged->ETag304, first->ETag200);
  EXPECT_FALSE(unchanged->JSON200);

  auto d = tmdb.GetProviderDescriptorWithResponse(ctx);
  ASSERT_TRUE(d && d->JSON200);
  EXPECT_EQ(d->JSON200->id, "tmdb");
  EXPECT_EQ(d->JSON200->maxLimit, 200);

  // Without parameters the required type is missing. At this level a 400 is still a successful
  // result: the status and the problem body are there to inspect, and only a failure to get an
  // answer is an error.
  auto bad = tmdb.MatchCandidatesWithResponse(ctx, nullptr);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->StatusCode(), 400);
  ASSERT_NE(bad->GetProblem(400), nullptr);
  EXPECT_EQ(bad->GetProblem(400)->code, "validation_failed");
  // An entry with a guid and a type but no title is refused.
  EXPECT_EQ(standin.post("/__admin/entries", R"({"metadata":{"guid":"orvo://movie/tmdb-1","type":"movie"}})").status,
            400);
}

TEST_F(Standin, DelaysAnswersUntilTheFaultsAreCleared) {
  orvo::testing::StandinMetadata standin;
  Client tmdb = client(standin, "tmdb");
  ASSERT_EQ(standin.post("/__admin/faults", R"({"path":"/tmdb/v1/provider","delayMs":30000})").status, 201);
  // The 200 ms limit ends the call long before the 30 s delay. It applies to this derived context
  // only, so the later call on ctx has no deadline.
  base::Context call = ctx.WithTimeout(std::chrono::milliseconds(200));
  auto slow = tmdb.GetProviderDescriptor(call);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::ErrDeadlineExceeded)) << slow.error().Message();
  // If the delay stayed in place, the next call would wait the full 30 seconds.
  ASSERT_EQ(standin.del("/__admin/faults").status, 204);
  auto quick = tmdb.GetProviderDescriptorWithResponse(ctx);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->StatusCode(), 200);
}

TEST_F(Standin, ServesACatalogueFile) {
  orvo::testing::TempDir dir;
  std::ofstream(dir.file("catalogue.json"))
      << R"({"entries":[{"metadata":{"guid":"orvo://show/tvdb-5","type":"show","title":"Tiny"},)"
         R"("images":[{"type":"poster","width":3,"height":4}],)"
         R"("children":[{"metadata":{"guid":"orvo://season/tvdb-6","type":"season","title":"S1","index":1}}]}]})";
  orvo::testing::StandinMetadata standin(dir.file("catalogue.json"));
  Client tvdb = client(standin, "tvdb");
  MatchCandidatesParams p;
  p.Type = "show";
  // Differs from the file's "Tiny" only in case, which still earns 0.97.
  p.Title = "TINY";
  auto match = tvdb.MatchCandidatesWithResponse(ctx, &p);
  ASSERT_TRUE(match && match->JSON200);
  ASSERT_EQ(match->JSON200->candidates.size(), 1u);
  EXPECT_EQ(match->JSON200->candidates[0].score, 0.97f);
  auto kids = tvdb.GetMetadataChildrenWithResponse(ctx, "show:tvdb-5", nullptr);
  ASSERT_TRUE(kids && kids->JSON200);
  EXPECT_EQ(kids->JSON200->items.at(0).parentGuid, "orvo://show/tvdb-5");
  auto images = tvdb.GetMetadataImagesWithResponse(ctx, "show:tvdb-5", nullptr);
  ASSERT_TRUE(images && images->JSON200);
  httplog::Request get;
  get.url = images->JSON200->images.at(0).url;
  auto png = http.Do(ctx, get);
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->body.starts_with("\x89PNG"));
  auto film = client(standin, "tmdb").GetMetadataWithResponse(ctx, "movie:tmdb-603", nullptr);
  ASSERT_TRUE(film);
  EXPECT_EQ(film->StatusCode(), 404);  // the built-in catalogue is not served
}

}  // namespace
