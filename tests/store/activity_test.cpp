/*
 * Appends rows to the activity feed, singly or in batches, and reads them back as pages with the
 * newest first and a total beside them. Where a page hides what is stored, such as a NULL or the
 * lowest id kept, the table is queried directly. The cases cover the cap on the feed, the defaults
 * for zero and empty fields, page limits, and a batch that fails halfway.
 */
#include "store/activity.h"

#include "store_fixture.h"

namespace orvo::store {
namespace {

using ActivityTest = StoreTest;

TEST_F(ActivityTest, FeedKeepsTheNewest2500) {
  std::vector<ActivityRow> batch;
  for (int i = 1; i <= 2600; ++i) batch.push_back({0, i, "scan.finished", "info", "t" + std::to_string(i), "", 0, 0});
  // Two calls: the prune runs inside each append.
  ASSERT_TRUE(store_->AppendActivities(ctx_, {batch.begin(), batch.begin() + 1300}));
  // The first 1300 rows fit under the cap. This call makes 2600, so the oldest 100 go and 101 is
  // the lowest id left.
  ASSERT_TRUE(store_->AppendActivities(ctx_, {batch.begin() + 1300, batch.end()}));
  auto page = store_->ListActivities(ctx_, 0, 3);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 2500);
  ASSERT_EQ(page->Rows.size(), 3u);
  EXPECT_EQ(page->Rows[0].ID, 2600);
  EXPECT_EQ(page->Rows[2].Title, "t2598");
  EXPECT_EQ(count(*dbs_.stats, "SELECT MIN(id) FROM activity_log"), 101);
}

TEST_F(ActivityTest, DefaultsAndNulls) {
  clock_ = 777;
  // The given id 99 is not used: the row gets id 1. Time 0 becomes the clock's 777, and the empty
  // detail and zero ids are stored as NULL, then read back as empty and 0.
  ASSERT_TRUE(store_->AppendActivity(ctx_, {99, 0, "session.error", "error", "Playback failed", "", 0, 0}));
  ASSERT_TRUE(store_->AppendActivity(ctx_, {0, 5, "scan.finished", "info", "Scan", "{\"n\":1}", 3, 4}));
  EXPECT_EQ(count(*dbs_.stats,
                  "SELECT COUNT(*) FROM activity_log WHERE detail IS NULL AND library_id IS NULL "
                  "AND item_id IS NULL AND at = 777 AND id = 1"),
            1);
  auto page = store_->ListActivities(ctx_, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Rows.size(), 2u);
  const ActivityRow& a = page->Rows[1];
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(a.At, 777);
  EXPECT_EQ(a.Detail, "");
  EXPECT_EQ(a.LibraryID, 0);
  EXPECT_EQ(a.ItemID, 0);
  // The later append comes first although its time, 5, is before 777, so the feed does not go by
  // time.
  const ActivityRow& b = page->Rows[0];
  EXPECT_EQ(b.At, 5);
  EXPECT_EQ(b.Kind, "scan.finished");
  EXPECT_EQ(b.Level, "info");
  EXPECT_EQ(b.Detail, "{\"n\":1}");
  EXPECT_EQ(b.LibraryID, 3);
  EXPECT_EQ(b.ItemID, 4);
}

TEST_F(ActivityTest, PagingEdges) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->AppendActivity(ctx_, {0, 1, "k", "info", "t", "", 0, 0}));
  struct Case {
    int64_t offset, limit;
    size_t rows;
  };
  // Offset 3 of five rows leaves 2 even with a limit of 5. The total stays 5 when the page itself
  // is empty.
  for (Case c : {Case{0, 0, 0}, Case{10, 5, 0}, Case{3, 5, 2}, Case{0, 2, 2}}) {
    auto page = store_->ListActivities(ctx_, c.offset, c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 5);
    EXPECT_EQ(page->Rows.size(), c.rows) << c.offset << "/" << c.limit;
  }
  auto empty = store_->AppendActivities(ctx_, {});
  EXPECT_TRUE(empty);
}

TEST_F(ActivityTest, FailedBatchChangesNothing) {
  ASSERT_TRUE(store_->AppendActivity(ctx_, {0, 1, "k", "info", "first", "", 0, 0}));
  // A trigger that refuses one title makes the third insert fail.
  ASSERT_TRUE(
      dbs_.stats->Conn(ctx_)->ExecScript("CREATE TRIGGER refuse BEFORE INSERT ON activity_log WHEN new.title = 'bad' "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto r = store_->AppendActivities(
      ctx_,
      {{0, 1, "k", "info", "a", "", 0, 0}, {0, 1, "k", "info", "b", "", 0, 0}, {0, 1, "k", "info", "bad", "", 0, 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused");
  auto page = store_->ListActivities(ctx_, 0, 10);
  ASSERT_TRUE(page);
  // Only "first" is left. ABORT backs out just the current statement, so rows a and b are gone
  // only if the whole batch is rolled back.
  EXPECT_EQ(page->Total, 1);
}

}  // namespace
}  // namespace orvo::store
