// The metadata refresh queue: back-off steps, the claim order and filter, requests, clears,
// stale re-fetches and counts.
#include <gtest/gtest.h>

#include "metadata_fixture.h"

namespace orvo::store {
namespace {

// Adds a claim helper and a set of four films in two libraries to the metadata fixture, so that
// the tests can compare claim results as plain id lists.
class RefreshQueueTest : public MetadataFixture {
 protected:
  // Returns the claimed ids in queue order. A failed query is recorded as a test failure and gives
  // an empty list, so a check for emptiness cannot pass unnoticed on an error. The default
  // libraryID of 0 asks for no particular library.
  std::vector<int64_t> claim(int64_t at, int limit = 10, std::vector<int64_t> inFlight = {}, int64_t libraryID = 0) {
    auto jobs = store_->NextRefreshItems(ctx_, at, limit, inFlight, libraryID);
    EXPECT_TRUE(jobs) << jobs.error().Message();
    std::vector<int64_t> ids;
    if (jobs) {
      for (const auto& j : *jobs) ids.push_back(j.ItemID);
    }
    return ids;
  }
  // Two film libraries with two unmatched films each.
  void twoLibraries() {
    // The films are created in the order a1, a2, b1, b2; ClaimOrderAndFilter expects that order
    // when match times tie.
    libA = library("movie", {"/a"});
    libB = library("movie", {"/b"});
    a1 = movie(libA, "/a/1.mkv", "a1");
    a2 = movie(libA, "/a/2.mkv", "a2");
    b1 = movie(libB, "/b/1.mkv", "b1");
    b2 = movie(libB, "/b/2.mkv", "b2");
  }
  int64_t libA = 0, libB = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
};

TEST_F(RefreshQueueTest, BackoffSteps) {
  constexpr int64_t s = 1000, m = 60 * s;
  // From attempt 1 the wait is a minute doubled attempts - 1 times: attempt 6 gives 32 minutes,
  // and attempt 7 would give 64 but is held at 60. A negative count is treated like 0.
  const std::pair<int64_t, int64_t> steps[] = {
      {0, 30 * s}, {1, 1 * m},  {2, 2 * m},  {3, 4 * m},   {4, 8 * m},   {5, 16 * m},
      {6, 32 * m}, {7, 60 * m}, {8, 60 * m}, {20, 60 * m}, {-1, 30 * s},
  };
  for (auto [attempts, wait] : steps) EXPECT_EQ(RefreshBackoffMs(attempts), wait) << attempts;

  // Each failure as the refresher records it: attempts + 1, due again once the wait is over.
  int64_t lib = library("movie", {"/m"});
  int64_t a = movie(lib, "/m/a.mkv", "hash-a");
  match(a, "orvo://movie/tmdb-1");
  int64_t t = now();
  // Nine rounds, attempts 0 to 8, so the loop runs into the 60-minute cap twice.
  for (int64_t attempt = 0; attempt < 9; ++attempt) {
    SCOPED_TRACE(attempt);
    auto jobs = store_->NextRefreshItems(ctx_, t, 1, {}, 0);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].Attempts, attempt);
    // The wait comes from the count before this failure, while the stored count is one higher: the
    // first failure waits 30 s and stores 1.
    int64_t after = t + RefreshBackoffMs((*jobs)[0].Attempts);
    ASSERT_TRUE(store_->RefreshFailed(ctx_, a, (*jobs)[0].Attempts + 1, after));
    // The due time is inclusive: one millisecond earlier nothing is claimed, at exactly that time
    // the item is due.
    EXPECT_TRUE(claim(after - 1).empty());
    EXPECT_FALSE(*store_->HasDueRefresh(ctx_, lib, after - 1));
    EXPECT_TRUE(*store_->HasDueRefresh(ctx_, lib, after));
    EXPECT_TRUE(*store_->RefreshPending(ctx_, a));
    EXPECT_EQ((*store_->PendingRefreshCounts(ctx_))[lib], 1) << "backing off still counts";
    t = after;
  }
  // A person's request starts over.
  ASSERT_TRUE(*store_->RequestRefresh(ctx_, a, 1));
  // Claimed at now(), not at t, which the nine waits have moved 183.5 minutes past the start.
  // Getting the item here shows that the request dropped the wait as well as the attempts.
  auto jobs = store_->NextRefreshItems(ctx_, now(), 1, {}, 0);
  ASSERT_TRUE(jobs && jobs->size() == 1);
  EXPECT_EQ((*jobs)[0].Attempts, 0);
  EXPECT_EQ((*jobs)[0].Priority, 1);
}

TEST_F(RefreshQueueTest, ClaimOrderAndFilter) {
  twoLibraries();
  clock_ = 500;
  match(a2, "orvo://movie/tmdb-2");
  match(b1, "orvo://movie/tmdb-3");
  match(b2, "orvo://movie/tmdb-4");
  // a1 is matched last but at an earlier time, so the order of the calls is not what puts it
  // first.
  clock_ = 400;
  match(a1, "orvo://movie/tmdb-1");

  // Equal priority: by match time, then id.
  EXPECT_EQ(claim(1000), (std::vector<int64_t>{a1, a2, b1, b2}));
  EXPECT_EQ(claim(1000, 2), (std::vector<int64_t>{a1, a2}));
  EXPECT_EQ(claim(1000, 10, {a1, b1}), (std::vector<int64_t>{a2, b2}));
  // A limit of 0 means no items, not an unlimited claim.
  EXPECT_TRUE(claim(1000, 0).empty());
  // A person's request of another library comes before the filtered library's backlog.
  EXPECT_TRUE(*store_->RequestRefresh(ctx_, b2, 1));
  // b1 shares b2's library but has no request, so the filter leaves it out.
  EXPECT_EQ(claim(1000, 10, {}, libA), (std::vector<int64_t>{b2, a1, a2}));
  // A later request with priority 0 keeps the person's priority.
  EXPECT_TRUE(*store_->RequestRefresh(ctx_, b2, 0));
  EXPECT_EQ(scalar("SELECT refresh_priority FROM item_metadata_state WHERE item_id = ?", b2), 1);

  // Seasons, episodes and soft-deleted items are never claimed; only live ones are counted.
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE items SET metadata_type = 'episode' WHERE id = ?", a2));
  ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE items SET deleted_at = 1 WHERE id = ?", b1));
  EXPECT_EQ(claim(1000), (std::vector<int64_t>{b2, a1}));
  // The count does not look at the type: a2 is now an episode and still makes libA 2, while the
  // deleted b1 drops out of libB.
  EXPECT_EQ(*store_->PendingRefreshCounts(ctx_), (std::map<int64_t, int64_t>{{libA, 2}, {libB, 1}}));

  int64_t unmatched = movie(libA, "/a/3.mkv", "a3");
  // An item without a match cannot be queued; the call succeeds and answers false.
  EXPECT_FALSE(*store_->RequestRefresh(ctx_, unmatched, 1));
  EXPECT_FALSE(*store_->RefreshPending(ctx_, unmatched));
}

TEST_F(RefreshQueueTest, ClearsRequestsAndStaleRefetch) {
  twoLibraries();
  for (auto [id, guid] :
       {std::pair{a1, "orvo://movie/tmdb-1"}, {a2, "orvo://movie/tmdb-2"}, {b1, "orvo://movie/tmdb-3"}}) {
    match(id, guid);
  }

  // A backlog entry is not a person's request.
  EXPECT_FALSE(*store_->ClearRequestedRefresh(ctx_, a1));
  EXPECT_TRUE(*store_->RefreshPending(ctx_, a1));
  ASSERT_TRUE(*store_->RequestRefresh(ctx_, a1, 1));
  EXPECT_TRUE(*store_->ClearRequestedRefresh(ctx_, a1));
  EXPECT_FALSE(*store_->RefreshPending(ctx_, a1));

  ASSERT_TRUE(store_->RefreshFailed(ctx_, a2, 2, 99));
  ASSERT_TRUE(store_->ClearRefresh(ctx_, a2));
  EXPECT_FALSE(*store_->RefreshPending(ctx_, a2));
  // Clearing takes the item off the queue but keeps its attempt count; the library request below
  // is what resets it.
  EXPECT_EQ(scalar("SELECT refresh_attempts FROM item_metadata_state WHERE item_id = ?", a2), 2);

  // Neither film of libA is pending at this point, so the 2 counts items newly queued by the
  // request.
  EXPECT_EQ(*store_->RequestLibraryRefresh(ctx_, libA), 2);
  EXPECT_EQ(scalar("SELECT refresh_attempts FROM item_metadata_state WHERE item_id = ?", a2), 0);
  ASSERT_TRUE(store_->RefreshFailed(ctx_, a2, 2, 99));
  EXPECT_EQ(*store_->ClearLibraryRefresh(ctx_, libA), 2);
  // The library clear also drops the back-off time of 99 set just above. b1, in the other library,
  // stays queued.
  EXPECT_EQ(scalar("SELECT refresh_after FROM item_metadata_state WHERE item_id = ?", a2), 0);
  EXPECT_TRUE(*store_->RefreshPending(ctx_, b1));

  // Stale: fetched before the cutoff and not queued, oldest first, within the limit.
  EXPECT_TRUE(store_->ResetStaleMetadataState(ctx_, now() + 1, 10)->empty()) << "b1 was never fetched, a1/a2 either";
  ProviderApply fetched;
  fetched.ProviderBase = kBase;
  // The clock sets each fetch time. b1 is still queued here, so the fetch has to take it off the
  // queue for the stale reset below to pick it up.
  for (auto [id, at] : {std::pair{a1, 300}, {a2, 100}, {b1, 200}}) {
    clock_ = at;
    ASSERT_TRUE(store_->ApplyProviderMetadata(ctx_, id, fetched));
  }
  // All three fetch times lie before 301, but the limit of 2 takes the oldest, a2 (100) and b1
  // (200), and leaves a1 (300) for the next call.
  auto stale = store_->ResetStaleMetadataState(ctx_, 301, 2);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, (std::map<int64_t, int64_t>{{libA, 1}, {libB, 1}}));
  EXPECT_TRUE(*store_->RefreshPending(ctx_, a2));
  EXPECT_TRUE(*store_->RefreshPending(ctx_, b1));
  EXPECT_FALSE(*store_->RefreshPending(ctx_, a1));
  EXPECT_EQ(*store_->ResetStaleMetadataState(ctx_, 301, 10), (std::map<int64_t, int64_t>{{libA, 1}}));
}

}  // namespace
}  // namespace orvo::store
