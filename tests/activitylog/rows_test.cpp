/*
 * Checks how events from the bus become rows of the activity feed. Most tests build an event by
 * hand, pass it to the conversion functions and compare the result field by field. The last test
 * instead publishes through a real bus and drains its queue in batches, so filtering, conversion
 * and the batch limit are seen together. The tests share no state; each builds its own events, and
 * library names come from a small lookup passed in as a function.
 */
#include "activitylog/rows.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "activitylog/recorder.h"
#include "events/bus.h"

namespace orvo::activitylog {
namespace {

namespace json = boost::json;

// The default time is the UTC form of 1772874303042, the value the mapping test expects in At, so
// a case that gives its own time would need its own expectation.
events::Event event(std::string type, json::value data, std::string at = "2026-03-07T09:05:03.042Z") {
  return events::Event{std::move(type), std::move(at), false, events::MakeData(std::move(data))};
}

// Takes an object, so each payload built here has named fields. The case with an array as payload
// has to call event directly.
events::Event activity(json::object data) { return event("activity", std::move(data)); }

// Library 7 is "Films \"HD\""; every other id is unknown.
std::optional<std::string> knownLibraries(int64_t id) {
  // The quotes inside the name make escaping visible: the failed scan of library 7 must read Scan
  // of "Films \"HD\"" failed, with backslashes in the stored title.
  if (id == 7) return "Films \"HD\"";
  return std::nullopt;
}

struct MappingCase {
  std::string name;
  events::Event ev;
  // Empty means that the event must give no row at all, as for a refreshed scan that was
  // cancelled.
  std::optional<store::ActivityRow> want;  // At is checked apart
};

// Leaves the first two fields, ID and At, at 0. A mapped row must also have ID 0, but its At comes
// from the event, so the zero here is never compared.
store::ActivityRow row(std::string kind, std::string level, std::string title, std::string detail, int64_t lib,
                       int64_t item) {
  return store::ActivityRow{0, 0, std::move(kind), std::move(level), std::move(title), std::move(detail), lib, item};
}

TEST(RowFor, MapsEveryKindAsTheFeedShowsIt) {
  // A library's name is taken from the payload's title first, then from the lookup, then from the
  // id: library 7 with "Kids\tTV" keeps that name, without it becomes Films "HD", and the unknown
  // 8 becomes "library #8". Counts go through number conversion, so 2.9 gives 2, the text "1"
  // gives 1 and the absent skipped gives 0. Several kinds drop ids they were sent: scan.started
  // loses item 5, and the failed session loses library 3.
  const std::vector<MappingCase> cases = {
      {"session error with text item id",
       event("session.state", {{"state", "error"}, {"itemId", "42"}, {"detail", "ffmpeg exited"}, {"libraryId", 3}}),
       row("session.error", "error", "Playback session failed", "ffmpeg exited", 0, 42)},
      {"scan item", activity({{"kind", "scan.item"}, {"title", "Heat"}, {"libraryId", 7}, {"itemId", 9}}),
       row("scan.item", "info", "Scanning Heat", "", 7, 9)},
      {"scan item without title", activity({{"kind", "scan.item"}, {"libraryId", 7}}),
       row("scan.item", "info", "Scanning ", "", 7, 0)},
      {"scan started from the payload's library title",
       activity({{"kind", "scan.started"}, {"libraryId", 7}, {"libraryTitle", "Kids\tTV"}, {"itemId", 5}}),
       row("scan.started", "info", "Scanning \"Kids\\tTV\"", "", 7, 0)},
      {"scan finished with counts, some absent",
       activity({{"kind", "scan.finished"},
                 {"libraryId", 2},
                 {"libraryTitle", "Films"},
                 {"added", 3},
                 {"updated", 2.9},
                 {"removed", "1"},
                 {"matched", -4}}),
       row("scan.finished", "info", "Finished scanning \"Films\"",
           "3 added, 2 updated, 1 removed, -4 matched, 0 skipped", 2, 0)},
      {"scan failed, name from the store", activity({{"kind", "scan.failed"}, {"libraryId", 7}}),
       row("scan.failed", "error", "Scan of \"Films \\\"HD\\\"\" failed", "", 7, 0)},
      {"scan failed, library gone", activity({{"kind", "scan.failed"}, {"libraryId", 8}}),
       row("scan.failed", "error", "Scan of library #8 failed", "", 8, 0)},
      {"scan failed, no library", activity({{"kind", "scan.failed"}}),
       row("scan.failed", "error", "Scan of library #0 failed", "", 0, 0)},
      {"scan cancelled", activity({{"kind", "scan.cancelled"}, {"libraryId", 7}, {"libraryTitle", "A"}}),
       row("scan.cancelled", "info", "Scan of \"A\" cancelled", "", 7, 0)},
      {"scan refreshed",
       activity({{"kind", "scan.refreshed"}, {"libraryId", 7}, {"libraryTitle", "A"}, {"cancelled", false}}),
       row("scan.refreshed", "info", "Finished updating metadata in \"A\"", "", 7, 0)},
      {"scan refreshed, cancelled", activity({{"kind", "scan.refreshed"}, {"libraryId", 7}, {"cancelled", true}}),
       std::nullopt},
      {"scan skipped",
       activity(
           {{"kind", "scan.skipped"}, {"libraryId", 7}, {"itemId", 3}, {"title", "x.mkv"}, {"detail", "unreadable"}}),
       row("scan.skipped", "warn", "Skipped x.mkv", "unreadable", 7, 0)},
      {"scan analyzed",
       activity({{"kind", "scan.analyzed"}, {"libraryId", 7}, {"itemId", 3}, {"title", "Heat"}, {"detail", "d"}}),
       row("scan.analyzed", "info", "Analyzed Heat", "d", 7, 3)},
      {"item deleted",
       activity({{"kind", "item.deleted"}, {"libraryId", 7}, {"itemId", 3}, {"title", "Heat"}, {"detail", "gone"}}),
       row("item.deleted", "info", "Deleted Heat", "gone", 7, 3)},
      {"metadata loading",
       activity({{"kind", "metadata.loading"}, {"libraryId", 1}, {"itemId", 2}, {"title", "Heat"}, {"detail", "x"}}),
       row("metadata.loading", "info", "Loading metadata for Heat", "", 1, 2)},
      {"metadata matched",
       activity({{"kind", "metadata.matched"}, {"libraryId", 1}, {"itemId", 2}, {"title", "Heat"}, {"detail", "tmdb"}}),
       row("metadata.matched", "info", "Matched Heat", "tmdb", 1, 2)},
      {"metadata updated", activity({{"kind", "metadata.updated"}, {"libraryId", 1}, {"itemId", 2}, {"title", "Heat"}}),
       row("metadata.updated", "info", "Finished processing Heat", "", 1, 2)},
      {"metadata failed",
       activity({{"kind", "metadata.failed"}, {"libraryId", 1}, {"itemId", 2}, {"title", "Heat"}, {"detail", "503"}}),
       row("metadata.failed", "warn", "Metadata for Heat failed", "503", 1, 2)},
      {"analysis failed",
       activity({{"kind", "analysis.failed"}, {"libraryId", 1}, {"itemId", 2}, {"title", "Heat"}, {"detail", "e"}}),
       row("analysis.failed", "warn", "Analysis of Heat failed", "e", 1, 2)},
      {"analysis finished, credits",
       activity(
           {{"kind", "analysis.finished"}, {"libraryId", 1}, {"itemId", 2}, {"title", "Heat"}, {"jobKind", "credits"}}),
       row("analysis.finished", "info", "Detected credits in Heat", "", 1, 2)},
      {"analysis finished, other job",
       activity({{"kind", "analysis.finished"},
                 {"libraryId", 1},
                 {"itemId", 2},
                 {"title", "Heat"},
                 {"jobKind", "loudness"}}),
       row("analysis.finished", "info", "Analyzed Heat", "", 1, 2)},
      {"task started", activity({{"kind", "task.started"}, {"title", "Backing up"}, {"detail", "d"}, {"libraryId", 4}}),
       row("task.started", "info", "Backing up", "d", 0, 0)},
      {"task finished", activity({{"kind", "task.finished"}, {"title", "Backed up"}}),
       row("task.finished", "info", "Backed up", "", 0, 0)},
      {"task cancelled", activity({{"kind", "task.cancelled"}, {"title", "T"}}),
       row("task.cancelled", "info", "T", "", 0, 0)},
      {"task failed", activity({{"kind", "task.failed"}, {"title", "T"}, {"detail", "disk full"}}),
       row("task.failed", "error", "T", "disk full", 0, 0)},
      {"library created", activity({{"kind", "library.created"}, {"libraryId", 4}, {"title", "Films"}}),
       row("library.created", "info", "Created Films", "", 4, 0)},
      {"library created without title", activity({{"kind", "library.created"}, {"libraryId", 4}, {"title", ""}}),
       row("library.created", "info", "Created library #4", "", 4, 0)},
      {"library updated", activity({{"kind", "library.updated"}, {"libraryId", 4}, {"title", "Films"}}),
       row("library.updated", "info", "Updated Films", "", 4, 0)},
      {"library deleted", activity({{"kind", "library.deleted"}, {"libraryId", 4}}),
       row("library.deleted", "info", "Deleted library #4", "", 4, 0)},
      {"unlisted kind", activity({{"kind", "item.added"}, {"libraryId", 4}}), std::nullopt},
      {"queue kind", activity({{"kind", "scan.queued"}, {"libraryId", 4}}), std::nullopt},
      {"payload no object", event("activity", json::array{1, 2}), std::nullopt},
      {"other type", event("metrics.sample", json::object{{"kind", "scan.item"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RowFor(c.ev, knownLibraries);
    // Stops the test on a mismatch, since the lines below read both optionals and would otherwise
    // dereference an empty one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, so a case that expects no row is finished.
    if (!got) continue;
    EXPECT_EQ(got->Kind, c.want->Kind);
    EXPECT_EQ(got->Level, c.want->Level);
    EXPECT_EQ(got->Title, c.want->Title);
    EXPECT_EQ(got->Detail, c.want->Detail);
    EXPECT_EQ(got->LibraryID, c.want->LibraryID);
    EXPECT_EQ(got->ItemID, c.want->ItemID);
    // One constant serves the whole table because no case passes its own time.
    EXPECT_EQ(got->At, 1772874303042);
    EXPECT_EQ(got->ID, 0);
  }
}

// A time that can't be read doesn't cost the row: it is still returned, with At 0. The lookup is
// left empty because a task's title needs no library name.
TEST(RowFor, TakesTheEventTimeOrLeavesItToTheStore) {
  json::object o{{"kind", "task.started"}, {"title", "T"}};
  // 10:05 at one hour ahead of UTC is 09:05 UTC, hence the same milliseconds as the default time.
  EXPECT_EQ(RowFor(event("activity", o, "2026-03-07T10:05:03.042+01:00"), {})->At, 1772874303042);
  // A valid time without milliseconds counts as unreadable too; the fraction is required.
  EXPECT_EQ(RowFor(event("activity", o, "2026-03-07T09:05:03Z"), {})->At, 0);
  EXPECT_EQ(RowFor(event("activity", o, "yesterday"), {})->At, 0);
}

TEST(EventMillis, AcceptsOnlyTheBusForm) {
  // One millisecond past the epoch is the smallest time that can be told from a failure, since 0
  // is what unreadable input gives.
  EXPECT_EQ(EventMillis("1970-01-01T00:00:00.001Z"), 1);
  EXPECT_EQ(EventMillis("2026-03-07T04:05:03.042-05:00"), 1772874303042);
  // Each text breaks one rule: a fraction of two or four digits, a day February doesn't have, a
  // space for the T, an offset without its colon, an hour past 23. The empty text must give 0 as
  // well.
  for (std::string_view bad : {"", "2026-03-07T09:05:03.04Z", "2026-03-07T09:05:03.0421Z", "2026-02-30T09:05:03.042Z",
                               "2026-03-07 09:05:03.042Z", "2026-03-07T09:05:03.042+0100", "2026-03-07T25:05:03.042Z"})
    EXPECT_EQ(EventMillis(bad), 0) << bad;
}

TEST(AsInt64, ReadsEveryNumberForm) {
  // Values beyond the range stop at INT64_MAX instead of wrapping, whether they come as unsigned,
  // floating point or text. Fractions are cut toward zero, so -7.9 gives -7 and not -8. Text is
  // read past leading spaces up to the first character that is no digit, so "  +12abc" gives 12;
  // without digits it gives 0, as do booleans and null.
  const std::vector<std::pair<json::value, int64_t>> cases = {
      {json::value(int64_t{-5}), -5},
      {json::value(uint64_t{18446744073709551615u}), INT64_MAX},
      {json::value(7.9), 7},
      {json::value(-7.9), -7},
      {json::value(1e300), INT64_MAX},
      {json::value("  +12abc"), 12},
      {json::value("-3"), -3},
      {json::value("abc"), 0},
      {json::value("99999999999999999999"), INT64_MAX},
      {json::value(true), 0},
      {json::value(nullptr), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(AsInt64(&v), want) << json::serialize(v);
  // A null pointer reads as 0, so a caller can pass on the result of a failed field lookup
  // unchecked.
  EXPECT_EQ(AsInt64(nullptr), 0);
}

TEST(Wanted, TakesActivityAndFailedSessionsOnly) {
  // The type alone decides here: even a null payload is wanted, though such an event may still
  // give no row later.
  EXPECT_TRUE(Wanted(event("activity", nullptr)));
  EXPECT_TRUE(Wanted(event("session.state", {{"state", "error"}})));
  EXPECT_FALSE(Wanted(event("session.state", {{"state", "playing"}})));
  // The word must be the value of the state field; an array that merely holds it doesn't count,
  // and must not make the check throw.
  EXPECT_FALSE(Wanted(event("session.state", json::array{"error"})));
  EXPECT_FALSE(Wanted(event("session.progress", {{"state", "error"}})));
}

TEST(CollectBatch, Takes257EventsAtMostWithoutWaiting) {
  events::Bus bus;
  auto sub = bus.SubscribeFuncN(1000, {});
  // Puts the running number in the title, which a started task shows unchanged, so the tests below
  // can tell which events a batch took and in what order.
  auto publish = [&](std::string kind, int n) {
    bus.Publish("activity", events::MakeData(json::object{{"kind", kind}, {"title", std::to_string(n)}}));
  };
  for (int i = 0; i < 300; ++i) publish("task.started", i);
  // The caller pops the first event itself and hands it over; up to 256 more are then taken from
  // the queue, which makes 257. The batch therefore holds events 0 to 256.
  auto batch = CollectBatch(*sub.Queue().TryPop(), sub.Queue(), {});
  ASSERT_EQ(batch.size(), 257u);
  EXPECT_EQ(batch.front().Title, "0");
  EXPECT_EQ(batch.back().Title, "256");
  batch = CollectBatch(*sub.Queue().TryPop(), sub.Queue(), {});
  // The remaining 300 - 257 = 43 events are fewer than the limit, so this batch ends because the
  // queue is empty.
  ASSERT_EQ(batch.size(), 43u);
  EXPECT_EQ(batch.front().Title, "257");
  EXPECT_EQ(sub.Queue().size(), 0u);

  // Events without a row count toward the limit too.
  for (int i = 0; i < 300; ++i) publish(i % 2 ? "task.started" : "scan.queued", i);
  // Of events 0 to 256 the odd ones become rows, 1 to 255, which is 128. The even ones are dropped
  // but were still taken, so 43 stay queued as before.
  EXPECT_EQ(CollectBatch(*sub.Queue().TryPop(), sub.Queue(), {}).size(), 128u);
  EXPECT_EQ(sub.Queue().size(), 43u);
}

}  // namespace
}  // namespace orvo::activitylog
