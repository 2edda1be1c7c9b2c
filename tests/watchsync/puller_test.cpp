#include "watchsync/puller.h"

#include "capture_log.h"
#include "watch_fixture.h"

namespace orvo::watchsync {
namespace {

class PullerTest : public WatchTest {
 protected:
  // The fetch callback captures the fixture and uses its client, so a puller must not outlive the
  // test.
  Puller puller(const base::Logger& log = base::DefaultLogger()) {
    return Puller(
        *st_,
        [this](const base::Context& ctx, store::Store& st, const base::Logger& l, const std::string& user) {
          return cloud::SyncWatchState(ctx, *client_, st, l, user);
        },
        bus_, log);
  }
  // Watched states of films from..to for u1, at the given time.
  void feed(int from, int to, const std::string& stateAt = "2026-03-01T10:00:00.5Z") {
    // stateAt fills both the watched-at and the state-at time, so an unreadable text spoils both
    // at once.
    json::array items;
    for (int i = from; i <= to; ++i)
      items.push_back({{"userId", "u1"},
                       {"guid", guid(i)},
                       {"mediaType", "movie"},
                       {"watched", true},
                       {"watchedAt", stateAt},
                       {"stateAt", stateAt},
                       {"viewCount", 1},
                       {"rating", nullptr},
                       {"ratedAt", nullptr},
                       {"showGuid", nullptr}});
    cloud_.addWatchState(id_.serverID, items);
  }
  // Clears the recorded requests after reading them, so each call returns just what was sent since
  // the call before.
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests("/v1/servers/" + id_.serverID + "/watch-state")) out.push_back(r.query);
    cloud_.clearRequests();
    return out;
  }
  std::string cursor() { return st_->CloudState(ctx_, cloud::WatchStateCursorKey).value(); }
  int64_t watched() { return scalar("SELECT count(*) FROM user_item_state WHERE watched = 1"); }
  // Counts what is already queued and doesn't wait for more, so call it after the pull has
  // returned.
  std::size_t announced(events::Subscription& sub) {
    std::size_t n = 0;
    while (auto ev = sub.Queue().TryPop()) {
      EXPECT_EQ(ev->type, "timeline.item");
      EXPECT_EQ(ev->data->at("state"), "scrobble");
      ++n;
    }
    return n;
  }

  events::Bus bus_;
};

TEST_F(PullerTest, AllUsersPagesFromTheStoredCursorAndAnnouncesTheFirst32) {
  films(240);
  feed(1, 240);
  // The queue holds 64 events, twice the 32 expected, so the count below shows the puller's own
  // limit and not a full queue.
  auto sub = bus_.SubscribeFuncN(64, {});
  ASSERT_TRUE(puller().PullAll(ctx_));
  // The first page takes states 1 to 200. The second starts at cursor 200 and brings 40, and no
  // third request follows.
  EXPECT_EQ(queries(), (std::vector<std::string>{"cursor=0&limit=200", "cursor=200&limit=200"}));
  EXPECT_EQ(cursor(), "240");
  EXPECT_EQ(watched(), 240);
  EXPECT_EQ(announced(sub), 32u);

  // The next pull continues at the stored cursor; a state no newer than the local one is no change.
  feed(1, 1);
  ASSERT_TRUE(puller().PullAll(ctx_));
  EXPECT_EQ(queries(), (std::vector<std::string>{"cursor=240&limit=200"}));
  // The cursor moves past state 241 even though it changed nothing locally; otherwise the next
  // pull would fetch it again.
  EXPECT_EQ(cursor(), "241");
  EXPECT_EQ(announced(sub), 0u);
}

TEST_F(PullerTest, AUsersPullStartsAtZeroAndLeavesTheCursor) {
  films(2);
  feed(1, 2);
  // A pull from this cursor would miss the first film, so two watched films at the end show that
  // the user's pull ignored it.
  ASSERT_TRUE(st_->SetCloudState(ctx_, cloud::WatchStateCursorKey, "1"));
  ASSERT_TRUE(puller().PullUser(ctx_, "u1"));
  EXPECT_EQ(queries(), (std::vector<std::string>{"cursor=0&limit=200&userId=u1"}));
  EXPECT_EQ(cursor(), "1");
  EXPECT_EQ(watched(), 2);
}

TEST_F(PullerTest, UnreadableTimesAreSkippedAndBadCursorsFail) {
  films(2);
  feed(1, 1, "yesterday");
  feed(2, 2);
  auto [capture, log] = testing::CaptureLogger();
  ASSERT_TRUE(puller(log).PullAll(ctx_));
  EXPECT_EQ(watched(), 1);
  EXPECT_EQ(capture->starting("Watch state event 1 for orvo://movie/tmdb-1 skipped: ").size(), 1u);

  // Only two states were fed, so the cloud refuses a cursor of 999. The failed pull must report
  // the error and leave the stored cursor as it was.
  ASSERT_TRUE(st_->SetCloudState(ctx_, cloud::WatchStateCursorKey, "999"));
  auto failed = puller(log).PullAll(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("invalid_cursor"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(capture->starting("watch state pull failed").size(), 1u);
  EXPECT_EQ(cursor(), "999");
}

}  // namespace
}  // namespace orvo::watchsync
