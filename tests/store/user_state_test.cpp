/*
 * Tests how playback reports, expired sessions and choices made by hand change a user's row in
 * user_item_state and the view log user_item_views. Most tests write through the store at a set
 * clock and read the raw row back with SQL, so the stored columns are checked apart from the
 * store's own reads. In sync_pending, bit 1 marks a changed watched state and bit 2 a changed
 * rating. dirty_ counts the calls of the store's watch-dirty callback.
 */
#include "store/user_state.h"

#include <cmath>
#include <limits>
#include <thread>

#include "store_fixture.h"

namespace orvo::store {
namespace {

constexpr int64_t kNow = 5000;

// One film (item 1) in library 1, a second film (2) in library 2, a soft-deleted film (3).
class UserStateTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_ = kNow;
    exec(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'A', 1, 1), (2, 'movie', 'B', 1, 1);
      INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, added_at, updated_at, deleted_at) VALUES
        (1, 1, 'movie', 'g1', 'One', 'One', 1, 1, NULL),
        (2, 2, 'movie', 'g2', 'Two', 'Two', 1, 1, NULL),
        (3, 1, 'movie', 'g3', 'Gone', 'Gone', 1, 1, 50);
    )");
  }

  // The stored row of (u, item 1); fields that are NULL read as -1.
  struct Row {
    // -9 means the field was never filled, which keeps a missing row apart from a NULL column.
    int64_t watched = -9, offset = -9, count = -9, pending = -9, stateAt = -9, watchedAt = -9, lastViewed = -9,
            updatedAt = -9, ratedAt = -9;
    double rating = -9;
    int64_t audio = -9, subtitle = -9;
  };
  // Reads by position, so the SELECT list, the Row members and the getters must keep the same
  // order. The two stream indexes read NULL as -100 instead of -1, because -1 is a subtitle choice
  // that can be stored.
  Row row(int64_t item = 1) {
    Row out;
    auto st = dbs_.catalogue->Query(
        ctx_,
        "SELECT watched, view_offset_ms, view_count, sync_pending, state_at, COALESCE(watched_at, -1),"
        " COALESCE(last_viewed_at, -1), updated_at, COALESCE(rated_at, -1), COALESCE(rating, -1),"
        " COALESCE(audio_stream_index, -100), COALESCE(subtitle_stream_index, -100)"
        " FROM user_item_state WHERE principal_id = 'u' AND item_id = ?",
        item);
    EXPECT_TRUE(st);
    auto found = st->One([&](const db::Row& r) {
      out = Row{r.Int64(0), r.Int64(1), r.Int64(2), r.Int64(3), r.Int64(4),  r.Int64(5),
                r.Int64(6), r.Int64(7), r.Int64(8), r.Real(9),  r.Int64(10), r.Int64(11)};
    });
    EXPECT_TRUE(found && *found) << "no state row";
    return out;
  }
  // Matches views stamped exactly kNow, so it finds nothing written after a test has moved the
  // clock.
  int64_t views(int64_t offset) {
    return count(*dbs_.catalogue,
                 "SELECT COUNT(*) FROM user_item_views WHERE principal_id = 'u' AND item_id = 1 AND viewed_at = " +
                     std::to_string(kNow) + " AND view_offset_ms = " + std::to_string(offset));
  }
  int64_t allViews() { return count(*dbs_.catalogue, "SELECT COUNT(*) FROM user_item_views"); }
};

// A row before the report: watched, offset, count, pending, state_at (watched_at = state_at when watched).
struct Before {
  int watched;
  int64_t offset, count, pending, stateAt;
};

// The cases fill these members by position, so a new member shifts every case after it. Position,
// duration and threshold are in milliseconds, and dirty is the expected number of watch-dirty
// calls.
struct TimelineCase {
  const char* name;
  std::optional<Before> before;
  const char* state;
  int64_t position, duration, threshold;
  // expected
  int64_t watched, offset, count, pending, stateAt, watchedAt;  // watchedAt -1: NULL
  int dirty;
  int64_t views;  // view rows logged with the reported position
};
// Test listings show the case by its name rather than its bytes.
void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

class TimelineTest : public UserStateTest, public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(TimelineTest, Applies) {
  const auto& c = GetParam();
  if (c.before) {
    const auto& b = *c.before;
    // The last view and the update are seeded at 100, so finding kNow there afterwards shows that
    // the report stamped them.
    exec(
        "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, sync_pending,"
        " state_at, watched_at, last_viewed_at, updated_at) VALUES ('u', 1, " +
        std::to_string(b.watched) + ", " + std::to_string(b.offset) + ", " + std::to_string(b.count) + ", " +
        std::to_string(b.pending) + ", " + std::to_string(b.stateAt) + ", " +
        (b.watched ? std::to_string(b.stateAt) : "NULL") + ", 100, 100)");
  }
  auto got = store_->ApplyTimelineAt(ctx_, "u", 1, c.state, c.position, c.duration, c.threshold);
  ASSERT_TRUE(got) << got.error().Message();
  auto r = row();
  EXPECT_EQ(r.watched, c.watched);
  EXPECT_EQ(r.offset, c.offset);
  EXPECT_EQ(r.count, c.count);
  EXPECT_EQ(r.pending, c.pending);
  EXPECT_EQ(r.stateAt, c.stateAt);
  EXPECT_EQ(r.watchedAt, c.watchedAt);
  // Both stamps move with every report, even one that leaves state_at alone.
  EXPECT_EQ(r.lastViewed, kNow);
  EXPECT_EQ(r.updatedAt, kNow);
  EXPECT_EQ(dirty_, c.dirty);
  EXPECT_EQ(allViews(), c.views);
  // Together with the total above, this shows that the logged view carries the reported position
  // and that no other row was written.
  EXPECT_EQ(views(c.position), c.views);
  // The answer is the row as stored.
  EXPECT_EQ(got->Watched, c.watched == 1);
  EXPECT_EQ(got->ViewOffsetMs, c.offset);
  EXPECT_EQ(got->ViewCount, c.count);
  EXPECT_EQ(got->LastViewedAt, kNow);
}

// A report completes the item when it is "ended", or when duration and threshold are set and the
// position reaches the threshold: 899 of 900 does not, 900 does. Completing sets watched and
// resets the offset to 0. The view count, state_at and bit 1 change if the item was unwatched or
// had progress: with offset 400 the count goes from 1 to 2, with offset 0 it stays 1, though the
// callback still runs. "stopped" and "ended" log a view; "playing" and "paused" do not.
INSTANTIATE_TEST_SUITE_P(
    Reports, TimelineTest,
    ::testing::Values(
        TimelineCase{"PlayShortOfThreshold", std::nullopt, "playing", 899, 1000, 900, 0, 899, 0, 0, 0, -1, 0, 0},
        TimelineCase{"PlayAtThresholdCompletes", std::nullopt, "playing", 900, 1000, 900, 1, 0, 1, 1, kNow, kNow, 1, 0},
        TimelineCase{"PauseStoresPosition", Before{0, 300, 0, 0, 0}, "paused", 500, 1000, 900, 0, 500, 0, 0, 0, -1, 0,
                     0},
        TimelineCase{"ResumeOnWatchedKeepsWatched", Before{1, 0, 1, 0, 100}, "playing", 400, 1000, 900, 1, 400, 1, 0,
                     100, 100, 0, 0},
        TimelineCase{"StopShortLogsView", std::nullopt, "stopped", 600, 1000, 900, 0, 600, 0, 0, 0, -1, 0, 1},
        TimelineCase{"StopPastThresholdCompletesAndLogs", Before{0, 700, 0, 0, 0}, "stopped", 950, 1000, 900, 1, 0, 1,
                     1, kNow, kNow, 1, 1},
        TimelineCase{"RewatchAfterProgressCountsAgain", Before{1, 400, 1, 0, 100}, "ended", 1000, 1000, 900, 1, 0, 2, 1,
                     kNow, kNow, 1, 1},
        TimelineCase{"SecondEndedCountsNothing", Before{1, 0, 1, 0, 100}, "ended", 1000, 1000, 900, 1, 0, 1, 0, 100,
                     100, 1, 1},
        TimelineCase{"NoDurationOnlyEndedCompletes", std::nullopt, "playing", 5000, 0, 900, 0, 5000, 0, 0, 0, -1, 0, 0},
        TimelineCase{"NoThresholdOnlyEndedCompletes", std::nullopt, "stopped", 1000, 1000, 0, 0, 1000, 0, 0, 0, -1, 0,
                     1},
        TimelineCase{"EndedWithoutDurationCompletes", std::nullopt, "ended", 0, 0, 0, 1, 0, 1, 1, kNow, kNow, 1, 1},
        TimelineCase{"CompletionKeepsRatingBit", Before{0, 200, 0, 2, 0}, "playing", 950, 1000, 900, 1, 0, 1, 3, kNow,
                     kNow, 1, 0},
        // A completion in the millisecond of the last change still moves state_at, so an upload
        // read just before it cannot clear its bit.
        TimelineCase{"StateAtMovesForwardWithinOneMillisecond", Before{0, 200, 0, 0, kNow}, "playing", 950, 1000, 900,
                     1, 0, 1, 1, kNow + 1, kNow, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A fraction out of range or not finite falls back to 0.9, so 0.3 of 1000 gives 900 and not 300,
// while 0.5 and 1.0 are accepted. 0.5 of 1001 is 500.5 and becomes 501. A duration of zero or less
// gives 0, the threshold with which only an "ended" report completes.
TEST(WatchedThreshold, FromFraction) {
  struct {
    double fraction;
    int64_t duration, want;
  } cases[] = {{0.3, 1000, 900}, {1.2, 1000, 900},          {0.95, 1000, 950},
               {0.5, 1001, 501}, {1.0, 1000, 1000},         {0.9, 0, 0},
               {0.9, -5, 0},     {std::nan(""), 1000, 900}, {std::numeric_limits<double>::infinity(), 1000, 900}};
  for (const auto& c : cases) {
    EXPECT_EQ(WatchedThresholdMs(c.fraction, c.duration), c.want) << c.fraction << " of " << c.duration;
  }
}

TEST_F(UserStateTest, TimelineWithFractionUsesItsThreshold) {
  // 0.95 of 1000 is 950, so 949 is one millisecond short. With the fallback of 0.9 this first
  // report would already complete.
  auto a = store_->ApplyTimeline(ctx_, "u", 1, "playing", 949, 1000, 0.95);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Watched);
  a = store_->ApplyTimeline(ctx_, "u", 1, "playing", 950, 1000, 0.95);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Watched);
  EXPECT_EQ(a->ViewOffsetMs, 0);
}

TEST_F(UserStateTest, ExpiryRespectsTheGuard) {
  // The last argument of the expiry call is the guard: the expiry applies unless the row's
  // updated_at is later. Here 6000 is later than 5999, so neither the row nor the view log may
  // change.
  exec("INSERT INTO user_item_state(principal_id, item_id, view_offset_ms, updated_at) VALUES ('u', 1, 100, 6000)");
  // A report after the registry's last one: left alone.
  ExpiryOutcome out = store_->ApplyTimelineExpiryAt(ctx_, "u", 1, 300, 1000, 900, 5999);
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(out.applied);
  EXPECT_EQ(row().offset, 100);
  EXPECT_EQ(row().updatedAt, 6000);
  EXPECT_EQ(allViews(), 0);

  // A guard equal to updated_at means the row still holds the last known report, so the expiry
  // goes through. It acts like a stop: the position is stored and a view logged, and as 300 is
  // below 900 nothing completes.
  out = store_->ApplyTimelineExpiryAt(ctx_, "u", 1, 300, 1000, 900, 6000);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(row().offset, 300);
  EXPECT_EQ(views(300), 1);
  EXPECT_EQ(dirty_, 0);
}

TEST_F(UserStateTest, ExpiryInsertsAMissingRowAndCompletes) {
  // With no row there is nothing for the guard of 1 to compare with, so the row is inserted. This
  // variant takes a fraction: 0.9 of 1000 is 900, which 950 passes.
  ExpiryOutcome out = store_->ApplyTimelineExpiry(ctx_, "u", 1, 950, 1000, 0.9, 1);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.applied);
  auto r = row();
  EXPECT_EQ(r.watched, 1);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.pending, 1);
  EXPECT_EQ(views(950), 1);
  EXPECT_EQ(dirty_, 1);
}

// The view log refuses the row after the state was written: the caller learns both that the
// state changed and that the log failed.
TEST_F(UserStateTest, ExpiryWhoseViewLogFailsIsAppliedWithTheError) {
  // The trigger aborts inserts into the view log alone, so the state write before it succeeds.
  exec("CREATE TRIGGER refuse_views BEFORE INSERT ON user_item_views BEGIN SELECT RAISE(ABORT, 'view log full'); END");
  ExpiryOutcome out = store_->ApplyTimelineExpiryAt(ctx_, "u", 1, 950, 1000, 900, 1);
  EXPECT_TRUE(out.applied);
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err->Message().find("view log full"), std::string::npos) << out.err->Message();
  // The state write is not rolled back with the failed log, and the watch-dirty callback still
  // runs for it.
  EXPECT_EQ(row().watched, 1);
  EXPECT_EQ(allViews(), 0);
  EXPECT_EQ(dirty_, 1);

  // A failed state write is not applied.
  exec("DROP TABLE user_item_views; DROP TABLE user_item_state");
  out = store_->ApplyTimelineExpiryAt(ctx_, "u", 1, 300, 1000, 900, 1);
  EXPECT_FALSE(out.applied);
  EXPECT_TRUE(out.err);
}

TEST_F(UserStateTest, UnwatchByHand) {
  exec(
      "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, last_viewed_at,"
      " watched_at, state_at, updated_at) VALUES ('u', 1, 1, 300, 2, 100, 100, 100, 100)");
  // Unwatching clears the watched flag, its time and the resume position, but keeps the view count
  // and the last view as history. The change gets a new state_at and bit 1.
  ASSERT_TRUE(store_->SetWatched(ctx_, "u", 1, false));
  auto r = row();
  EXPECT_EQ(r.watched, 0);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.watchedAt, -1);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.lastViewed, 100);
  EXPECT_EQ(r.stateAt, kNow);
  EXPECT_EQ(r.pending, 1);
  EXPECT_EQ(dirty_, 1);
}

TEST_F(UserStateTest, WatchByHand) {
  ASSERT_TRUE(store_->SetWatched(ctx_, "u", 1, true));
  auto r = row();
  EXPECT_EQ(r.watched, 1);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.watchedAt, kNow);
  EXPECT_EQ(r.lastViewed, kNow);
  EXPECT_EQ(r.pending, 1);
  // Marking a watched item again counts one more view.
  clock_ = kNow + 10;
  // Unlike a second "ended" report, which leaves the count alone when there is no progress, each
  // mark by hand counts.
  ASSERT_TRUE(store_->SetWatched(ctx_, "u", 1, true));
  EXPECT_EQ(row().count, 2);
  EXPECT_EQ(row().stateAt, kNow + 10);
  EXPECT_EQ(dirty_, 2);
  // A new unwatched row: nothing viewed, still marked for upload.
  ASSERT_TRUE(store_->SetWatched(ctx_, "u", 2, false));
  r = row(2);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.lastViewed, -1);
  EXPECT_EQ(r.pending, 1);
}

TEST_F(UserStateTest, Rating) {
  // A rating has its own time and its own bit, 2; state_at belongs to the watched state and stays
  // 0.
  ASSERT_TRUE(store_->SetRating(ctx_, "u", 1, 8.5));
  auto r = row();
  EXPECT_EQ(r.rating, 8.5);
  EXPECT_EQ(r.ratedAt, kNow);
  EXPECT_EQ(r.pending, 2);
  // A rating alone makes a row that is otherwise empty.
  EXPECT_EQ(r.watched, 0);
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.stateAt, 0);

  // Leaves just the watched bit set, so that the next rating has to add its bit instead of
  // replacing the value: 1 and 2 give 3.
  exec("UPDATE user_item_state SET sync_pending = 1");
  clock_ = kNow + 5;
  // Removing the rating stores NULL, but it is a change like any other: it stamps rated_at, sets
  // the bit and runs the callback.
  ASSERT_TRUE(store_->SetRating(ctx_, "u", 1, std::nullopt));
  r = row();
  EXPECT_EQ(r.rating, -1);
  EXPECT_EQ(r.ratedAt, kNow + 5);
  EXPECT_EQ(r.pending, 3);
  EXPECT_EQ(dirty_, 2);
}

TEST_F(UserStateTest, StreamChoicesSetNoBit) {
  // -1 is stored as a choice of its own and differs from nullopt, which clears the column to NULL
  // further down.
  ASSERT_TRUE(store_->SetSubtitleSelection(ctx_, "u", 1, -1));
  ASSERT_TRUE(store_->SetAudioSelection(ctx_, "u", 1, 2));
  auto r = row();
  EXPECT_EQ(r.subtitle, -1);
  EXPECT_EQ(r.audio, 2);
  EXPECT_EQ(r.pending, 0);
  EXPECT_EQ(r.updatedAt, kNow);
  // Each choice has its own column, so clearing the subtitle must leave the audio index at 2.
  ASSERT_TRUE(store_->SetSubtitleSelection(ctx_, "u", 1, std::nullopt));
  EXPECT_EQ(row().subtitle, -100);
  EXPECT_EQ(row().audio, 2);
  EXPECT_EQ(dirty_, 0);

  auto s = store_->UserState(ctx_, "u", 1);
  EXPECT_EQ(s.AudioStreamIndex, 2);
  // A NULL column comes back as an empty optional, not as a number.
  EXPECT_FALSE(s.SubtitleStreamIndex);
}

// Reports of one user arrive at once from several requests: every write is one statement, so
// none fails on a stale snapshot and every stop is logged.
TEST_F(UserStateTest, ConcurrentReportsAllApply) {
  constexpr int kThreads = 4, kReports = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kReports; ++k) {
        const char* state = k % 2 ? "stopped" : "playing";
        // The highest position is 100 + 3 * 1000 + 39 = 3139, far below the threshold of 90000, so
        // no report may complete the item.
        auto r = store_->ApplyTimelineAt(ctx_, "u", 1, state, 100 + t * 1000 + k, 100000, 90000);
        if (!r) {
          ADD_FAILURE() << r.error().Message();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Odd k are stops, half of each thread's 40 reports, which makes 4 * 40 / 2 = 80 views.
  EXPECT_EQ(allViews(), kThreads * kReports / 2);
  EXPECT_EQ(row().watched, 0);
}

TEST_F(UserStateTest, UserStateOfAPairNeverWrittenIsEmpty) {
  // A pair without a row reads as a default UserState, so callers need no separate check for a
  // missing row.
  EXPECT_EQ(store_->UserState(ctx_, "nobody", 1), UserState{});
}

TEST_F(UserStateTest, ItemExists) {
  using Libs = std::optional<std::vector<int64_t>>;
  // No list means no restriction, whereas an empty list allows no library at all. Item 1 is in
  // library 1, so {2} hides it and {2, 1} does not.
  struct {
    int64_t item;
    Libs allowed;
    bool want;
  } cases[] = {
      {1, std::nullopt, true},
      {1, Libs{{1}}, true},
      {1, Libs{{2, 1}}, true},
      {1, Libs{{2}}, false},
      {1, Libs{std::vector<int64_t>{}}, false},
      {3, std::nullopt, false},  // soft-deleted
      {99, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto exists = store_->ItemExists(ctx_, c.item, c.allowed);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_EQ(*exists, c.want) << c.item;
  }

  // A read that fails is an error, not a missing item.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto stopped = store_->ItemExists(cancelled, 1, std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
  dbs_.catalogue->Close();
  // Tests the result itself, not the bool inside it: the read has to fail. The close comes last
  // because the catalogue cannot be read after it.
  EXPECT_FALSE(store_->ItemExists(ctx_, 1, std::nullopt));
}

}  // namespace
}  // namespace orvo::store
