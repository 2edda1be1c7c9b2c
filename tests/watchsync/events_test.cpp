/*
 * Checks how a pending row of local watch state turns into events for the cloud: which events its
 * bit mask yields, in what order, and with which ids, times and JSON fields. The EventsFor cases
 * start from one row template and override just the fields under test. The batch case packs many
 * copies of that row, and time formatting is checked on its own.
 */
#include "watchsync/events.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "store/user_state.h"

namespace orvo::watchsync {
namespace {

// UpdatedAt (9000) and StateAt (5123) differ on purpose, so the number at the end of an event id
// shows which time was used. WatchedAt, RatedAt and Rating stay unset, which makes the fallbacks
// the default.
store::PendingWatchEvent Row(int64_t pending, bool watched) {
  store::PendingWatchEvent r;
  r.PrincipalID = "u1";
  r.ItemID = 7;
  r.UpdatedAt = 9000;
  r.Pending = pending;
  r.GUID = "orvo://movie/tmdb-603";
  r.MediaType = "movie";
  r.Title = "The Matrix";
  r.Year = 1999;
  r.Watched = watched;
  r.StateAt = 5123;
  r.DurationMs = 8160000;
  return r;
}

TEST(EventsFor, WatchedAndRatingEventsInOrder) {
  auto row = Row(store::WatchPendingWatched | store::WatchPendingRating, true);
  row.WatchedAt = 4000;
  row.RatedAt = 6100;
  row.Rating = 7.5;
  auto ev = EventsFor(row);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(boost::json::serialize(ev[0].ToJSON()),
            R"({"id":"w:orvo://movie/tmdb-603:4000","userId":"u1","guid":"orvo://movie/tmdb-603","event":"scrobble",)"
            R"("at":"1970-01-01T00:00:04Z","title":"The Matrix","year":1999,"durationMs":8160000})");
  EXPECT_EQ(ev[1].Event, "rate");
  EXPECT_EQ(ev[1].ID, "r:orvo://movie/tmdb-603:6100");
  EXPECT_EQ(ev[1].ToJSON().at("value"), 7.5);
  EXPECT_EQ(ev[1].At, "1970-01-01T00:00:06.1Z");
}

TEST(EventsFor, FallbacksAndRemovedRatings) {
  // Watched without a watched-at time: the state-at time, in the id and in "at"; no "value".
  auto ev = EventsFor(Row(store::WatchPendingWatched, true));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ID, "w:orvo://movie/tmdb-603:5123");
  EXPECT_EQ(ev[0].At, "1970-01-01T00:00:05.123Z");
  EXPECT_FALSE(ev[0].ToJSON().as_object().contains("value"));

  // The same pending bit serves both directions: with Watched false it gives an unscrobble, and
  // the id prefix changes from "w:" to "u:".
  ev = EventsFor(Row(store::WatchPendingWatched, false));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Event, "unscrobble");
  EXPECT_EQ(ev[0].ID, "u:orvo://movie/tmdb-603:5123");

  // A removed rating without a rated-at time: null at the row's update time.
  ev = EventsFor(Row(store::WatchPendingRating, true));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ID, "r:orvo://movie/tmdb-603:9000");
  EXPECT_TRUE(ev[0].ToJSON().at("value").is_null());

  EXPECT_TRUE(EventsFor(Row(0, true)).empty());
}

TEST(EventsFor, EpisodesCarryTheirShowAndTitlesAreCut) {
  auto row = Row(store::WatchPendingWatched, true);
  row.MediaType = "episode";
  // Optional fields that are unset must drop out of the JSON, not appear as null.
  row.Year.reset();
  row.DurationMs.reset();
  row.ShowTitle = "Show";
  row.EpisodeIndex = 5;
  std::string title;
  // Each "é" takes two bytes in UTF-8, so the title is 1200 bytes long before the cut.
  for (int i = 0; i < 600; ++i) title += "é";
  row.Title = title;
  auto json = EventsFor(row).at(0).ToJSON().as_object();
  // The show's GUID and season were never set on the row, yet they appear as "" and 0, unlike the
  // year and duration, which are left out.
  EXPECT_EQ(json.at("show"), (boost::json::object{{"guid", ""}, {"title", "Show"}, {"season", 0}, {"episode", 5}}));
  EXPECT_EQ(json.at("title").as_string().size(), 1000u);  // 500 two-byte characters
  EXPECT_FALSE(json.contains("year"));
  EXPECT_FALSE(json.contains("durationMs"));
}

TEST(FormatAt, OnlyTheFractionDigitsNeeded) {
  EXPECT_EQ(FormatAt(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatAt(1'700'000'000'100), "2023-11-14T22:13:20.1Z");
  EXPECT_EQ(FormatAt(1'700'000'000'000), "2023-11-14T22:13:20Z");
}

TEST(PackBatch, FillsUpTo200Events) {
  // Two pending bits per row make 300 events from 150 rows, so the first batch is full after 100
  // rows and 50 rows remain.
  std::vector<store::PendingWatchEvent> rows(150, Row(store::WatchPendingWatched | store::WatchPendingRating, true));
  std::span<const store::PendingWatchEvent> rest(rows);
  auto first = PackBatch(rest);
  EXPECT_EQ(first.rows, 100u);
  EXPECT_EQ(first.events.size(), 200u);
  // The caller advances by rows taken, not by events, since one row can give more than one event.
  auto second = PackBatch(rest.subspan(first.rows));
  EXPECT_EQ(second.rows, 50u);
  EXPECT_EQ(second.events.size(), 100u);
}

}  // namespace
}  // namespace orvo::watchsync
