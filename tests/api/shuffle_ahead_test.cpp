// Random pages without a seed read ahead: the worker's page is given once, with its seed, and
// never after a write committed during or after its reads; through the real browse route it is
// byte for byte the page its seed gives when asked for, a write between two requests is always
// seen, and a page goes only to the same query of the same user.
#include "api/shuffle_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "api_fixture.h"
#include "listener/hijack.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace json = boost::json;

namespace {

// A worker over a counter of commits and seeds counted up from 100; each read gives one row
// whose id is the seed.
struct Ahead {
  std::atomic<uint64_t> generation{1};
  std::atomic<uint32_t> seeds{100};
  ShuffleAhead::Options opts;
  std::unique_ptr<ShuffleAhead> ahead;

  explicit Ahead(ShuffleAhead::Options o = {}) : opts(o) {
    ahead = std::make_unique<ShuffleAhead>([this] { return generation.load(); }, [this] { return seeds++; }, opts);
  }
  // A read of one row, after which the generation moves by writes.
  ShuffleAhead::Reader reader(uint64_t writes = 0) {
    return [this, writes](const base::Context&, uint32_t seed) -> base::Result<std::vector<store::ItemRow>> {
      generation += writes;
      store::ItemRow row;
      row.ID = seed;
      return std::vector<store::ItemRow>{row};
    };
  }
  std::optional<ShuffleAhead::Page> take(const std::string& key) { return ahead->Take(base::Context(), key); }
};

TEST(ShuffleAhead, GivesTheReadPageOnceWithItsSeed) {
  Ahead a;
  EXPECT_FALSE(a.take("q"));
  a.ahead->ReadAhead("q", a.reader());
  a.ahead->WaitIdle();
  // Two pages ahead, oldest first.
  for (uint32_t seed : {100u, 101u}) {
    auto page = a.take("q");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->seed, seed);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].ID, seed);
  }
  EXPECT_FALSE(a.take("q"));
  EXPECT_FALSE(a.take("other"));
  EXPECT_EQ(a.ahead->Taken(), 2u);
  // The next reads draw the next seeds.
  a.ahead->ReadAhead("q", a.reader());
  a.ahead->WaitIdle();
  auto page = a.take("q");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->seed, 102u);
}

TEST(ShuffleAhead, NeverGivesAPageAcrossAWrite) {
  Ahead a;
  a.ahead->ReadAhead("after", a.reader());
  a.ahead->WaitIdle();
  a.generation++;  // committed after the read
  EXPECT_FALSE(a.take("after"));
  a.ahead->ReadAhead("during", a.reader(1));  // committed while reading
  a.ahead->WaitIdle();
  EXPECT_FALSE(a.take("during"));
  EXPECT_EQ(a.ahead->Taken(), 0u);
}

TEST(ShuffleAhead, KeepsAFewQueriesForAShortWhile) {
  Ahead few;
  for (const char* key : {"a", "b", "c", "d", "e"}) few.ahead->ReadAhead(key, few.reader());
  few.ahead->WaitIdle();
  int pages = 0;
  for (const char* key : {"a", "b", "c", "d", "e"}) pages += few.take(key) ? 1 : 0;
  EXPECT_EQ(pages, 4);

  Ahead brief(ShuffleAhead::Options{.maxQueries = 4, .keepFor = std::chrono::seconds(0)});
  brief.ahead->ReadAhead("q", brief.reader());
  brief.ahead->WaitIdle();
  EXPECT_FALSE(brief.take("q"));
}

// A film library of five films, a household user and the owner over the real HTTP server (its
// handler wrapped by wrap, when given).
struct Shuffled {
  APIFixture f;
  orvo::testing::TempDir media;
  int64_t lib = 0;
  std::vector<int64_t> films;
  std::string house, owner;

  explicit Shuffled(std::function<listener::Handler(listener::Handler)> wrap = {}) {
    f.withVerifier();
    f.serve(std::move(wrap));
    lib = f.library(media.path().string());
    for (const char* name : {"A.mkv", "B.mkv", "C.mkv", "D.mkv", "E.mkv"})
      films.push_back(f.film(lib, media.file(name)).item);
    f.grant("u1", "household");
    f.grant("u0", "owner");
    house = "Authorization: Bearer " + f.token({.userId = "u1", .role = "household"}) + "\r\n";
    owner = "Authorization: Bearer " + f.token({.userId = "u0", .role = "owner"}) + "\r\n";
  }
  std::string items(const std::string& query) { return "/v1/libraries/" + std::to_string(lib) + "/items?" + query; }
  // The body of a 200 answer.
  std::string get(const std::string& query, const std::string& auth) {
    auto r = f.get(items(query), auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  ShuffleAhead& ahead() { return *f.server().ShufflesAhead(); }
  // A seedless request, then the worker's page for its query ready.
  std::string getAndReadAhead(const std::string& query, const std::string& auth) {
    std::string body = get(query, auth);
    ahead().WaitIdle();
    return body;
  }
  static int64_t seedOf(const std::string& body) {
    return json::parse(body).as_object().at("meta").at("seed").as_int64();
  }
};

TEST(ShuffleAheadRoute, ThePageReadAheadIsThePageOfItsSeed) {
  Shuffled s;
  s.getAndReadAhead("sort=random&limit=3", s.house);
  const std::string ahead = s.getAndReadAhead("sort=random&limit=3", s.house);
  EXPECT_EQ(s.ahead().Taken(), 1u);
  const int64_t seed = Shuffled::seedOf(ahead);
  EXPECT_LT(seed, 2147483648);
  EXPECT_EQ(s.get("sort=random&limit=3&seed=" + std::to_string(seed), s.house), ahead);
  // Each request without a seed gets a new one.
  std::set<int64_t> seeds{seed};
  for (int k = 0; k < 3; ++k) seeds.insert(Shuffled::seedOf(s.getAndReadAhead("sort=random&limit=3", s.house)));
  EXPECT_EQ(seeds.size(), 4u);
  EXPECT_EQ(s.ahead().Taken(), 4u);
}

TEST(ShuffleAheadRoute, AWriteBetweenTwoRequestsIsSeen) {
  Shuffled s;
  s.getAndReadAhead("sort=random", s.house);
  for (int64_t film : s.films)
    ASSERT_EQ(s.f.send({"POST", "/v1/items/" + std::to_string(film) + "/scrobble", s.house, ""}).status, 204);
  auto page = json::parse(s.getAndReadAhead("sort=random", s.house)).as_object();
  EXPECT_EQ(s.ahead().Taken(), 0u);
  ASSERT_EQ(page.at("items").as_array().size(), s.films.size());
  for (const auto& item : page.at("items").as_array())
    EXPECT_TRUE(item.at("userState").at("watched").as_bool()) << item.at("title").as_string();
  // The page read after the writes is given.
  s.get("sort=random", s.house);
  EXPECT_EQ(s.ahead().Taken(), 1u);
}

// Passes everything on to the server's writer, but sends the first body bytes at once (an answer
// that leaves while its handler still runs), after before() and followed by after().
class LeavingAnswer final : public listener::ResponseWriter {
 public:
  LeavingAnswer(listener::ResponseWriter& w, std::function<void()> before, std::function<void()> after)
      : w_(w), before_(std::move(before)), after_(std::move(after)) {}
  listener::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Result<void> Write(std::string_view data) override {
    if (data.empty() || std::exchange(sent_, true)) return w_.Write(data);
    before_();
    auto r = w_.Write(data);
    if (r) r = w_.Flush();
    after_();
    return r;
  }
  base::Result<void> Flush() override { return w_.Flush(); }
  int Status() const override { return w_.Status(); }
  std::size_t Written() const override { return w_.Written(); }
  base::Result<std::unique_ptr<listener::Hijacked>> Hijack() override { return w_.Hijack(); }
  base::Result<void> SendBody(std::unique_ptr<listener::BodySource> body) override {
    return w_.SendBody(std::move(body));
  }
  void AtEnd(std::function<void(std::size_t)> f) override { w_.AtEnd(std::move(f)); }

 private:
  listener::ResponseWriter& w_;
  std::function<void()> before_, after_;
  bool sent_ = false;
};

// A seedless page's handler asks for the next pages before its answer goes out. Its answer leaves
// while it still runs, once the worker is idle (so that no read under way decides the outcome),
// and it then waits until the next request, sent as soon as that answer is in, has been answered:
// that request takes the page read ahead.
TEST(ShuffleAheadRoute, TheNextPagesAreAskedForBeforeTheAnswerGoesOut) {
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;  // requests answered whole
  bool held = false;
  std::atomic<ShuffleAhead*> ahead{nullptr};
  Shuffled s([&](listener::Handler inner) -> listener::Handler {
    return [&, inner](listener::Request& r, listener::ResponseWriter& w) {
      bool first;
      {
        std::lock_guard lock(mu);
        first = r.query.starts_with("sort=random") && !std::exchange(held, true);
      }
      if (!first) {
        inner(r, w);
        std::lock_guard lock(mu);
        ++answered;
        cv.notify_all();
        return;
      }
      int before;
      {
        std::lock_guard lock(mu);
        before = answered;
      }
      LeavingAnswer leaving(
          w, [&] { ahead.load()->WaitIdle(); },
          [&] {
            std::unique_lock lock(mu);
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered > before; }))
                << "the next request was not answered while the first one's handler ran";
          });
      inner(r, leaving);
    };
  });
  ahead = &s.ahead();
  s.get("sort=random&limit=3", s.house);
  s.get("sort=random&limit=3", s.house);
  EXPECT_EQ(s.ahead().Taken(), 1u) << "the next request found no page read ahead";
}

TEST(ShuffleAheadRoute, APageGoesOnlyToTheSameQueryOfTheSameUser) {
  Shuffled s;
  struct Case {
    std::string query, auth;
  } others[] = {
      {"sort=random&limit=2", s.owner},            // another user's state
      {"sort=random&limit=3", s.house},            // another page size
      {"sort=random&limit=2&offset=1", s.house},   // another place
      {"sort=random&limit=2&watched=0", s.house},  // another filter
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.query);
    s.getAndReadAhead("sort=random&limit=2", s.house);
    const uint64_t before = s.ahead().Taken();
    s.getAndReadAhead(other.query, other.auth);
    EXPECT_EQ(s.ahead().Taken(), before);
    // Taken by the same query, which reads the next.
    s.getAndReadAhead("sort=random&limit=2", s.house);
    EXPECT_EQ(s.ahead().Taken(), before + 1);
  }
  // With a seed, or in another order, nothing is taken.
  const uint64_t before = s.ahead().Taken();
  s.get("sort=random&limit=2&seed=7", s.house);
  s.get("sort=title&limit=2", s.house);
  EXPECT_EQ(s.ahead().Taken(), before);
}

}  // namespace
