/*
 * Exercises both directions of watch sync on a small seeded catalogue. Local changes set bits in a
 * row's sync_pending, where 1 stands for the watched part and 2 for the rating. PendingWatchEvents
 * reads such rows as events, and the same events go back to ClearWatchPending, which drops a bit
 * just where the row still holds what was read. In the other direction ApplyRemoteWatchState
 * writes a remote state to the local copies of a GUID and reports the item ids it changed. The
 * dirty_ counter shows which operations wake the uploader.
 */
#include "store/watch_sync.h"

#include "store/user_state.h"
#include "store_fixture.h"

namespace orvo::store {
namespace {

// Library 1: film 10 matched to orvo://movie/tmdb-603 (three media rows), film 11 with a local
// GUID only, soft-deleted film 12 (matched). Library 2: film 20, a copy of film 10 whose GUID
// lives only in its match state. Library 3: show 30 (canonical GUID in its match state only),
// season 31 (number 2), episode 32 (number 5). u1 has a live opt-in, u2 none, u3 a revoked one.
class WatchSyncTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Later than the times of 100 to 4000 that the tests write into rows by hand, so a change made
    // through the store is newer than those rows.
    clock_ = 5000;
    exec(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES
        (1, 'movie', 'A', 1, 1), (2, 'movie', 'B', 1, 1), (3, 'show', 'C', 1, 1);
      INSERT INTO items(id, library_id, metadata_type, parent_id, guid, title, sort_title, year, idx, added_at,
                        updated_at, deleted_at) VALUES
        (10, 1, 'movie', NULL, 'orvo://movie/tmdb-603', 'The Matrix', 'Matrix', 1999, NULL, 1, 1, NULL),
        (11, 1, 'movie', NULL, 'local://s/h11', 'Home Video', 'Home Video', NULL, NULL, 1, 1, NULL),
        (12, 1, 'movie', NULL, 'orvo://movie/tmdb-1', 'Gone', 'Gone', NULL, NULL, 1, 1, 50),
        (20, 2, 'movie', NULL, 'local://s/h20', 'The Matrix', 'Matrix', 1999, NULL, 1, 1, NULL),
        (30, 3, 'show', NULL, 'local://s/3/show', 'Show', 'Show', NULL, NULL, 1, 1, NULL),
        (31, 3, 'season', 30, 'local://s/3/season', 'Season 2', 'Season 2', NULL, 2, 1, 1, NULL),
        (32, 3, 'episode', 31, 'orvo://episode/tmdb-77', 'Pilot', 'Pilot', NULL, 5, 1, 1, NULL);
      INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at) VALUES
        (10, 'http://m/tmdb', 'orvo://movie/tmdb-603', 1, 1),
        (20, 'http://m/tmdb', 'orvo://movie/tmdb-603', 1, 1),
        (30, 'http://m/tmdb', 'orvo://show/tmdb-1399', 1, 1);
      INSERT INTO media(item_id, duration_ms) VALUES (10, NULL), (10, 8160000), (10, 100), (32, 0);
      INSERT INTO grants(grant_id, principal_id, user_type, display_name, revoked, version, updated_at, watch_sync) VALUES
        ('g1', 'u1', 'household', 'U1', 0, 1, 1, 1),
        ('g2', 'u2', 'household', 'U2', 0, 1, 1, 0),
        ('g3', 'u3', 'household', 'U3', 1, 1, 1, 1);
    )");
  }
  // Inserts a watched row with one view by plain SQL, which leaves dirty_ alone. updated_at and
  // state_at get the same value. The text in more is appended after the closing parenthesis, so it
  // has to begin with a semicolon to add a further statement.
  void state(const std::string& principal, int64_t item, int64_t pending, int64_t updatedAt,
             const std::string& more = "") {
    exec(
        "INSERT INTO user_item_state(principal_id, item_id, watched, view_count, sync_pending, updated_at, state_at)"
        " VALUES ('" +
        principal + "', " + std::to_string(item) + ", 1, 1, " + std::to_string(pending) + ", " +
        std::to_string(updatedAt) + ", " + std::to_string(updatedAt) + ")" + more);
  }
  int64_t pending(const std::string& principal, int64_t item) {
    return count(*dbs_.catalogue, "SELECT sync_pending FROM user_item_state WHERE principal_id = '" + principal +
                                      "' AND item_id = " + std::to_string(item));
  }
  // A failed read is recorded as a non-fatal failure and yields an empty list, so a test must
  // assert the size before it indexes the result.
  std::vector<PendingWatchEvent> offered(int64_t limit = 100) {
    auto ev = store_->PendingWatchEvents(ctx_, limit);
    EXPECT_TRUE(ev) << ev.error().Message();
    return ev ? *ev : std::vector<PendingWatchEvent>{};
  }
  // Keeps the order of the events, so comparing the ids also checks the sorting.
  static std::vector<int64_t> ids(const std::vector<PendingWatchEvent>& ev) {
    std::vector<int64_t> out;
    for (const auto& e : ev) out.push_back(e.ItemID);
    return out;
  }
};

TEST_F(WatchSyncTest, OffersOnlyUploadableRowsOldestFirst) {
  state("u1", 10, 1, 300);
  state("u1", 32, 2, 200);
  state("u1", 20, 1, 300);  // the copy in library 2: offered under its match state's GUID
  state("u1", 11, 1, 100);  // local GUID only
  state("u1", 12, 1, 100);  // soft-deleted
  state("u1", 30, 1, 100);  // a show
  state("u1", 31, 0, 100);  // nothing pending
  state("u2", 10, 1, 100);  // no opt-in
  state("u3", 10, 1, 100);  // revoked opt-in
  // Item 32 changed at 200 and comes first; 10 and 20 tie at 300 and follow by id.
  EXPECT_EQ(ids(offered()), (std::vector<int64_t>{32, 10, 20}));
  // The limit has to count uploadable rows. Several rejected rows are older, at 100, so a limit
  // applied before the filter would use up both places on them and return nothing.
  EXPECT_EQ(ids(offered(2)), (std::vector<int64_t>{32, 10}));
  // Zero means no rows, not an unlimited read.
  EXPECT_TRUE(offered(0).empty());
  // Rows not offered keep their bits.
  EXPECT_EQ(pending("u2", 10), 1);
  EXPECT_EQ(pending("u1", 11), 1);
}

TEST_F(WatchSyncTest, FilmAndEpisodeFields) {
  // Pending 3 is both bits, 1 + 2. The rating time 250, watched time 280 and state time 300 all
  // differ, so a mix-up of two columns shows in the checks below. The update can select by item
  // alone because item 10 has a single row here.
  state("u1", 10, 3, 300,
        "; UPDATE user_item_state SET rating = 7.5, rated_at = 250, watched_at = 280"
        " WHERE item_id = 10");
  state("u1", 32, 1, 200);
  auto ev = offered();
  ASSERT_EQ(ev.size(), 2u);

  const auto& ep = ev[0];
  EXPECT_EQ(ep.MediaType, "episode");
  EXPECT_EQ(ep.GUID, "orvo://episode/tmdb-77");
  // Show 30 carries a local GUID in its own row, so this value can come from its match state
  // alone. It is reached by two steps up, from episode 32 through season 31.
  EXPECT_EQ(ep.ShowGUID, "orvo://show/tmdb-1399");
  EXPECT_EQ(ep.ShowTitle, "Show");
  EXPECT_EQ(ep.SeasonIndex, 2);
  EXPECT_EQ(ep.EpisodeIndex, 5);
  EXPECT_FALSE(ep.DurationMs);  // only a zero duration
  EXPECT_FALSE(ep.Year);

  const auto& film = ev[1];
  EXPECT_EQ(film.PrincipalID, "u1");
  EXPECT_EQ(film.MediaType, "movie");
  EXPECT_EQ(film.GUID, "orvo://movie/tmdb-603");
  EXPECT_EQ(film.Title, "The Matrix");
  EXPECT_EQ(film.Year, 1999);
  EXPECT_EQ(film.Pending, 3);
  EXPECT_EQ(film.UpdatedAt, 300);
  EXPECT_TRUE(film.Watched);
  EXPECT_EQ(film.WatchedAt, 280);
  EXPECT_EQ(film.StateAt, 300);
  EXPECT_EQ(film.RatedAt, 250);
  EXPECT_EQ(film.Rating, 7.5);
  EXPECT_EQ(film.ViewCount, 1);
  // Film 10 has media rows with NULL, 8160000 and 100. The expected duration is the largest, which
  // is neither the first nor the last row inserted.
  EXPECT_EQ(film.DurationMs, 8160000);
  EXPECT_FALSE(film.ShowGUID);
  EXPECT_FALSE(film.ShowTitle);
  EXPECT_FALSE(film.SeasonIndex);
  EXPECT_FALSE(film.EpisodeIndex);
}

// The rows go in as 32, 20, 10, the reverse of the expected result, so insertion order cannot
// produce it by accident.
TEST_F(WatchSyncTest, EqualChangeTimesComeInItemOrder) {
  state("u1", 32, 1, 300);
  state("u1", 20, 1, 300);
  state("u1", 10, 1, 300);
  EXPECT_EQ(ids(offered()), (std::vector<int64_t>{10, 20, 32}));
}

TEST_F(WatchSyncTest, ClearKeepsAChangeMadeAfterTheRead) {
  ASSERT_TRUE(store_->SetWatched(ctx_, "u1", 10, true));
  ASSERT_TRUE(store_->SetRating(ctx_, "u1", 10, 6));
  auto ev = offered();
  // Both changes fall on one row and so arrive as one event with mask 3, not as two events.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Pending, 3);

  // The user re-rates while the upload is in flight.
  clock_ = 6000;
  ASSERT_TRUE(store_->SetRating(ctx_, "u1", 10, 9));
  // The events still hold the rating 6 given at clock 5000, while the row now holds 9 from 6000.
  // The watched part is unchanged and clears, the rating bit stays: 3 becomes 2.
  ASSERT_TRUE(store_->ClearWatchPending(ctx_, ev));
  EXPECT_EQ(pending("u1", 10), 2);

  // The new rating is offered again and clears once uploaded.
  ev = offered();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Pending, 2);
  EXPECT_EQ(ev[0].Rating, 9);
  ASSERT_TRUE(store_->ClearWatchPending(ctx_, ev));
  EXPECT_EQ(pending("u1", 10), 0);
  EXPECT_TRUE(offered().empty());
  EXPECT_EQ(dirty_, 3);  // the three marks; reading and clearing wake nobody
}

TEST_F(WatchSyncTest, ClearKeepsAChangeInTheSameMillisecond) {
  ASSERT_TRUE(store_->SetWatched(ctx_, "u1", 10, true));
  ASSERT_TRUE(store_->SetRating(ctx_, "u1", 10, 6));
  auto ev = offered();
  ASSERT_EQ(ev.size(), 1u);
  // Unwatched and re-rated within the same clock reading as the read above.
  ASSERT_TRUE(store_->SetWatched(ctx_, "u1", 10, false));
  // The clock has not moved since the read, so times alone cannot tell the old values from the
  // new. The values can: watched went from true to false and the rating from 6 to 7, so both bits
  // must stay.
  ASSERT_TRUE(store_->SetRating(ctx_, "u1", 10, 7));
  ASSERT_TRUE(store_->ClearWatchPending(ctx_, ev));
  EXPECT_EQ(pending("u1", 10), 3);
}

TEST_F(WatchSyncTest, ClearTouchesOnlyTheUploadedBits) {
  state("u1", 10, 3, 300);  // rated_at NULL
  auto ev = offered();
  ASSERT_EQ(ev.size(), 1u);
  // The copy keeps all the values as read and narrows the mask alone, which makes the clearing
  // take bit 1 and leave 3 - 1 = 2.
  auto onlyWatched = ev;
  onlyWatched[0].Pending = WatchPendingWatched;
  ASSERT_TRUE(store_->ClearWatchPending(ctx_, onlyWatched));
  EXPECT_EQ(pending("u1", 10), 2);
  // rated_at NULL equals NULL.
  ASSERT_TRUE(store_->ClearWatchPending(ctx_, ev));
  // The second call still carried mask 3 although bit 1 was already gone. Clearing a bit that is
  // no longer set changes nothing, so the result is 0.
  EXPECT_EQ(pending("u1", 10), 0);
  ASSERT_TRUE(store_->ClearWatchPending(ctx_, {}));
}

// Starts from two copies of one film in different conditions: film 10 has a local row for u1, film
// 20 has none. One remote state can therefore be checked against an existing row and against a
// missing one.
class RemoteStateTest : public WatchSyncTest {
 protected:
  // One row of u1 as plain numbers. A NULL time or rating reads as -1, and -9 remains in the
  // fields when there was no row.
  struct Local {
    int64_t watched, offset, count, pending, stateAt, watchedAt, lastViewed, ratedAt;
    double rating;
  };
  Local local(int64_t item) {
    Local out{-9, -9, -9, -9, -9, -9, -9, -9, -9};
    // The column order must match the field order of Local and the indexes 0 to 8 used below; the
    // rating comes last because it is read as a real number.
    auto st =
        dbs_.catalogue->Query(ctx_,
                              "SELECT watched, view_offset_ms, view_count, sync_pending, state_at,"
                              " COALESCE(watched_at, -1), COALESCE(last_viewed_at, -1), COALESCE(rated_at, -1),"
                              " COALESCE(rating, -1) FROM user_item_state WHERE principal_id = 'u1' AND item_id = ?",
                              item);
    EXPECT_TRUE(st);
    auto found = st->One([&](const db::Row& r) {
      out = Local{r.Int64(0), r.Int64(1), r.Int64(2), r.Int64(3), r.Int64(4),
                  r.Int64(5), r.Int64(6), r.Int64(7), r.Real(8)};
    });
    EXPECT_TRUE(found && *found) << "no row for item " << item;
    return out;
  }
  std::vector<int64_t> apply(const std::string& guid, const RemoteWatchState& s) {
    std::vector<int64_t> changed;
    auto r = store_->ApplyRemoteWatchState(ctx_, "u1", guid, s, changed);
    EXPECT_TRUE(r) << r.error().Message();
    return changed;
  }
  // The base set-up runs first because it creates the film this row refers to. State and rating
  // are both stamped 4000, so remote times of 4000 and 4001 test the tie and the smallest win.
  void SetUp() override {
    WatchSyncTest::SetUp();
    // u1 started film 10 and rated it; one change waits for upload.
    exec(
        "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, last_viewed_at,"
        " state_at, rating, rated_at, sync_pending, updated_at) VALUES ('u1', 10, 0, 700, 3, 900, 4000, 5.0, 4000,"
        " 2, 4000)");
  }
};

TEST_F(RemoteStateTest, EqualTimesKeepTheLocalRow) {
  RemoteWatchState s;
  s.Watched = true;
  s.WatchedAtMs = 3900;
  s.StateAtMs = 4000;
  s.Rating = 9.0;
  s.RatedAtMs = 4000;
  EXPECT_TRUE(apply("orvo://movie/tmdb-603", s) == std::vector<int64_t>{20});  // only the copy without a row
  auto l = local(10);
  EXPECT_EQ(l.watched, 0);
  EXPECT_EQ(l.offset, 700);
  EXPECT_EQ(l.rating, 5.0);
  EXPECT_EQ(dirty_, 0);
}

TEST_F(RemoteStateTest, NewerStateWinsOnEveryCopy) {
  RemoteWatchState s;
  s.Watched = true;
  s.WatchedAtMs = 3900;
  // One millisecond past the local 4000 is enough to win. RatedAtMs stays unset, so this state
  // carries no rating part.
  s.StateAtMs = 4001;
  s.ViewCount = 1;
  EXPECT_EQ(apply("orvo://movie/tmdb-603", s), (std::vector<int64_t>{10, 20}));
  auto l = local(10);
  EXPECT_EQ(l.watched, 1);
  EXPECT_EQ(l.offset, 0);
  EXPECT_EQ(l.count, 3);  // the larger count
  EXPECT_EQ(l.watchedAt, 3900);
  EXPECT_EQ(l.lastViewed, 3900);
  EXPECT_EQ(l.stateAt, 4001);
  EXPECT_EQ(l.pending, 2);   // as it was
  EXPECT_EQ(l.rating, 5.0);  // no rating time: the rating is left alone
  auto copy = local(20);
  EXPECT_EQ(copy.watched, 1);
  EXPECT_EQ(copy.count, 1);
  // The row created from a remote state has nothing pending; otherwise the state just received
  // would be offered for upload again.
  EXPECT_EQ(copy.pending, 0);
  EXPECT_EQ(dirty_, 0);

  // Unwatched in the cloud later: the position and the last view stay.
  exec("UPDATE user_item_state SET view_offset_ms = 250 WHERE item_id = 10");
  // Starting from a fresh state drops the earlier watched flag, watched time and count. The new
  // time 4500 beats the 4001 that both copies now store.
  s = RemoteWatchState{};
  s.StateAtMs = 4500;
  EXPECT_EQ(apply("orvo://movie/tmdb-603", s), (std::vector<int64_t>{10, 20}));
  l = local(10);
  EXPECT_EQ(l.watched, 0);
  EXPECT_EQ(l.watchedAt, -1);
  EXPECT_EQ(l.offset, 250);
  EXPECT_EQ(l.lastViewed, 3900);
}

TEST_F(RemoteStateTest, Ratings) {
  RemoteWatchState s;
  s.Rating = 9.0;
  s.RatedAtMs = 0;  // no rating part
  EXPECT_TRUE(apply("orvo://episode/tmdb-77", s).empty());
  EXPECT_EQ(count(*dbs_.catalogue, "SELECT COUNT(*) FROM user_item_state WHERE item_id = 32"), 0);

  s.RatedAtMs = 100;
  // A rating time as low as 100 is accepted because the episode has no row yet. The new row keeps
  // the watched part at its defaults, with a state time of 0.
  EXPECT_EQ(apply("orvo://episode/tmdb-77", s), std::vector<int64_t>{32});
  auto ep = local(32);
  EXPECT_EQ(ep.rating, 9.0);
  EXPECT_EQ(ep.ratedAt, 100);
  EXPECT_EQ(ep.watched, 0);
  EXPECT_EQ(ep.stateAt, 0);

  s.Rating = std::nullopt;  // cleared in the cloud later
  s.RatedAtMs = 4001;
  // A cleared rating is a change with its own time: 4001 beats 4000, the rating becomes NULL and
  // the time is stored. Film 20 is reported too, although it had no row before.
  EXPECT_EQ(apply("orvo://movie/tmdb-603", s), (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(local(10).rating, -1);
  EXPECT_EQ(local(10).ratedAt, 4001);
}

TEST_F(RemoteStateTest, UnknownGUIDChangesNothing) {
  RemoteWatchState s;
  s.StateAtMs = 9999;
  EXPECT_TRUE(apply("orvo://movie/tmdb-404", s).empty());
  EXPECT_TRUE(apply("orvo://movie/tmdb-1", s).empty());  // only a soft-deleted holder
}

// markWatchPending marks what the uploader must send again after an identity change, and
// leaves the waking to the uploader's timed pass.
TEST_F(WatchSyncTest, MarkWatchPendingBits) {
  // User a is watched (1), b is rated (2) and c is both (3). User d has just a playback position,
  // which is not marked, while e is unwatched but has a view count and gets 1. The row on item 11
  // shows that other items are left alone.
  exec(R"(
    INSERT INTO user_item_state(principal_id, item_id, watched, view_count, rating, view_offset_ms, updated_at) VALUES
      ('a', 10, 1, 1, NULL, 0, 1), ('b', 10, 0, 0, 4.0, 0, 1), ('c', 10, 1, 2, 6.0, 0, 1),
      ('d', 10, 0, 0, NULL, 500, 1), ('e', 10, 0, 1, NULL, 0, 1), ('a', 11, 1, 1, NULL, 0, 1);
  )");
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(markWatchPending(*tx, 10));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(pending("a", 10), 1);
  EXPECT_EQ(pending("b", 10), 2);
  EXPECT_EQ(pending("c", 10), 3);
  EXPECT_EQ(pending("d", 10), 0);
  EXPECT_EQ(pending("e", 10), 1);
  EXPECT_EQ(pending("a", 11), 0);
  EXPECT_EQ(dirty_, 0);
}

}  // namespace
}  // namespace orvo::store
